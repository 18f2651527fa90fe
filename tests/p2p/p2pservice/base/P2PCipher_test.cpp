/*
 * Drives P2P_Encrypt and P2P_Decrypt as a pair: text goes in under a 16-character key, and its
 * size, its bytes and its way back are checked. The fixed vector swaps in FixedDraw through
 * P2P_SetRandomSource, because the fill bytes change the output; g_draw is the counter behind it
 * and has to be zeroed first. The other tests keep the default source, so they check lengths,
 * round trips and refusals instead of exact cipher bytes.
 */
#include "p2p/p2pservice/base/P2PCipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

unsigned g_draw = 0;
// Fixed fill sequence: draw i gives i * 37 + 5.
unsigned FixedDraw() { return (g_draw++ * 37 + 5) & 0xFF; }

std::string Hex(const char* data, int len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < len; ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

const char kKeyA[] = "0123456789abcdef";
const char kKeyB[] = "Zq9!xW3#pL7@kM2$";

TEST(P2PCipher, FixedVectorWithInjectedRandomSource) {
  g_draw = 0;
  P2P_SetRandomSource(&FixedDraw);
  char out[32];
  int outLen = -1;
  P2P_Encrypt("hello", 5, kKeyA, out, &outLen);
  P2P_SetRandomSource(nullptr);
  ASSERT_EQ(16, outLen);
  // Computed by an independent implementation of the same construction.
  EXPECT_EQ("9ac2d641d3efed0da1327c1969d78db1", Hex(out, outLen));
}

TEST(P2PCipher, RoundTripEveryLengthWithTwoKeys) {
  for (const char* key : {kKeyA, kKeyB}) {
    for (int len = 0; len <= 64; ++len) {
      // The spare byte keeps data() a usable pointer when len is 0.
      std::vector<char> plain(len + 1);
      for (int i = 0; i < len; ++i) plain[i] = static_cast<char>(i * 7 + len);
      char cipher[128];
      int cipherLen = 0;
      P2P_Encrypt(plain.data(), len, key, cipher, &cipherLen);
      // Ten bytes are added to the text and the sum is filled up to whole 8-byte blocks; the outer
      // % 8 turns a pad of 8 into 0. For len 7, 17 needs 7 more and gives 24; for len 6, 16 needs
      // none.
      const int pad = (8 - (len + 10) % 8) % 8;
      ASSERT_EQ(len + 10 + pad, cipherLen) << len;
      ASSERT_EQ(0, cipherLen % 8);
      char back[128];
      // Goes in as the room in back and comes out as the plain length, so it is set again for each
      // round.
      int backLen = sizeof(back);
      ASSERT_EQ(1, P2P_Decrypt(cipher, cipherLen, key, back, &backLen)) << len;
      ASSERT_EQ(len, backLen);
      EXPECT_EQ(0, memcmp(plain.data(), back, len)) << len;
    }
  }
}

TEST(P2PCipher, CipherLengthsFollowThePadRule) {
  const struct { int len, cipher; } cases[] = {{6, 16}, {0, 16}, {7, 24}, {14, 24}, {15, 32}};
  for (const auto& c : cases) {
    char in[32] = {0}, out[64];
    int outLen = 0;
    P2P_Encrypt(in, c.len, kKeyA, out, &outLen);
    EXPECT_EQ(c.cipher, outLen) << c.len;
  }
}

TEST(P2PCipher, TamperedWrongKeyAndMalformedInputRejected) {
  const char plain[] = "device-0123456789";
  const int len = static_cast<int>(sizeof(plain) - 1);
  char cipher[64];
  int cipherLen = 0;
  P2P_Encrypt(plain, len, kKeyA, cipher, &cipherLen);

  char back[64];
  int backLen = sizeof(back);
  EXPECT_EQ(0, P2P_Decrypt(cipher, cipherLen, kKeyB, back, &backLen));

  // The 17 text bytes give a 32-byte cipher, so this flips one bit in each of bytes 24 to 31, the
  // last block.
  for (int pos = cipherLen - 8; pos < cipherLen; ++pos) {
    char bad[64];
    memcpy(bad, cipher, cipherLen);
    bad[pos] ^= 0x40;
    backLen = sizeof(back);
    EXPECT_EQ(0, P2P_Decrypt(bad, cipherLen, kKeyA, back, &backLen)) << pos;
  }

  backLen = sizeof(back);
  EXPECT_EQ(0, P2P_Decrypt(cipher, 8, kKeyA, back, &backLen));              // too short
  EXPECT_EQ(0, P2P_Decrypt(cipher, cipherLen - 1, kKeyA, back, &backLen));  // not whole blocks
  backLen = len - 1;  // room for one byte less than the plain text
  EXPECT_EQ(0, P2P_Decrypt(cipher, cipherLen, kKeyA, back, &backLen));
  backLen = len;
  EXPECT_EQ(1, P2P_Decrypt(cipher, cipherLen, kKeyA, back, &backLen));
  EXPECT_EQ(len, backLen);
}

TEST(P2PCipher, NegativeLengthWritesNothing) {
  char out[16] = {'x'};
  int outLen = 99;
  P2P_Encrypt("abc", -1, kKeyA, out, &outLen);
  EXPECT_EQ(0, outLen);
  EXPECT_EQ('x', out[0]);
}

}  // namespace
