/*
 * Checks how CBlockData accepts and returns data in units of 1024 bytes, where only the last unit
 * may be shorter. Writes go in at chosen positions, and the lengths reported afterwards show which
 * units were taken; reads then have to stop at the first gap. Sizes that do not fit the buffer
 * have to leave a block that takes and gives nothing. Each block is made fresh for its table row,
 * so rows do not affect one another.
 */
#include "media_cache_system/CBlockData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publiclib/pi/utility/cSmartPtr.h"
#include "support/PiAssertCapture.h"

namespace NXMediaCacheSystem {
namespace {

using publiclib::cSmartPtr;

// The pattern repeats after 23 bytes. 1024 is not a multiple of 23, so data copied from a
// neighbouring unit would differ.
std::string Pattern(int n, char seed) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>(seed + i % 23);
  return s;
}

TEST(CBlockData, WritesAndReadsFollowTheUnits) {
  struct Op {
    int pos;
    int len;
    int taken;
  };
  // A write has to start on a unit boundary and is cut to whole units, except at the data end.
  // With 1324 bytes the last unit holds 300, so 300 bytes at 1024 count in full, while 1500 bytes
  // at 0 of a larger block count as 1024.
  const struct {
    const char* name;
    int dataSize;
    std::vector<Op> writes;
    int allDataLen;
    bool full;
  } cases[] = {
      {"short write keeps whole units", 4096, {{0, 1500, 1024}}, 1024, false},
      {"tail of a short last unit", 1324, {{1024, 300, 300}, {0, 1024, 1024}}, 1324, true},
      {"cut at the data end", 4096, {{3072, 5000, 1024}}, 1024, false},
      {"unaligned positions take nothing",
       4096,
       {{1, 10, 0}, {1000, 2048, 0}, {4096, 10, 0}},
       0,
       false},
      {"negative and overflowing",
       4096,
       {{-1024, 2048, 0}, {0, -1, 0}, {1024, 0x7FFFFFFF, 3072}},
       3072,
       false},
      {"units 0 and 2 of 2500", 2500, {{0, 1024, 1024}, {2048, 452, 452}}, 1476, false},
      // Full only with the last unit, partial or whole.
      {"all but the partial last unit", 2500, {{0, 2048, 2048}}, 2048, false},
      {"every unit of 2500", 2500, {{0, 2500, 2500}}, 2500, true},
      {"all but the last whole unit", 4096, {{0, 3072, 3072}}, 3072, false},
      {"every unit of 4096", 4096, {{0, 3072, 3072}, {3072, 1024, 1024}}, 4096, true},
  };
  for (const auto& c : cases) {
    cSmartPtr<CBlockData> b = new CBlockData(3, 4096, c.dataSize);
    // Longer than any block here. The write with length 0x7FFFFFFF relies on being cut to the 3072
    // bytes left before src is read.
    const std::string src = Pattern(8192, 'a');
    for (const Op& op : c.writes)
      EXPECT_EQ(b->Write(op.pos, src.data(), op.len), op.taken) << c.name << " @" << op.pos;
    EXPECT_EQ(b->AllDataLen(), c.allDataLen) << c.name;
    EXPECT_EQ(b->IsFull(), c.full) << c.name;
  }
}

TEST(CBlockData, ReadStopsAtAMissingUnit) {
  cSmartPtr<CBlockData> b = new CBlockData(0, 4096, 4096);
  const std::string src = Pattern(4096, 'A');
  // Units 0, 1 and 3 are filled and unit 2 stays empty, so a read from 0 ends at 2048 although
  // later data exists.
  ASSERT_EQ(b->Write(0, src.data(), 2048), 2048);
  ASSERT_EQ(b->Write(3072, src.data() + 3072, 1024), 1024);
  std::string dst(4096, '\0');
  EXPECT_EQ(b->Read(0, &dst[0], 4096), 2048);
  EXPECT_EQ(dst.substr(0, 2048), src.substr(0, 2048));
  EXPECT_EQ(b->DataLenFrom(2048), 0);
  EXPECT_EQ(b->EmptyLenFrom(2048), 1024);
  EXPECT_EQ(b->DataLenFrom(3072), 1024);
  EXPECT_EQ(b->Read(0, &dst[0], 1500), 1024);  // ends on a unit boundary
  EXPECT_EQ(b->Read(3072, &dst[0], 4096), 1024);
  EXPECT_EQ(dst.substr(0, 1024), src.substr(3072));
  for (int bad : {1, 1000, -1024, 4096}) {
    EXPECT_EQ(b->Read(bad, &dst[0], 1024), 0) << bad;
    EXPECT_EQ(b->DataLenFrom(bad), 0) << bad;
    EXPECT_EQ(b->EmptyLenFrom(bad), 0) << bad;
  }
  EXPECT_EQ(b->Read(0, nullptr, 10), 0);
  EXPECT_EQ(b->Read(0, &dst[0], -5), 0);

  b->writeState = BLOCK_WRITE_DONE;
  // Reset gives the block a new index and data size but keeps the buffer size; the units and the
  // write state start over.
  b->Reset(7, 2048);
  EXPECT_EQ(b->Index(), 7);
  EXPECT_EQ(b->DataSize(), 2048);
  EXPECT_EQ(b->BlockSize(), 4096);
  EXPECT_EQ(b->writeState, BLOCK_WRITE_NONE);
  EXPECT_EQ(b->AllDataLen(), 0);
  EXPECT_EQ(b->EmptyLenFrom(0), 2048);
}

TEST(CBlockData, BadSizesLeaveABlockThatTakesNothing) {
  const struct {
    int blockSize;
    int dataSize;
  } bad[] = {{4096, 4097}, {4096, -1}, {0, 0}, {-1024, -2048}};
  for (const auto& c : bad) {
    cSmartPtr<CBlockData> b;
    // The assertion only prints and the constructor still returns, so the block can be examined
    // afterwards.
    const std::string err =
        testsupport::StderrOf([&] { b = new CBlockData(0, c.blockSize, c.dataSize); });
    EXPECT_NE(err.find("piAssert failed:"), std::string::npos);
    char buf[2048] = {};
    EXPECT_FALSE(b->IsValid());
    EXPECT_EQ(b->Data(), nullptr);
    EXPECT_EQ(b->Write(0, buf, 1024), 0);
    EXPECT_EQ(b->Read(0, buf, 1024), 0);
    EXPECT_EQ(b->DataLenFrom(0), 0);
    EXPECT_EQ(b->AllDataLen(), 0);
    EXPECT_FALSE(b->IsFull());
  }
  EXPECT_TRUE(testsupport::HasAssertLine(
      testsupport::StderrOf([] { cSmartPtr<CBlockData> b = new CBlockData(0, 1024, 2048); }),
      "_dataSize <= _blockSize"));

  // Reset to a size outside the buffer drops it.
  cSmartPtr<CBlockData> b = new CBlockData(0, 4096, 4096);
  testsupport::StderrOf([&] { b->Reset(1, 8192); });
  char buf[1024] = {};
  EXPECT_EQ(b->Write(0, buf, 1024), 0);
  EXPECT_FALSE(b->IsFull());
}

}  // namespace
}  // namespace NXMediaCacheSystem
