#include "media_cache_system/CNormalCache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "media_cache_system/CacheTestUtil.h"
#include "media_cache_system/MCSError.h"
#include "publiclib/pi/utility/cBitset.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace NXMediaCacheSystem {
namespace {

using mcstest::Pattern;
using mcstest::WritePattern;
using publiclib::cSmartPtr;

const int64_t KiB = 1024;
const int64_t MiB = 1024 * 1024;

// A cache on a fresh index, synchronous (false) or asynchronous (true).
class NormalCache : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    db = new CCacheDB();
    ASSERT_EQ(db->Init(dir / "db/mcs.db"), errOK);
    if (GetParam()) {
      thread = new CWriteFileThread();
      ASSERT_TRUE(thread->Init());
    }
  }
  void TearDown() override {
    caches.clear();
    if (!thread.IsNull()) thread->Exit();
  }

  CacheConfig Config(const std::string& id, int64_t size, int budget = 0x500000) {
    CacheConfig c = mcstest::Config(dir.path(), id, size, GetParam());
    c.maxMemorySize = budget;
    return c;
  }
  cSmartPtr<CNormalCache> Make(const CacheConfig& c, int expect = errOK) {
    cSmartPtr<CNormalCache> cache = new CNormalCache(db.Get(), thread.Get());
    EXPECT_EQ(cache->Init(c), expect);
    caches.push_back(cache);
    return cache;
  }
  // Everything the cache accepted reaches the disk and the index.
  void Settle(CNormalCache* cache) { cache->WriteAllFullBlocks(); }
  std::string ReadAll(CNormalCache* cache, int64_t offset, int len, int* count, int* result) {
    std::string buf(static_cast<size_t>(len), '\0');
    *count = len;
    *result = cache->Read(offset, *count, &buf[0], len);
    buf.resize(static_cast<size_t>(*count > 0 ? *count : 0));
    return buf;
  }

  testsupport::TempDir dir;
  cSmartPtr<CCacheDB> db;
  cSmartPtr<CWriteFileThread> thread;
  std::vector<cSmartPtr<CNormalCache>> caches;
};

TEST_P(NormalCache, WriteCutsAndRefusals) {
  cSmartPtr<CNormalCache> c = Make(Config("v", MiB + 300));
  const struct {
    int64_t offset;
    int len;
    int result;
    int taken;
  } cases[] = {
      {1000, 2048, errParamInvalid, 0},      // not on a unit
      {-1024, 2048, errParamInvalid, 0},     // negative
      {MiB + 1024, 10, errParamInvalid, 0},  // past the end
      {0, 1500, errOK, 1024},                // trailing part of a unit dropped
      {MiB, 5000, errOK, 300},               // the file's last 300 bytes in one go
      {4096, 0, errParamInvalid, 0},
  };
  for (const auto& t : cases) {
    int taken = -1;
    EXPECT_EQ(WritePattern(c.Get(), t.offset, t.len, &taken), t.result) << t.offset;
    EXPECT_EQ(taken, t.taken) << t.offset;
  }
  int count = 10;
  EXPECT_EQ(c->Write(0, count, nullptr, 10), errParamInvalid);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(c->StreamRead(0, count, nullptr, 0), errNotSupported);
  char seg[4];
  EXPECT_EQ(c->ReadSegment(0, 0, seg, 4), errNotSupported);
  EXPECT_EQ(c->Check(), errNotSupported);
  EXPECT_EQ(c->GetSegCount(), 0);
}

TEST_P(NormalCache, FullBlocksReachDiskAndTheIndex) {
  // 2.5 blocks of 32 KiB.
  const int64_t size = 80 * KiB;
  cSmartPtr<CNormalCache> c = Make(Config("v", size));
  ASSERT_EQ(c->BlockSize(), 32 * KiB);
  ASSERT_EQ(WritePattern(c.Get(), 0, size), errOK);
  Settle(c.Get());
  EXPECT_EQ(c->BlocksInMemory(), 0);
  for (int b = 0; b < 3; ++b) EXPECT_TRUE(c->IsBlockFinishWrite(b)) << b;
  EXPECT_EQ(c->DownloadedSize(), size);
  EXPECT_EQ(c->GetNextWriteOffsetFrom(0), size);
  CCacheItem row;
  ASSERT_EQ(db->FindByCacheId(row, "v", FIELD_ALL), errOK);
  EXPECT_TRUE(row.AllBlockSet());
  int count = 0, r = -1;
  EXPECT_EQ(ReadAll(c.Get(), 0, static_cast<int>(size), &count, &r), Pattern(0, size));
  EXPECT_EQ(r, errOK);
  struct stat st;
  ASSERT_EQ(stat((dir / "files/v").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
}

TEST_P(NormalCache, ReadTakesDiskThenMemoryAndStopsAtAGap) {
  cSmartPtr<CNormalCache> c = Make(Config("v", 10 * 32 * KiB));
  ASSERT_EQ(WritePattern(c.Get(), 0, 32 * KiB), errOK);  // block 0 full: to disk
  c->WaitWrite(CNormalCache::kWaitAll);
  ASSERT_EQ(WritePattern(c.Get(), 32 * KiB, 16 * KiB), errOK);  // half of block 1 in memory
  int count = 0, r = -1;
  std::string got = ReadAll(c.Get(), 4 * KiB, 200 * KiB, &count, &r);
  EXPECT_EQ(r, errOK);
  EXPECT_EQ(count, 44 * KiB);
  EXPECT_EQ(got, Pattern(4 * KiB, 44 * KiB));
  // Nothing at block 3.
  got = ReadAll(c.Get(), 96 * KiB, 1024, &count, &r);
  EXPECT_EQ(r, errOK);
  EXPECT_EQ(count, 0);
  // Argument checks.
  char buf[8];
  count = 8;
  EXPECT_EQ(c->Read(0, count, nullptr, 8), errParamInvalid);
  count = 8;
  EXPECT_EQ(c->Read(-1024, count, buf, 8), errParamInvalid);
  EXPECT_EQ(count, 0);
  // Next write offsets: block 0 present, block 1 in memory only.
  EXPECT_EQ(c->GetNextWriteOffsetFrom(0), 32 * KiB);
  EXPECT_EQ(c->GetNextWriteOffsetFrom(40 * KiB), 40 * KiB);
  EXPECT_EQ(c->GetNextWriteOffsetFrom(-5), -5);
  EXPECT_EQ(c->DownloadedSize(), 48 * KiB);
}

TEST_P(NormalCache, DownloadedSizeTrimsTheLastBlock) {
  // 304 KiB in 32 KiB blocks: block 9 holds 16 KiB.
  cSmartPtr<CNormalCache> c = Make(Config("v", 304 * KiB));
  ASSERT_EQ(WritePattern(c.Get(), 0, 32 * KiB), errOK);
  ASSERT_EQ(WritePattern(c.Get(), 288 * KiB, 16 * KiB), errOK);
  Settle(c.Get());
  EXPECT_TRUE(c->IsBlockFinishWrite(0));
  EXPECT_TRUE(c->IsBlockFinishWrite(9));
  EXPECT_EQ(c->DownloadedSize(), 48 * KiB);
  CacheProfile p;
  EXPECT_EQ(c->GetProfile(p), errOK);
  EXPECT_EQ(p.downloadedSize, 48 * KiB);
  EXPECT_EQ(p.continuousSize, 32 * KiB);
}

TEST_P(NormalCache, MemoryBudgetRefusesNewBlocks) {
  // 600 MiB: 1 MiB blocks; a 1 MiB request is clamped to a 2 MiB budget.
  cSmartPtr<CNormalCache> c = Make(Config("v", 600 * MiB, MiB));
  ASSERT_EQ(c->BlockSize(), MiB);
  EXPECT_EQ(WritePattern(c.Get(), 0, 4096), errOK);
  EXPECT_EQ(WritePattern(c.Get(), MiB, 4096), errOK);
  int taken = -1;
  EXPECT_EQ(WritePattern(c.Get(), 2 * MiB, 4096, &taken), errCacheBlockAllocFail);
  EXPECT_EQ(c->BlocksInMemory(), 2);
  // Filling a block frees its place once it is on disk.
  ASSERT_EQ(WritePattern(c.Get(), 4096, MiB - 4096), errOK);
  EXPECT_EQ(WritePattern(c.Get(), 2 * MiB, 4096), errOK);
}

// The memory budget is the request clamped to 2 MiB .. 30 MiB: with 1 MiB
// blocks, new blocks are admitted while the blocks held take less than it.
TEST_P(NormalCache, MemoryBudgetIsClampedOnBothSides) {
  const struct {
    int request;
    int admitted;
  } cases[] = {
      {1 * MiB, 2}, {2 * MiB, 2}, {0x280000, 3}, {30 * MiB, 30}, {31 * MiB, 30}, {64 * MiB, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    cSmartPtr<CNormalCache> cache =
        Make(Config("b" + std::to_string(c.request), 600 * MiB, c.request));
    ASSERT_EQ(cache->BlockSize(), MiB);
    for (int b = 0; b < c.admitted; ++b)
      ASSERT_EQ(WritePattern(cache.Get(), b * MiB, 1024), errOK) << b;
    EXPECT_EQ(WritePattern(cache.Get(), c.admitted * MiB, 1024), errCacheBlockAllocFail);
    EXPECT_EQ(cache->BlocksInMemory(), c.admitted);
    caches.clear();
  }
}

// The run of present bytes counted from an offset anywhere in a block: whole
// blocks on disk, then the part of a block held in memory, trimmed at the
// file's end. 7.5 blocks of 32 KiB: block 0 missing, 1 to 3 on disk, the first
// half of 4 in memory, 5 and 6 missing, 7 (16 KiB, the last) on disk.
TEST_P(NormalCache, PresentRunFromAnyOffset) {
  const int64_t B = 32 * KiB;
  cSmartPtr<CNormalCache> c = Make(Config("v", 7 * B + B / 2));
  ASSERT_EQ(c->BlockSize(), B);
  ASSERT_EQ(WritePattern(c.Get(), B, 3 * B), errOK);
  ASSERT_EQ(WritePattern(c.Get(), 7 * B, B / 2), errOK);
  Settle(c.Get());
  ASSERT_EQ(WritePattern(c.Get(), 4 * B, B / 2), errOK);
  const struct {
    int64_t offset;
    int64_t present;
  } cases[] = {
      {0, 0},
      {B, 3 * B + B / 2},
      {B + B / 2, 2 * B + B},  // the middle of block 1
      {B + 1024, 3 * B + B / 2 - 1024},
      {3 * B + B / 2, B / 2 + B / 2},  // the middle of block 3
      {4 * B + 4 * KiB, B / 2 - 4 * KiB},
      {4 * B + B / 2, 0},
      {6 * B, 0},
      {7 * B, B / 2},
      {7 * B + 8 * KiB, 8 * KiB},  // the middle of the last block
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.offset);
    int count = 0, r = -1;
    const std::string got = ReadAll(c.Get(), t.offset, static_cast<int>(8 * B), &count, &r);
    EXPECT_EQ(r, errOK);
    EXPECT_EQ(count, t.present);
    EXPECT_EQ(got, Pattern(t.offset, count));
  }
}

TEST_P(NormalCache, InitAdoptsConflictsAndRepairs) {
  EXPECT_EQ(cSmartPtr<CNormalCache>(new CNormalCache(db.Get(), thread.Get()))->Init(CacheConfig()),
            errParamInvalid);
  CacheConfig neg = Config("neg", -5);
  Make(neg, errParamInvalid);

  cSmartPtr<CNormalCache> c = Make(Config("v", 96 * KiB));
  ASSERT_EQ(WritePattern(c.Get(), 0, 32 * KiB), errOK);
  Settle(c.Get());
  ASSERT_EQ(c->SetTag(5), errOK);
  caches.clear();
  c = nullptr;

  CacheConfig other = Config("v", 0);
  other.targetPath = dir / "elsewhere";
  Make(other, errCacheConflict);
  Make(Config("v", 64 * KiB), errCacheConflict);
  CacheConfig adopt;
  adopt.cacheId = "v";
  adopt.useAsynWriteFile = GetParam();
  cSmartPtr<CNormalCache> again = Make(adopt);
  EXPECT_EQ(again->FileSize(), 96 * KiB);
  CacheProfile p;
  again->GetProfile(p);
  EXPECT_EQ(p.tag, 5);
  EXPECT_EQ(p.targetPath, dir / "files/v");
  EXPECT_TRUE(again->IsBlockFinishWrite(0));  // kept across the close
  int count = 0, r = -1;
  EXPECT_EQ(ReadAll(again.Get(), 0, 32 * KiB, &count, &r), Pattern(0, 32 * KiB));
  caches.clear();
  again = nullptr;

  // The data file vanished: all clear, an empty file again.
  ASSERT_EQ(remove((dir / "files/v").c_str()), 0);
  cSmartPtr<CNormalCache> fresh = Make(adopt);
  EXPECT_FALSE(fresh->IsBlockFinishWrite(0));
  EXPECT_EQ(fresh->PhysicSize(), 0);
  EXPECT_TRUE(std::ifstream(dir / "files/v").good());

  // A stored row whose layout disagrees with its size starts all clear.
  CCacheItem bad;
  bad.cacheId = "bad";
  bad.targetPath = dir / "files/v";
  bad.fileSize = 100 * KiB;
  bad.blockSize = 0;  // would divide by zero
  bad.blockCount = 7;
  bad.blkBitSet = publiclib::piCreateBitset(64);
  bad.blkBitSet->Set(0, true);
  ASSERT_EQ(db->Insert(bad), errOK);
  CacheConfig badc = adopt;
  badc.cacheId = "bad";
  cSmartPtr<CNormalCache> repaired = Make(badc);
  EXPECT_EQ(repaired->BlockSize(), 32 * KiB);
  EXPECT_EQ(repaired->BlockCount(), 4);
  EXPECT_EQ(repaired->DownloadedSize(), 0);
  EXPECT_FALSE(repaired->IsBlockFinishWrite(0));
}

TEST_P(NormalCache, MetadataSizeAndIndexChecks) {
  cSmartPtr<CNormalCache> c = Make(Config("v", 96 * KiB));
  int size = -1;
  EXPECT_EQ(c->GetTPT(nullptr, 0, size), errNoTptData);
  EXPECT_EQ(c->SetTPT(nullptr, 3), errParamInvalid);
  ASSERT_EQ(c->SetTPT("abcd", 4), errOK);
  EXPECT_EQ(c->GetTPT(nullptr, 0, size), errOK);
  EXPECT_EQ(size, 4);
  char buf[4];
  EXPECT_EQ(c->GetTPT(buf, 3, size), errBufNotEnough);
  EXPECT_EQ(c->GetTPT(buf, 4, size), errOK);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  int len = -1;
  EXPECT_EQ(c->GetDataBitSet(nullptr, 0, len), errOK);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(c->SetExtXmlInfo("<a/>"), errOK);
  CCacheItem row;
  ASSERT_EQ(db->FindByCacheId(row, "v", FIELD_ALL), errOK);
  EXPECT_EQ(row.extXmlInfo, "<a/>");
  ASSERT_FALSE(row.tptData.IsNull());

  // Index checks.
  EXPECT_EQ(c->ResetDataBitSet(-1), errParamInvalid);
  EXPECT_EQ(c->ResetDataBitSet(3), errParamInvalid);
  EXPECT_FALSE(c->IsBlockFinishWrite(3));
  EXPECT_FALSE(c->IsBlockFinishWrite(-1));
  EXPECT_EQ(c->BlockDataSize(2), 32 * KiB);
  EXPECT_EQ(c->BlockDataSize(3), 0);

  // Sizes: negative refused; same size keeps blocks in memory; new drops.
  ASSERT_EQ(WritePattern(c.Get(), 0, 4096), errOK);
  EXPECT_EQ(c->SetFileSize(-1), errParamInvalid);
  EXPECT_EQ(c->SetFileSize(96 * KiB), errOK);
  EXPECT_EQ(c->BlocksInMemory(), 1);
  EXPECT_EQ(c->SetFileSize(3 * MiB), errOK);
  EXPECT_EQ(c->BlocksInMemory(), 0);
  EXPECT_EQ(c->BlockSize(), 64 * KiB);
  EXPECT_EQ(c->GetTPT(nullptr, 0, size), errNoTptData);
  ASSERT_EQ(db->FindByCacheId(row, "v", FIELD_ALL), errOK);
  EXPECT_EQ(row.fileSize, 3 * MiB);
  EXPECT_EQ(row.blockCount, 48);

  // ResetDataBitSet clears a finished block.
  ASSERT_EQ(WritePattern(c.Get(), 0, 64 * KiB), errOK);
  Settle(c.Get());
  ASSERT_TRUE(c->IsBlockFinishWrite(0));
  EXPECT_EQ(c->ResetDataBitSet(0), errOK);
  EXPECT_FALSE(c->IsBlockFinishWrite(0));
  EXPECT_EQ(c->DownloadedSize(), 0);
}

TEST_P(NormalCache, DeleteAndMove) {
  cSmartPtr<CNormalCache> c = Make(Config("v", 64 * KiB));
  ASSERT_EQ(WritePattern(c.Get(), 0, 64 * KiB), errOK);
  Settle(c.Get());
  EXPECT_EQ(c->MoveTo(dir / "files/v"), errOK);  // same path
  ASSERT_EQ(c->MoveTo(dir / "moved/v2"), errOK);
  EXPECT_FALSE(std::ifstream(dir / "files/v").good());
  CCacheItem row;
  ASSERT_EQ(db->FindByCacheId(row, "v", FIELD_ALL), errOK);
  EXPECT_EQ(row.targetPath, dir / "moved/v2");
  int count = 0, r = -1;
  EXPECT_EQ(ReadAll(c.Get(), 0, 64 * KiB, &count, &r), Pattern(0, 64 * KiB));

  EXPECT_EQ(c->Delete(false), errOK);
  EXPECT_TRUE(std::ifstream(dir / "moved/v2").good());  // the file stays
  EXPECT_EQ(c->Delete(false), errCacheDeleted);
  EXPECT_EQ(c->MoveTo(dir / "x"), errFileIsDeleted);
  EXPECT_EQ(WritePattern(c.Get(), 0, 1024), errFileIsClosed);
  EXPECT_EQ(db->FindByCacheId(row, "v", FIELD_ALL), errRecordNotFound);

  cSmartPtr<CNormalCache> d = Make(Config("w", 64 * KiB));
  ASSERT_TRUE(d->CloseFile());
  EXPECT_EQ(d->MoveTo(dir / "y"), errFileIsClosed);
  ASSERT_TRUE(d->OpenFile());
  EXPECT_EQ(d->Delete(true), errOK);
  EXPECT_FALSE(std::ifstream(dir / "files/w").good());
  EXPECT_EQ(d->State(), CACHE_STATE_DELETED);
}

// The write thread saves the block bitset before the file is complete once
// more than a tenth of the file has been written since the last save (and
// the least interval between saves has passed: none here, as for a file that
// takes longer than that to write).
TEST(NormalCacheAsync, BitsetIsSavedPastATenthOfTheFile) {
  struct NoInterval {
    NoInterval() { CNormalCache::SetSaveIntervalMs(0); }
    ~NoInterval() { CNormalCache::SetSaveIntervalMs(1000); }
  } noInterval;
  testsupport::TempDir dir;
  cSmartPtr<CCacheDB> db = new CCacheDB();
  ASSERT_EQ(db->Init(dir / "db/mcs.db"), errOK);
  cSmartPtr<CWriteFileThread> thread = new CWriteFileThread();
  ASSERT_TRUE(thread->Init());
  auto open = [&](const std::string& id, int64_t size) {
    cSmartPtr<CNormalCache> c = new CNormalCache(db.Get(), thread.Get());
    EXPECT_EQ(c->Init(mcstest::Config(dir.path(), id, size, true)), errOK);
    return c;
  };
  auto storedBlocks = [&](const std::string& id) {
    CCacheItem row;
    int n = -1;
    if (db->FindByCacheId(row, id, FIELD_ALL) == errOK) {
      n = 0;
      for (int b = 0; b < row.blockCount; ++b) n += row.HasBlock(b) ? 1 : 0;
    }
    return n;
  };
  const int64_t B = 32 * KiB;
  {
    // The count of bytes since the last save is shared by every cache: a
    // file written to its end starts it from 0.
    cSmartPtr<CNormalCache> first = open("first", B);
    ASSERT_EQ(WritePattern(first.Get(), 0, B), errOK);
    first->WaitWrite(CNormalCache::kWaitAll);
    ASSERT_EQ(storedBlocks("first"), 1);
    first->Delete(true);
  }
  // 20 blocks: a tenth is 2 blocks, so the third block's write saves.
  cSmartPtr<CNormalCache> c = open("v", 20 * B);
  ASSERT_EQ(c->BlockSize(), B);
  ASSERT_EQ(WritePattern(c.Get(), 0, 2 * B), errOK);
  c->WaitWrite(CNormalCache::kWaitAll);
  EXPECT_TRUE(c->IsBlockFinishWrite(1));
  EXPECT_EQ(storedBlocks("v"), 0) << "saved at a tenth, not past it";
  ASSERT_EQ(WritePattern(c.Get(), 2 * B, B), errOK);
  c->WaitWrite(CNormalCache::kWaitAll);
  EXPECT_TRUE(testsupport::WaitFor([&] { return storedBlocks("v") == 3; }, 3000))
      << storedBlocks("v") << " blocks stored";
  thread->Exit();
}

// Readers of the block bitset on another thread while the write thread sets
// its bits: every answer is a state the bitset went through, so what is
// present only grows (and the thread sanitizer sees no unguarded access).
TEST(NormalCacheAsync, BitsetReadersWhileTheWriterFinishesBlocks) {
  testsupport::TempDir dir;
  cSmartPtr<CCacheDB> db = new CCacheDB();
  ASSERT_EQ(db->Init(dir / "db/mcs.db"), errOK);
  cSmartPtr<CWriteFileThread> thread = new CWriteFileThread();
  ASSERT_TRUE(thread->Init());
  const int kBlocks = 64;
  const int64_t B = 32 * KiB;
  cSmartPtr<CNormalCache> c = new CNormalCache(db.Get(), thread.Get());
  ASSERT_EQ(c->Init(mcstest::Config(dir.path(), "v", kBlocks * B, true)), errOK);
  ASSERT_EQ(c->BlockSize(), B);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::string problem;
  std::thread reader([&] {
    int lastBits = 0;
    int64_t lastSize = 0, lastNext = 0;
    while (!done.load() && problem.empty()) {
      char bits[kBlocks / 8] = {};
      int len = 0;
      if (c->GetDataBitSet(bits, sizeof(bits), len) != errOK || len != kBlocks / 8) {
        problem = "bitset query failed";
        break;
      }
      int set = 0;
      for (int i = 0; i < kBlocks; ++i) set += (bits[i / 8] >> (7 - i % 8)) & 1;
      const int64_t size = c->DownloadedSize();
      const int64_t next = c->GetNextWriteOffsetFrom(0);
      CacheProfile p;
      c->GetProfile(p);
      if (set < lastBits || size < lastSize || next < lastNext) problem = "went backwards";
      lastBits = set, lastSize = size, lastNext = next;
      reads.fetch_add(1);
    }
  });
  for (int b = 0; b < kBlocks; ++b) {
    ASSERT_EQ(WritePattern(c.Get(), b * B, B), errOK) << b;
    if (b % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  c->WaitWrite(CNormalCache::kWaitAll);
  for (int i = 0; i < 100 && reads.load() < 10; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  done = true;
  reader.join();
  EXPECT_EQ(problem, "");
  EXPECT_GE(reads.load(), 10);
  EXPECT_EQ(c->DownloadedSize(), kBlocks * B);
  EXPECT_EQ(c->GetNextWriteOffsetFrom(0), kBlocks * B);
  thread->Exit();
}

INSTANTIATE_TEST_SUITE_P(Modes, NormalCache, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Async" : "Sync";
                         });

}  // namespace
}  // namespace NXMediaCacheSystem
