/*
 * Pins the on-disk form of a property file and what its reader accepts. One test writes through
 * __write_property_file and compares raw bytes; the other puts hand-built bytes on disk and reads
 * them with resource_read_property_file. Numbers are stored big-endian: a 36-byte header, a
 * four-byte clip count, then eight bytes per clip. A missing file gives an error code, while a
 * file whose header is unusable gives 0 and leaves the caller's variables as they were.
 */
#include "storage/PropertyFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/StorageTestUtil.h"
#include "support/TempDir.h"
#include "support/hex_bytes.h"

using storagetest::ReadAll;
using storagetest::WriteAll;
using testsupport::hexBytes;
using testsupport::toHex;

namespace {

std::string Bytes(const std::string& hex) {
  std::vector<uint8_t> v = hexBytes(hex);
  return std::string(v.begin(), v.end());
}

// The total sits at offset 20 and the access time at offset 28. ReaderTable depends on this when
// it cuts the header at byte 20 and appends other values.
const char kHeaderHex[] =
    "50 72 6F 70 65 72 74 79 00 00 00 00 00 00 00 00 "  // "Property" + 8 NUL
    "00 00 00 01 "                                      // version
    "00 00 00 00 00 00 01 2C "                          // allDataSize 300
    "00 00 00 00 5F 5E 10 00 ";                         // accessTime

TEST(PropertyFile, GoldenBytesAndRewriteWithFewerClips) {
  testsupport::TempDir dir;
  const std::string path = dir / ".property";
  ASSERT_EQ(0, __write_property_file(path.c_str(), 300, 0x5F5E1000, {100, 200}));
  std::string file = ReadAll(path);
  EXPECT_EQ(toHex(hexBytes(std::string(kHeaderHex) +
                           "00 00 00 02 00 00 00 00 00 00 00 64 00 00 00 00 00 00 00 C8")),
            toHex(file.data(), file.size()));
  // 36 header bytes + 4 for the count + 2 * 8 for the sizes = 56; the one-clip rewrite below is 8
  // shorter.
  EXPECT_EQ(56u, file.size());
  ASSERT_EQ(0, __write_property_file(path.c_str(), 100, 0x5F5E1000, {100}));
  EXPECT_EQ(48u, ReadAll(path).size());  // no tail of the longer list

  // 22 is EINVAL: a negative total and a null path are both refused.
  EXPECT_EQ(22, __write_property_file(path.c_str(), -1, 0, {}));
  EXPECT_EQ(22, __write_property_file(nullptr, 1, 0, {}));
  EXPECT_EQ(28, __write_property_file("/dev/full", 1, 0, {1}));  // ENOSPC reaches the caller
}

TEST(PropertyFile, ReaderTable) {
  testsupport::TempDir dir;
  const std::string path = dir / ".property";
  // Keeps magic and version, then sets the total to 999 and the access time to 7. The clip sizes
  // add up to 300, so a result shows which of the two totals was used.
  const std::string header999 =
      Bytes(kHeaderHex).substr(0, 20) + Bytes("00 00 00 00 00 00 03 E7 00 00 00 00 00 00 00 07");
  const std::string twoSizes = Bytes("00 00 00 02 00 00 00 00 00 00 00 64 00 00 00 00 00 00 00 C8");
  struct Case {
    const char* what;
    std::string bytes;
    int64_t withClips;     // allDataSize read with clip sizes (-1: untouched)
    int64_t withoutClips;  // without (-1: untouched)
    size_t clipCount;      // clip vector after the read (it starts with one entry)
  };
  // The clip table is taken whole or not at all. A usable one replaces the total with the sum of
  // its sizes, 100 + 200 = 300; otherwise the header's 999 stands and the vector keeps its entry.
  // A count of 0 is usable too: the sum is 0 and the vector ends up empty.
  const Case cases[] = {
      {"sizes replace the header total", header999 + twoSizes, 300, 999, 2},
      {"count 3 with two sizes", header999 + Bytes("00 00 00 03") + twoSizes.substr(4), 999, 999,
       1},
      {"count 1 with two sizes", header999 + Bytes("00 00 00 01") + twoSizes.substr(4), 999, 999,
       1},
      // A count whose eight-byte entries would fill far more than the file;
      // times 8 in 32 bits the second one is 0, the size of an empty list.
      {"count 2^32-1 with two sizes", header999 + Bytes("FF FF FF FF") + twoSizes.substr(4), 999,
       999, 1},
      {"count 2^29 and no sizes", header999 + Bytes("20 00 00 00"), 999, 999, 1},
      {"a tail one byte short", header999 + twoSizes.substr(0, twoSizes.size() - 1), 999, 999, 1},
      {"a partial extra entry is ignored", header999 + twoSizes + "xyz", 300, 999, 2},
      {"no count", header999, 999, 999, 1},
      {"count 0", header999 + Bytes("00 00 00 00"), 0, 999, 0},
      {"version 2",
       Bytes("50 72 6F 70 65 72 74 79 00 00 00 00 00 00 00 00 00 00 00 02") + header999.substr(20) +
           twoSizes,
       -1, -1, 1},
      {"foreign magic", "Propertx" + header999.substr(8) + twoSizes, -1, -1, 1},
      {"cut header", header999.substr(0, 30), -1, -1, 1},
      {"empty", "", -1, -1, 1},
  };
  for (const Case& c : cases) {
    WriteAll(path, c.bytes);
    int64_t total = -1, atime = -1;
    std::vector<int64_t> clips = {42};
    EXPECT_EQ(0, resource_read_property_file(path.c_str(), total, atime, &clips)) << c.what;
    EXPECT_EQ(c.withClips, total) << c.what;
    // The access time is set together with the total: 7 when the header was accepted, else still
    // -1.
    EXPECT_EQ(c.withClips < 0 ? -1 : 7, atime) << c.what;
    EXPECT_EQ(c.clipCount, clips.size()) << c.what;
    if (c.clipCount == 2) {
      EXPECT_EQ((std::vector<int64_t>{100, 200}), clips) << c.what;
    }
    total = -1;
    EXPECT_EQ(0, resource_read_property_file(path.c_str(), total, atime, nullptr)) << c.what;
    EXPECT_EQ(c.withoutClips, total) << c.what;
  }
  int64_t total = 0, atime = 0;
  // 2 is ENOENT.
  EXPECT_EQ(2, resource_read_property_file((dir / "none").c_str(), total, atime, nullptr));
  EXPECT_EQ(22, resource_read_property_file(nullptr, total, atime, nullptr));
}

}  // namespace
