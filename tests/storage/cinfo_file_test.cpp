/*
 * Checks the progress file that records which blocks of a download are present. cinfo_file_open
 * loads or creates it, cinfo_file_init sets the geometry, cinfo_file_set flips one block and
 * updates both downloadsize and the file, and the test functions query the bitmap. Raw bytes are
 * compared after the writes, and damaged files are fed to the reader. A file that fails the
 * reader's checks still opens, but without progress, so callers must run init before blocks can be
 * set.
 */
#include "storage/cinfo_file.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "storage/StorageTestUtil.h"
#include "support/TempDir.h"
#include "support/hex_bytes.h"

using storagetest::ReadAll;
using storagetest::WriteAll;
using testsupport::hexBytes;
using testsupport::toHex;

namespace {

class CInfoFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_ / "v.mp4.cfg"; }
  testsupport::TempDir dir_;
};

// Header of a file for filesize 100000, 4 blocks of 32768, last 1696.
const char kGoldenHeader[] =
    "43 49 6E 66 6F 46 69 6C 65 54 61 67 00 00 00 00 "  // "CInfoFileTag" + 4 NUL
    "00 00 00 01 00 00 00 00 "                          // version 1, checksum 0
    "00 00 00 00 00 01 86 A0 ";                         // filesize 100000

std::string Bytes(const std::string& hex) {
  std::vector<uint8_t> v = hexBytes(hex);
  return std::string(v.begin(), v.end());
}

TEST_F(CInfoFileTest, GoldenBytesThroughInitAndSet) {
  cinfo_file* h = nullptr;
  // A missing file is created empty, writable even when asked read-only.
  ASSERT_EQ(0, cinfo_file_open(&h, Path().c_str(), 1));
  ASSERT_NE(nullptr, h);
  EXPECT_STREQ("CInfoFileTag", h->tag);
  EXPECT_EQ(1u, h->version);
  // The request was for read-only, but a new file has to take an init, so the handle reports 0
  // here.
  EXPECT_EQ(0, h->readonly);
  EXPECT_EQ(0u, h->block_num);
  EXPECT_EQ("", ReadAll(Path()));

  // The geometry must add up: 3 * 32768 + 1696 = 100000. Four blocks need one bitmap byte, so the
  // file is 56 + 1 = 57 bytes long.
  ASSERT_EQ(0, cinfo_file_init(h, 100000, 4, 32768, 1696));
  const std::string geometry =
      std::string(kGoldenHeader) +
      "00 00 00 00 00 00 00 00 "                          // downloadsize
      "00 00 00 04 00 00 80 00 00 00 06 A0 00 00 00 01 "  // 4, 32768, 1696, bitmap_len 1
      "00";
  std::string file = ReadAll(Path());
  EXPECT_EQ(toHex(hexBytes(geometry)), toHex(file.data(), file.size()));

  // The return value is the bit's previous state, not a success flag. Bits count from the high end
  // of a byte, so block 3 is 0x80 >> 3 = 0x10, and adding block 0 gives 0x90. Block 3 is the last
  // one and adds 1696 instead of 32768.
  EXPECT_EQ(0, cinfo_file_set(h, 3, 1));
  EXPECT_EQ(1696u, h->downloadsize);
  std::string bytes = ReadAll(Path());
  ASSERT_EQ(57u, bytes.size());
  EXPECT_EQ(0x10, uint8_t(bytes[56]));
  EXPECT_EQ(0, cinfo_file_set(h, 0, 1));
  bytes = ReadAll(Path());
  EXPECT_EQ(0x90, uint8_t(bytes[56]));
  EXPECT_EQ("00 00 00 00 00 00 86 A0", toHex(bytes.data() + 32, 8));  // 1696 + 32768
  EXPECT_EQ(0, cinfo_file_all_test(h, 1));
  EXPECT_EQ(0, cinfo_file_close(h));
}

TEST_F(CInfoFileTest, UnchangedBitWritesNothingAndIndexesStopAtBlockCount) {
  cinfo_file* h = nullptr;
  ASSERT_EQ(0, cinfo_file_open(&h, Path().c_str(), 0));
  ASSERT_EQ(0, cinfo_file_init(h, 100000, 4, 32768, 1696));
  ASSERT_EQ(0, cinfo_file_set(h, 1, 1));
  // Scribble on the stored bitmap: a set that changes nothing must not
  // rewrite the file.
  std::string bytes = ReadAll(Path());
  bytes[56] = char(0xFF);
  WriteAll(Path(), bytes);
  // Returns the old value 1 and sees no change; clearing the already clear block 2 likewise
  // returns 0. The scribbled byte would be overwritten if either call wrote the file.
  EXPECT_EQ(1, cinfo_file_set(h, 1, 1));
  EXPECT_EQ(0, cinfo_file_set(h, 2, 0));
  EXPECT_EQ(char(0xFF), ReadAll(Path())[56]);

  // Spare bits of the last byte are outside the blocks.
  for (uint32_t index : {4u, 7u, 8u, 0xFFFFFFFFu}) {
    // Indexes 4 and 7 still fall inside the single bitmap byte and 8 is the first one past it; the
    // limit is block_num, not the bitmap's capacity.
    EXPECT_EQ(-2, cinfo_file_set(h, index, 1)) << index;
    EXPECT_EQ(-2, cinfo_file_test(h, index)) << index;
  }
  EXPECT_EQ(1, cinfo_file_test(h, 1));
  EXPECT_EQ(-1, cinfo_file_init(h, 100000, 0, 32768, 1696));
  EXPECT_EQ(-1, cinfo_file_set(nullptr, 0, 1));
  EXPECT_EQ(-1, cinfo_file_close(nullptr));
  EXPECT_EQ(0, cinfo_file_close(h));
}

TEST_F(CInfoFileTest, AllTestAndTagNormalisation) {
  cinfo_file* h = nullptr;
  ASSERT_EQ(0, cinfo_file_open(&h, Path().c_str(), 0));
  // Nine blocks of 100 plus a last one of 50 make 950. Ten blocks spill into a second bitmap byte,
  // so the scans must handle a partly used last byte.
  ASSERT_EQ(0, cinfo_file_init(h, 10 * 100 - 50, 10, 100, 50));
  EXPECT_EQ(1, cinfo_file_all_test(h, 0));
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(0, cinfo_file_set(h, i, 1));
  EXPECT_EQ(1, cinfo_file_all_test(h, 1));
  EXPECT_EQ(0, cinfo_file_all_test(h, 0));
  EXPECT_EQ(950u, h->downloadsize);
  // Puts bytes behind the tag's terminator. The writer must replace them with zeros, so that the
  // stored 16 bytes depend on the text alone.
  memcpy(h->tag, "CInfoFileTag\0XYZ", 16);
  EXPECT_EQ(0, __write_cinfo_file(h));
  EXPECT_EQ(std::string("CInfoFileTag\0\0\0\0", 16), ReadAll(Path()).substr(0, 16));
  ASSERT_EQ(0, cinfo_file_close(h));

  // Read back: bitmap FF C0, geometry intact.
  ASSERT_EQ(0, cinfo_file_open(&h, Path().c_str(), 1));
  EXPECT_EQ(1, h->readonly);
  EXPECT_EQ(2u, h->bitmap_len);
  EXPECT_EQ(1, cinfo_file_all_test(h, 1));
  // The file exists this time, so the read-only request holds: set and init are both refused with
  // -2 and the stored bytes stay the same.
  EXPECT_EQ(-2, cinfo_file_set(h, 0, 0));  // read-only
  EXPECT_EQ(-2, cinfo_file_init(h, 100, 1, 100, 100));
  std::string before = ReadAll(Path());
  ASSERT_EQ(0, cinfo_file_close(h));
  EXPECT_EQ(before, ReadAll(Path()));
}

// A valid file for the reader table: 100000 bytes in 4 blocks, blocks 0 and
// 3 present, with a trailing byte that the reader ignores.
std::string ValidFile() {
  return Bytes(kGoldenHeader) +
         Bytes("00 00 00 00 00 00 86 A0 00 00 00 04 00 00 80 00 00 00 06 A0 00 00 00 01 90 EE");
}

TEST_F(CInfoFileTest, ReaderTakesOnlyWholeConsistentFiles) {
  struct Case {
    const char* what;
    std::string bytes;
    bool hasProgress;
  };
  std::string valid = ValidFile();
  // Returns a copy of the valid file with one byte changed, so a row differs from an accepted file
  // in a single respect.
  auto with = [&](size_t at, uint8_t value) {
    std::string b = valid;
    b[at] = char(value);
    return b;
  };
  // The fields are big-endian, so offset 52 is the top byte of bitmap_len and 0x7F there makes it
  // 0x7F000001, while offset 55 is its low byte. Offset 31 turns filesize into 100001 and offset
  // 39 turns downloadsize into 34465, one more than 32768 + 1696. 0x91 sets bit 7, though there
  // are just four blocks.
  const Case cases[] = {
      {"valid, trailing byte ignored", valid, true},
      {"empty", "", false},
      {"cut header", valid.substr(0, 30), false},
      {"cut bitmap", valid.substr(0, 56), false},
      {"bitmap_len far beyond the file", with(52, 0x7F), false},
      {"bitmap_len not matching block_num", with(55, 2), false},
      {"block_num 0", with(43, 0), false},
      {"filesize not matching the blocks", with(31, 0xA1), false},
      {"downloadsize not matching the bitmap", with(39, 0xA1), false},
      {"a spare bit set", with(56, 0x91), false},
  };
  for (const Case& c : cases) {
    WriteAll(Path(), c.bytes);
    cinfo_file* h = nullptr;
    // Damaged content is not an open error. The handle is valid either way, and the missing bitmap
    // is what shows that no progress was loaded.
    ASSERT_EQ(0, cinfo_file_open(&h, Path().c_str(), 1)) << c.what;
    if (c.hasProgress) {
      EXPECT_EQ(100000u, h->filesize) << c.what;
      EXPECT_EQ(34464u, h->downloadsize) << c.what;
      EXPECT_EQ(1, cinfo_file_test(h, 0)) << c.what;
      EXPECT_EQ(0, cinfo_file_test(h, 1)) << c.what;
    } else {
      EXPECT_EQ(0u, h->filesize) << c.what;
      EXPECT_EQ(0u, h->block_num) << c.what;
      EXPECT_EQ(nullptr, h->bitmap) << c.what;
      EXPECT_EQ(-1, cinfo_file_test(h, 0)) << c.what;
      EXPECT_EQ(-1, cinfo_file_all_test(h, 1)) << c.what;
    }
    cinfo_file_close(h);
  }
}

// "The tag bytes land in place as they are read": a file shorter than the
// tag opens with the bytes it holds; version and checksum need all 8 bytes.
TEST_F(CInfoFileTest, ShortFileKeepsTheTagBytesThatCame) {
  struct Case {
    size_t len;
    const char* tag;
    uint32_t version;
  };
  // 15 bytes hold the whole tag text and three of its four NULs. At 20 bytes the version is
  // complete but the checksum is not, so the version stays 0; at 24 both are there.
  const Case cases[] = {
      {5, "CInfo", 0}, {15, "CInfoFileTag", 0}, {20, "CInfoFileTag", 0}, {24, "CInfoFileTag", 1}};
  for (const Case& c : cases) {
    WriteAll(Path(), ValidFile().substr(0, c.len));
    cinfo_file* h = nullptr;
    ASSERT_EQ(0, cinfo_file_open(&h, Path().c_str(), 1)) << c.len;
    // The length is bounded by the array, because 16 tag bytes need not contain a terminator.
    EXPECT_EQ(std::string(c.tag), std::string(h->tag, strnlen(h->tag, sizeof(h->tag)))) << c.len;
    EXPECT_EQ(std::string(16 - strlen(c.tag), '\0'),
              std::string(h->tag + strlen(c.tag), h->tag + 16))
        << c.len;
    EXPECT_EQ(c.version, h->version) << c.len;
    EXPECT_EQ(nullptr, h->bitmap) << c.len;
    cinfo_file_close(h);
  }
}

// "Complete" means every block, the last one too, wherever it falls in the
// bitmap; clearing a set bit takes that block's size back off downloadsize.
TEST_F(CInfoFileTest, CompleteNeedsTheLastBlockAndClearingLowersTheSize) {
  const uint32_t kBlockSize = 100, kLastSize = 37;
  // The counts lie around the byte borders of the bitmap: 8 and 16 fill whole bytes, 9 and 17 put
  // the last block alone in a new byte, 1 and 7 leave spare bits.
  for (uint32_t blocks : {1u, 7u, 8u, 9u, 16u, 17u}) {
    SCOPED_TRACE(blocks);
    const uint64_t fileSize = uint64_t(blocks - 1) * kBlockSize + kLastSize;
    cinfo_file* h = nullptr;
    ASSERT_EQ(0, cinfo_file_open(&h, Path().c_str(), 0));
    ASSERT_EQ(0, cinfo_file_init(h, fileSize, blocks, kBlockSize, kLastSize));
    // Sets all blocks but the last. With one block the loop does nothing, which is why the
    // all-clear test on the next line expects 1 in that case.
    for (uint32_t i = 0; i + 1 < blocks; ++i) ASSERT_EQ(0, cinfo_file_set(h, i, 1));
    EXPECT_EQ(blocks == 1 ? 1 : 0, cinfo_file_all_test(h, 0));
    EXPECT_EQ(0, cinfo_file_all_test(h, 1));
    EXPECT_EQ(uint64_t(blocks - 1) * kBlockSize, h->downloadsize);
    ASSERT_EQ(0, cinfo_file_set(h, blocks - 1, 1));
    EXPECT_EQ(1, cinfo_file_all_test(h, 1));
    EXPECT_EQ(fileSize, h->downloadsize);

    // Clearing: the last block takes off its own size, any other block_size.
    EXPECT_EQ(1, cinfo_file_set(h, blocks - 1, 0));
    EXPECT_EQ(fileSize - kLastSize, h->downloadsize);
    EXPECT_EQ(0, cinfo_file_all_test(h, 1));
    // With a single block, block 0 is the last one and has been cleared already.
    if (blocks > 1) {
      EXPECT_EQ(1, cinfo_file_set(h, 0, 0));
      EXPECT_EQ(fileSize - kLastSize - kBlockSize, h->downloadsize);
    }
    ASSERT_EQ(0, cinfo_file_close(h));

    // What close leaves on disk reads back the same way.
    ASSERT_EQ(0, cinfo_file_open(&h, Path().c_str(), 1));
    // For 9 blocks the file size is 8 * 100 + 37 = 837; taking off 37 and 100 leaves 700.
    EXPECT_EQ(blocks > 1 ? fileSize - kLastSize - kBlockSize : 0, h->downloadsize);
    EXPECT_EQ(0, cinfo_file_test(h, blocks - 1));
    // With one or two blocks the clears above emptied the bitmap; with more, the middle blocks are
    // still set.
    EXPECT_EQ(blocks == 1 || blocks == 2 ? 1 : 0, cinfo_file_all_test(h, 0));
    cinfo_file_close(h);
    // The next round must find no file, or its open would load this round's progress.
    unlink(Path().c_str());
  }
}

TEST_F(CInfoFileTest, ReinitWithFewerBlocksKeepsReadableFile) {
  cinfo_file* h = nullptr;
  ASSERT_EQ(0, cinfo_file_open(&h, Path().c_str(), 0));
  ASSERT_EQ(0, cinfo_file_init(h, 64 * 10, 64, 10, 10));
  // The second init shrinks the bitmap from 8 bytes to 1 and clears it. The reader goes by the
  // stored bitmap_len, so the seven leftover bytes behind it do no harm.
  ASSERT_EQ(0, cinfo_file_init(h, 30, 3, 10, 10));
  ASSERT_EQ(0, cinfo_file_close(h));
  EXPECT_EQ(64u, ReadAll(Path()).size());  // 56 + 8 from before: the tail stays
  ASSERT_EQ(0, cinfo_file_open(&h, Path().c_str(), 1));
  EXPECT_EQ(3u, h->block_num);
  EXPECT_EQ(1, cinfo_file_all_test(h, 0));
  cinfo_file_close(h);
}

}  // namespace
