/*
 * Checks how a cache's index row turns into the profile that callers receive, and what the inner
 * cache interface answers when a class implements only its mandatory methods. The conversion tests
 * build a row by hand, pair it with a data file that exists or does not, then compare the sizes,
 * the copied buffers and the reported lengths. No database or open cache takes part, so the
 * results depend on the row and the file alone.
 */
#include "media_cache_system/CacheProfile.h"

#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <string>

#include "media_cache_system/iCacheInner.h"
#include "publiclib/pi/utility/cMemory.h"
#include "support/TempDir.h"

namespace NXMediaCacheSystem {
namespace {

// 10 blocks of 32 KiB, 9.5 blocks long, blocks 0..3 and 9 finished.
CCacheItem Row(const std::string& path) {
  CCacheItem it;
  it.cacheId = "v";
  it.targetPath = path;
  it.SetFileSize(304 * 1024);
  for (int b : {0, 1, 2, 3, 9}) it.SetBlock(b);
  it.tptData = publiclib::piCreateMemory(6);
  memcpy(it.tptData->Ptr(), "abcdef", 6);
  it.tag = 4;
  it.createTime = 99;
  return it;
}

TEST(CacheItemToProfile, SizesTrimTheLastBlockAndRunsFromZero) {
  testsupport::TempDir dir;
  const std::string path = dir / "data";
  std::ofstream(path) << std::string(1000, 'x');
  CCacheItem it = Row(path);

  char tpt[6];
  char bits[2];
  CacheProfile p;
  p.tptBuf = tpt;
  p.tptLen = sizeof(tpt);
  p.bitSetBuf = bits;
  p.bitSetLen = sizeof(bits);
  CacheItemToProfile(it, p);
  // Blocks 0 to 3 give 4 * 32 = 128 KiB, and block 9 adds only the 16 KiB that remain of 304 KiB
  // after nine full blocks: 144 KiB. The continuous run stops at block 4, the first gap.
  EXPECT_EQ(p.downloadedSize, 144 * 1024);
  EXPECT_EQ(p.continuousSize, 128 * 1024);
  // Taken from the file on disk, which holds 1000 bytes whatever the bitset claims.
  EXPECT_EQ(p.physicSize, 1000);
  EXPECT_EQ(p.fileSize, 304 * 1024);
  EXPECT_EQ(p.blockSize, 32 * 1024);
  EXPECT_EQ(p.blockCount, 10);
  EXPECT_EQ(p.tag, 4);
  EXPECT_EQ(p.createTime, 99);
  EXPECT_EQ(p.targetPath, path);
  EXPECT_EQ(p.tptLen, 6);
  EXPECT_EQ(std::string(tpt, 6), "abcdef");
  EXPECT_EQ(p.bitSetLen, 2);
  // The lowest block sits in the highest bit: blocks 0 to 3 make 11110000, and block 9 is the
  // second bit of the next byte, 01000000.
  EXPECT_EQ(static_cast<uint8_t>(bits[0]), 0xF0);
  EXPECT_EQ(static_cast<uint8_t>(bits[1]), 0x40);

  // A buffer too small gets nothing but learns the true length.
  char small[5] = {'-', '-', '-', '-', '-'};
  CacheProfile q;
  q.tptBuf = small;
  q.tptLen = sizeof(small);
  CacheItemToProfile(it, q);
  EXPECT_EQ(q.tptLen, 6);
  EXPECT_EQ(std::string(small, 5), "-----");
  EXPECT_EQ(q.bitSetLen, 2);  // no buffer: only the length
}

TEST(CacheItemToProfile, MissingFileClearsTheRowsBitset) {
  testsupport::TempDir dir;
  CCacheItem it = Row(dir / "gone");
  CacheProfile p;
  CacheItemToProfile(it, p);
  EXPECT_EQ(p.downloadedSize, 0);
  EXPECT_EQ(p.continuousSize, 0);
  EXPECT_EQ(p.physicSize, 0);
  EXPECT_EQ(it.blkBitSet->GetBitsSet(), 0u);  // the caller's row changed too

  CCacheItem bare;
  CacheProfile b;
  // A stale length must be overwritten with 0 when the row has no such data, or a caller would
  // read 77 bytes that were never filled.
  b.tptLen = 77;
  CacheItemToProfile(bare, b);
  EXPECT_EQ(b.tptLen, 0);
  EXPECT_EQ(b.bitSetLen, 0);
}

// The default bodies of the inner interface.
class Bare : public iCacheInner {
 public:
  int32_t State() override { return 1; }
  int Delete(bool) override { return 0; }
  bool IsOpen() override { return false; }
  int MoveTo(const std::string&) override { return 0; }
  int CancelWrite() override { return 0; }
  int WaitWrite(int) override { return 0; }
};

TEST(iCacheInner, DefaultBodies) {
  publiclib::cSmartPtr<Bare> c = new Bare();
  iCache* face = c.Get();
  int n = 5;
  char buf[4];
  CacheProfile p;
  SegmentInfo s;
  // Two entries go in so that the size check below can show that the default body leaves the
  // caller's vector alone.
  std::vector<SegmentInfo> all(2);
  EXPECT_EQ(face->Read(0, n, buf, 4), errNotSupported);
  EXPECT_EQ(face->Write(0, n, buf, 4), errNotSupported);
  EXPECT_EQ(face->StreamRead(0, n, buf, 4), errNotSupported);
  EXPECT_EQ(face->GetProfile(p), errNotSupported);
  EXPECT_EQ(face->Check(), errNotSupported);
  EXPECT_EQ(face->SetTag(1), errNotSupported);
  EXPECT_EQ(face->FileSize(), 0);
  EXPECT_EQ(face->DownloadedSize(), 0);
  EXPECT_EQ(face->CacheId(), "");
  EXPECT_EQ(c->ReadSegment(0, 0, buf, 4), errNotSupported);
  EXPECT_EQ(c->SetSegInfo(0, s), errNotSupported);
  EXPECT_EQ(c->GetSegCount(), 0);
  EXPECT_EQ(c->GetAllSegInfo(all), 0);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(c->IncInterface(), 1);
  EXPECT_EQ(c->IncInterface(), 2);
  EXPECT_EQ(c->DecInterface(), 1);
  EXPECT_EQ(c->InterfaceCount(), 1);
}

}  // namespace
}  // namespace NXMediaCacheSystem
