/*
 * Checks CCrypt, which encrypts with one of two arithmetics, 0 and 1, chosen separately for each
 * direction. Arithmetic 0 is compared byte for byte with P2P_Encrypt, which works only because
 * FixedRandom gives both the same fill bytes through the random source they share. Arithmetic 1
 * also depends on the value given to SetUin. Key, arithmetic and uin are state of the object, set
 * before Encrypt or Decrypt. The static Md5Hash needs no object and is checked against known
 * digests.
 */
#include "p2p/p2pservice/psservice/CCrypt.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "p2p/p2pservice/base/P2PCipher.h"
#include "support/hex_bytes.h"

namespace {

const unsigned char kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

unsigned g_draw = 0;
unsigned FixedDraw() { return (g_draw++ * 53 + 11) & 0xFF; }

// Fixes the fill bytes for the scope of a test.
struct FixedRandom {
  FixedRandom() {
    // Restarting the counter makes two scopes draw the same sequence, 11, 64, 117 and so on.
    g_draw = 0;
    P2P_SetRandomSource(&FixedDraw);
  }
  // The default source comes back even when a failed ASSERT leaves the test early.
  ~FixedRandom() { P2P_SetRandomSource(nullptr); }
};

std::vector<unsigned char> Plain(int len) {
  // One byte more than asked for, so data() is usable at length 0.
  std::vector<unsigned char> p(static_cast<size_t>(len) + 1);
  for (int i = 0; i < len; ++i) p[i] = static_cast<unsigned char>(i * 13 + len);
  return p;
}

TEST(CCrypt, RoundTripEveryLengthBothArithmetics) {
  for (unsigned char arith : {0, 1}) {
    CCrypt c;
    c.SetKey(kKey, 16);
    c.SetArith(arith, arith);
    c.SetUin(arith == 1 ? 0x01020304u : 0u);
    for (int len = 0; len <= 64; ++len) {
      std::vector<unsigned char> plain = Plain(len);
      unsigned char cipher[96];
      int cipherLen = -1;
      c.Encrypt(plain.data(), len, cipher, cipherLen);
      ASSERT_EQ(c.FindEncryptSize(len), cipherLen) << len;
      // The worst case is 10 added bytes and 7 of padding: 7 bytes of text become 24.
      ASSERT_LE(cipherLen, len + 17);
      unsigned char back[96];
      // Passed by reference: the room in back on the way in, the plain length on the way out.
      int backLen = sizeof(back);
      ASSERT_TRUE(c.Decrypt(cipher, cipherLen, back, backLen)) << int(arith) << " " << len;
      ASSERT_EQ(len, backLen);
      EXPECT_EQ(0, memcmp(plain.data(), back, static_cast<size_t>(len)));
    }
  }
}

TEST(CCrypt, ArithmeticZeroIsTheP2PCipher) {
  // Same key and fill bytes: byte-identical output, and each decrypts the other.
  for (int len = 0; len <= 64; ++len) {
    std::vector<unsigned char> plain = Plain(len);
    unsigned char a[96], b[96];
    int aLen = 0, bLen = 0;
    {
      // Each side encrypts in a scope of its own, so both start from draw 0.
      FixedRandom fixed;
      CCrypt c;
      c.SetKey(kKey, 16);
      c.SetArith(0, 0);
      c.Encrypt(plain.data(), len, a, aLen);
    }
    {
      FixedRandom fixed;
      P2P_Encrypt(reinterpret_cast<const char*>(plain.data()), len,
                  reinterpret_cast<const char*>(kKey), reinterpret_cast<char*>(b), &bLen);
    }
    ASSERT_EQ(aLen, bLen);
    ASSERT_EQ(testsupport::toHex(a, aLen), testsupport::toHex(b, bLen)) << len;

    CCrypt c;
    c.SetKey(kKey, 16);
    c.SetArith(0, 0);
    unsigned char back[96];
    int backLen = sizeof(back);
    // Encrypts again with the default source, so that decryption is also tried on fill bytes that
    // are not fixed.
    P2P_Encrypt(reinterpret_cast<const char*>(plain.data()), len,
                reinterpret_cast<const char*>(kKey), reinterpret_cast<char*>(b), &bLen);
    ASSERT_TRUE(c.Decrypt(b, bLen, back, backLen));
    EXPECT_EQ(len, backLen);
  }
}

TEST(CCrypt, ArithmeticOneDependsOnUinAndDiffersFromZero) {
  const unsigned char plain[] = "seed query body";
  unsigned char cipher[64];
  int cipherLen = 0;
  CCrypt enc;
  enc.SetKey(kKey, 16);
  enc.SetArith(1, 1);
  enc.SetUin(42);
  // sizeof counts the closing NUL, so 16 bytes go in and, with 10 added and 6 of padding, 32 come
  // out.
  enc.Encrypt(plain, sizeof(plain), cipher, cipherLen);

  unsigned char back[64];
  int backLen = sizeof(back);
  CCrypt other;
  other.SetKey(kKey, 16);
  other.SetArith(1, 1);
  other.SetUin(43);
  // Right key and arithmetic, but uin 43 instead of 42. The steps below change one setting at a
  // time until the same object succeeds, which shows that a refusal does not spoil it.
  EXPECT_FALSE(other.Decrypt(cipher, cipherLen, back, backLen));
  other.SetArith(0, 0);
  backLen = sizeof(back);
  EXPECT_FALSE(other.Decrypt(cipher, cipherLen, back, backLen));
  other.SetArith(1, 1);
  other.SetUin(42);
  backLen = sizeof(back);
  EXPECT_TRUE(other.Decrypt(cipher, cipherLen, back, backLen));
}

TEST(CCrypt, SizesAndRefusals) {
  CCrypt c;  // encrypt arithmetic 1, decrypt arithmetic 0
  c.SetKey(kKey, 16);
  const struct { int len, size; } sizes[] = {{0, 16}, {6, 16}, {7, 24}, {14, 24}, {15, 32}};
  for (const auto& s : sizes) EXPECT_EQ(s.size, c.FindEncryptSize(s.len)) << s.len;

  // Both directions must use the same arithmetic before a round trip can work, and the defaults
  // differ.
  c.SetArith(0, 0);
  const unsigned char plain[] = "0123456789";
  unsigned char cipher[64];
  int cipherLen = 0;
  c.Encrypt(plain, 10, cipher, cipherLen);
  ASSERT_EQ(24, cipherLen);

  unsigned char out[64];
  // The 0xAA fill shows whether a refused call wrote to the output. It is checked after the
  // malformed lengths and after the buffer that is one byte too small.
  memset(out, 0xAA, sizeof(out));
  int outLen = sizeof(out);
  EXPECT_FALSE(c.Decrypt(cipher, 8, out, outLen));              // one block
  EXPECT_FALSE(c.Decrypt(cipher, cipherLen - 3, out, outLen));  // not whole blocks
  EXPECT_EQ(0xAA, out[0]);
  outLen = 9;  // one byte too little room
  EXPECT_FALSE(c.Decrypt(cipher, cipherLen, out, outLen));
  EXPECT_EQ(0xAA, out[0]);

  CCrypt wrong;
  const unsigned char otherKey[16] = {1};
  wrong.SetKey(otherKey, 16);
  wrong.SetArith(0, 0);
  outLen = sizeof(out);
  EXPECT_FALSE(wrong.Decrypt(cipher, cipherLen, out, outLen));

  // A key of another length is ignored; an unknown arithmetic writes nothing.
  c.SetKey(otherKey, 15);
  outLen = sizeof(out);
  // Still decrypts, so the 15-byte call left the earlier key in place.
  EXPECT_TRUE(c.Decrypt(cipher, cipherLen, out, outLen));
  c.SetArith(2, 2);
  EXPECT_EQ(0, c.FindEncryptSize(10));
  int untouched = 77;
  c.Encrypt(plain, 10, cipher, untouched);
  EXPECT_EQ(77, untouched);
  outLen = sizeof(out);
  EXPECT_FALSE(c.Decrypt(cipher, cipherLen, out, outLen));
}

TEST(CCrypt, FillIsNotRepeatedAcrossConstructions) {
  // Constructing a cipher does not re-seed the shared generator: two
  // encryptions of the same text within a second differ.
  unsigned char a[32], b[32];
  int aLen = 0, bLen = 0;
  const unsigned char plain[] = "same";
  // No FixedRandom here: the default source supplies the fill, and the two temporaries share it.
  // Four bytes of text give 16 bytes of cipher, and some of them must differ.
  CCrypt(kKey, 0, 0).Encrypt(plain, 4, a, aLen);
  CCrypt(kKey, 0, 0).Encrypt(plain, 4, b, bLen);
  ASSERT_EQ(aLen, bLen);
  EXPECT_NE(0, memcmp(a, b, static_cast<size_t>(aLen)));
}

TEST(CCrypt, Md5Rfc1321Suite) {
  // The lengths matter too. The 62-byte text needs 62 + 1 + 8 = 71 bytes with its MD5 padding and
  // so spills into a second 64-byte block; the 80-byte text fills more than one block by itself.
  const struct {
    const char* in;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    const int len = static_cast<int>(strlen(c.in));
    unsigned char digest[16];
    CCrypt::Md5Hash(digest, reinterpret_cast<const unsigned char*>(c.in), len);
    EXPECT_EQ(testsupport::toHex(testsupport::hexBytes(c.digest)), testsupport::toHex(digest, 16))
        << c.in;
    // In place: the digest overwrites the input.
    std::vector<unsigned char> buf(c.in, c.in + len);
    // The digest needs 16 bytes even when the text is shorter, so "abc" gets a 16-byte buffer
    // while len stays 3.
    buf.resize(std::max(len, 16));
    CCrypt::Md5Hash(buf.data(), buf.data(), len);
    EXPECT_EQ(0, memcmp(digest, buf.data(), 16)) << c.in;
  }
}

}  // namespace
