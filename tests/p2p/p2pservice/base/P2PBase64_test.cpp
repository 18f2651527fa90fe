#include "p2p/p2pservice/base/P2PBase64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Encode(const std::string& bytes, int cap = 256) {
  char out[256];
  memset(out, '#', sizeof(out));
  P2P_Base64_Encode(bytes.data(), static_cast<int>(bytes.size()), out, cap);
  return out;
}

TEST(P2PBase64, EncodeVectors) {
  EXPECT_EQ("YWJj", Encode("abc"));
  EXPECT_EQ("-w", Encode("\xFF"));
  EXPECT_EQ("_-8", Encode("\xFB\xFF"));
  EXPECT_EQ("", Encode(""));
  EXPECT_EQ("aGVsbG8gd29ybGQ", Encode("hello world"));
}

TEST(P2PBase64, EncodeNeverWritesPastOutCap) {
  // 3 bytes need 4 characters and the zero byte.
  char out[8];
  memset(out, '#', sizeof(out));
  P2P_Base64_Encode("abc", 3, out, 4);
  EXPECT_STREQ("", out);
  EXPECT_EQ('#', out[1]);
  memset(out, '#', sizeof(out));
  P2P_Base64_Encode("abc", 3, out, 5);
  EXPECT_STREQ("YWJj", out);
  EXPECT_EQ('#', out[5]);
  // Too small by two: outCap 3 for 3 bytes gives an empty text.
  memset(out, '#', sizeof(out));
  P2P_Base64_Encode("abc", 3, out, 3);
  EXPECT_STREQ("", out);
  // A single byte needs 4 (one started group), though the text is 2 long.
  memset(out, '#', sizeof(out));
  P2P_Base64_Encode("\xFF", 1, out, 3);
  EXPECT_STREQ("", out);
  P2P_Base64_Encode("\xFF", 1, out, 4);
  EXPECT_STREQ("-w", out);
  // Negative arguments and a zero capacity write nothing.
  memset(out, '#', sizeof(out));
  P2P_Base64_Encode("abc", -1, out, 8);
  P2P_Base64_Encode("abc", 3, out, -1);
  P2P_Base64_Encode("abc", 3, out, 0);
  EXPECT_EQ('#', out[0]);
  P2P_Base64_Encode(nullptr, 3, out, 8);
  EXPECT_STREQ("", out);
}

TEST(P2PBase64, DecodeVectorsAndTrailingZeros) {
  char out[64];
  int n = -1;
  P2P_Base64_Decode("YWJj", 4, out, sizeof(out), &n);
  ASSERT_EQ(3, n);
  EXPECT_EQ(0, memcmp(out, "abc", 3));
  P2P_Base64_Decode("-w", 2, out, sizeof(out), &n);
  ASSERT_EQ(1, n);
  EXPECT_EQ('\xFF', out[0]);
  P2P_Base64_Decode("_-8", 3, out, sizeof(out), &n);
  ASSERT_EQ(2, n);
  EXPECT_EQ(0, memcmp(out, "\xFB\xFF", 2));
  // "YQAA" is 'a', 0, 0: the zeros are dropped.
  P2P_Base64_Decode("YQAA", 4, out, sizeof(out), &n);
  EXPECT_EQ(1, n);
  P2P_Base64_Decode("YWJj", 4, out, 2, &n);  // no room for a group
  EXPECT_EQ(0, n);
}

TEST(P2PBase64, RoundTripAndDecodeStaysInsideOutCap) {
  std::string bytes;
  for (int i = 1; i <= 40; ++i) bytes.push_back(static_cast<char>(i * 11));
  std::string text = Encode(bytes);
  char out[64];
  int n = 0;
  P2P_Base64_Decode(text.data(), static_cast<int>(text.size()), out, sizeof(out), &n);
  ASSERT_EQ(40, n);
  EXPECT_EQ(0, memcmp(out, bytes.data(), 40));
  for (int cap = 0; cap < 20; ++cap) {
    char small[32];
    memset(small, '#', sizeof(small));
    P2P_Base64_Decode(text.data(), static_cast<int>(text.size()), small, cap, &n);
    EXPECT_LE(n, cap);
    for (int i = cap; i < 32; ++i) ASSERT_EQ('#', small[i]) << cap;
  }
}

}  // namespace
