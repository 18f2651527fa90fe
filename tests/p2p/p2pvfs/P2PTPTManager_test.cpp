#include "p2p/p2pvfs/P2PTPTManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex_bytes.h"

namespace {

using testsupport::hexBytes;

// Fixture blob: file id 0x01020304, 3 blocks of 64 KiB, last block 1000
// bytes, all little-endian, padded to 40 bytes.
const char kBlobHex[] =
    "00 11 22 33 44  04 03 02 01  03 00 00 00  40 00  E8 03 00 00"
    " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

std::vector<std::string> g_asked;
void RecordRequest(const std::string& key) { g_asked.push_back(key); }

TEST(P2PTPTManager, ParsesFixtureBlobs) {
  const std::vector<uint8_t> blob = hexBytes(kBlobHex);
  TPTInfo info;
  ASSERT_EQ(0, P2PTPTManager::resloveTPTInfo(blob.data(), static_cast<int>(blob.size()), info));
  EXPECT_EQ(0x01020304u, info.tptFileId);
  EXPECT_EQ(132072, info.fileSize);  // 2 x 65536 + 1000

  // A file of 4 GiB or more wraps in 32 bits and is stored without sign.
  std::vector<uint8_t> big = blob;
  big[9] = 0x01;  // 0x10001 blocks of 64 KiB, last 1000
  big[11] = 0x01;
  ASSERT_EQ(0, P2PTPTManager::resloveTPTInfo(big.data(), static_cast<int>(big.size()), info));
  EXPECT_EQ(1000, info.fileSize);
  big[15] = 0x00;  // last block 0x10000 bytes: the top of the range
  big[16] = 0x00;
  big[17] = 0x01;
  ASSERT_EQ(0, P2PTPTManager::resloveTPTInfo(big.data(), static_cast<int>(big.size()), info));
  EXPECT_EQ(65536, info.fileSize);
}

TEST(P2PTPTManager, MalformedBlobsAreRefused) {
  const std::vector<uint8_t> blob = hexBytes(kBlobHex);
  TPTInfo info;
  info.tptFileId = 77;
  EXPECT_EQ(2, P2PTPTManager::resloveTPTInfo(blob.data(), 34, info));
  EXPECT_EQ(2, P2PTPTManager::resloveTPTInfo(nullptr, 40, info));
  const struct {
    int offset;
    uint8_t value;
  } breaks[] = {
      {9, 0},      // no blocks (with the other count bytes zero)
      {13, 0},     // blocks of 0 KiB
      {15, 0},     // empty last block
      {17, 0x01},  // last block larger than a block
      {18, 0x80},  // negative last block
  };
  for (const auto& b : breaks) {
    std::vector<uint8_t> bad = blob;
    bad[b.offset] = b.value;
    if (b.offset == 15) bad[16] = 0;
    EXPECT_EQ(2, P2PTPTManager::resloveTPTInfo(bad.data(), static_cast<int>(bad.size()), info))
        << b.offset;
  }
  EXPECT_EQ(77u, info.tptFileId);
}

TEST(P2PTPTManager, RecordsByKey) {
  P2PTPTManager m;
  g_asked.clear();
  m.setTPTRequester(&RecordRequest);
  std::vector<uint8_t> blob = hexBytes(kBlobHex);

  m.requestTPTInfo("a");
  EXPECT_EQ(1u, g_asked.size());
  m.addFileTPTInfo("a", blob.data(), 34);  // too short: not stored
  TPTInfo info;
  EXPECT_EQ(1, m.getFileTPTInfo("a", info));
  EXPECT_EQ(2, m.checkBlockDataUseTPT("a", 0, nullptr, 0));

  m.addFileTPTInfo("a", blob.data(), static_cast<int>(blob.size()));
  blob[5] = 0x99;
  m.addFileTPTInfo("a", blob.data(), static_cast<int>(blob.size()));  // first record stays
  ASSERT_EQ(0, m.getFileTPTInfo("a", info));
  EXPECT_EQ(0x01020304u, info.tptFileId);
  EXPECT_EQ(0, m.checkBlockDataUseTPT("a", 0, nullptr, 0));

  m.requestTPTInfo("a");  // known: nothing asked
  EXPECT_EQ(1u, g_asked.size());
  m.releaseFileTPTInfo("a");
  m.requestTPTInfo("a");
  EXPECT_EQ(2u, g_asked.size());
}

}  // namespace
