/*
 * Checks the client-key encoding helpers on fixed vectors and at their size limits: unpadded
 * URL-safe Base64 text, a hash, chained block encryption, and hex and buffer helpers. Encrypted
 * output is decrypted with the separate P2P cipher, so the two must agree on layout.
 */
#include "app/prepush/clientkey/CKeyEnc.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "p2p/p2pservice/base/P2PCipher.h"

namespace {

const char kKey[17] = "0123456789abcdef";

// Runs on from call to call without a reset, so two encryptions of the same text get different
// fill bytes.
uint8_t g_next = 0;
uint8_t CountingFill() { return g_next++; }

std::string Enc(const std::string& in) {
  char out[1025];
  memset(out, 'x', sizeof(out));
  CKEYENC::HexEnc(in.data(), int(in.size()), out, 1024);
  return out;
}

}  // namespace

TEST(CKeyEnc, HexEncVectorsAndCapacity) {
  EXPECT_EQ(Enc("abc"), "YWJj");
  EXPECT_EQ(Enc("a"), "YQ");
  EXPECT_EQ(Enc("\xFB\xFF"), "_-8");
  EXPECT_EQ(Enc(std::string(768, 'z')).size(), 1024u);
  // 3 bytes make 4 characters, so 768 bytes fill the 1024 exactly; one byte more needs 1026, and
  // the result is empty rather than cut short.
  EXPECT_EQ(Enc(std::string(769, 'z')), "");
  char out[8] = "x";
  CKEYENC::HexEnc(nullptr, 3, out, 7);
  EXPECT_STREQ(out, "");
  // outSize counts the characters without the closing NUL: 1024 of them
  // need an outSize of 1024.
  std::vector<char> small(1024, 'x');
  const std::string in(768, 'z');
  CKEYENC::HexEnc(in.data(), int(in.size()), small.data(), 1023);
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(small[1], 'x');
}

TEST(CKeyEnc, BkdrHash) {
  // With multiplier 131: 97 * 131 + 98 = 12805, then 12805 * 131 + 99 = 1677554.
  EXPECT_EQ(CKEYENC::BKDRHash(reinterpret_cast<const unsigned char*>("abc"), 3), 1677554u);
  EXPECT_EQ(CKEYENC::BKDRHash(nullptr, 0), 0u);
  const std::vector<unsigned char> ff(100, 0xFF);
  EXPECT_EQ(CKEYENC::BKDRHash(ff.data(), 100) & 0x80000000u, 0u);
}

// Lengths, the round trip through the P2P chaining decryption, and the
// difference between random and zero fill.
TEST(CKeyEnc, ChainingLengthsRoundTripAndFill) {
  // The output length is the input plus 10, rounded up to a multiple of 8: 6 gives 16, while 7
  // gives 17 and so 24. Rounding adds at most 7, hence the buffer of length + 17.
  const struct { int len, out; } cases[] = {{0, 16}, {6, 16}, {7, 24}, {100, 112}};
  for (const auto& c : cases) {
    const std::string in(size_t(c.len), 'q');
    std::vector<char> out(size_t(c.len) + 17);
    int n = -1;
    CKEYENC::oi_symmetry_encrypt2(in.data(), c.len, kKey, out.data(), &n, &CountingFill);
    EXPECT_EQ(n, c.out) << c.len;
    std::vector<char> back(size_t(c.len) + 1);
    int backLen = int(back.size());
    ASSERT_EQ(P2P_Decrypt(out.data(), n, kKey, back.data(), &backLen), 1) << c.len;
    EXPECT_EQ(std::string(back.data(), size_t(backLen)), in);
  }

  const std::string mac = "AABBCCDDEEFF";
  char a[64], b[64], z1[64], z2[64];
  int na = 0, nb = 0, nz1 = 0, nz2 = 0;
  CKEYENC::oi_symmetry_encrypt2(mac.data(), 12, kKey, a, &na, &CountingFill);
  CKEYENC::oi_symmetry_encrypt2(mac.data(), 12, kKey, b, &nb, &CountingFill);
  EXPECT_NE(std::string(a, size_t(na)), std::string(b, size_t(nb)));
  CKEYENC::oi_symmetry_encrypt2_zero(mac.data(), 12, kKey, z1, &nz1);
  CKEYENC::oi_symmetry_encrypt2_zero(mac.data(), 12, kKey, z2, &nz2);
  EXPECT_EQ(std::string(z1, size_t(nz1)), std::string(z2, size_t(nz2)));
  // The first plain byte of a zero-fill stream is the pad count (12 + 10 + 2).
  char first[8];
  // No earlier block is chained into the first one, so plain block decryption is enough to read
  // it.
  TeaDecryptECB(z1, kKey, first);
  EXPECT_EQ(first[0], 2);

  int bad = 7;
  CKEYENC::oi_symmetry_encrypt2(nullptr, 4, kKey, a, &bad, &CountingFill);
  EXPECT_EQ(bad, 0);
}

TEST(CKeyEnc, HexHelpersAndAppenders) {
  char text[5];
  CKEYENC::Hex2Str(text, "\x00\xAB", 2);
  EXPECT_STREQ(text, "00ab");
  for (const char* hex : {"00ab", "00AB"}) {
    char bytes[2];
    CKEYENC::Str2Hex(bytes, hex, 2);
    EXPECT_EQ(std::string(bytes, 2), std::string("\x00\xAB", 2));
  }
  EXPECT_EQ(CKEYENC::GetXNum('g'), 0);

  std::vector<char> buf(5000, 0);
  unsigned int pos = 4990;
  // Two length bytes precede the text, and the end must stay below 5000: 4990 + 2 + 8 is refused,
  // 4990 + 2 + 7 = 4999 fits.
  CKEYENC::AddStr2buf(buf.data(), "12345678", 8, pos);
  EXPECT_EQ(pos, 4990u);
  CKEYENC::AddStr2buf(buf.data(), "1234567", 7, pos);
  EXPECT_EQ(pos, 4999u);
  EXPECT_EQ(buf[4990], 0);
  EXPECT_EQ(buf[4991], 7);
  CKEYENC::AddInt2Buf(buf.data(), 1, pos);
  EXPECT_EQ(pos, 4999u);
}
