// The normal cache against its disk: the order of data writes, data syncs and
// bitset saves (a power loss at any point leaves no block marked present in
// the index whose bytes are not on disk), the batching of bitset saves, the
// memory bound while the disk is slow, and readers while the write thread
// finishes blocks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_cache_system/CNormalCache.h"
#include "media_cache_system/CacheTestUtil.h"
#include "media_cache_system/MCSError.h"
#include "publiclib/pi/file/cFile.h"
#include "publiclib/pi/utility/cIRefObjectImpl.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace NXMediaCacheSystem {
namespace {

using mcstest::Pattern;
using mcstest::WritePattern;
using publiclib::cSmartPtr;

const int64_t KiB = 1024;
const int64_t MiB = 1024 * KiB;

// What the cache's data files and index saw, in order. A write is recorded
// when it has returned and a sync when it starts, so a write recorded before
// a sync of the same file was in the file before that sync began; a bitset
// save is recorded by the index once it holds it.
struct Op {
  enum Kind { kWrite, kSync, kSave } kind;
  std::string name;  // path (write, sync) or cache id (save)
  int64_t offset;
  std::string bytes;  // written bytes, or the saved bitset
};

std::mutex g_lock;
std::vector<Op> g_ops;
// A slow disk: each write of a data handle opened for writing takes one
// permit, waiting while there is none (-1: no limit).
std::condition_variable g_permitted;
int g_permits = -1;
int g_writesWaiting = 0;

void Record(Op op) {
  std::lock_guard<std::mutex> l(g_lock);
  g_ops.push_back(std::move(op));
}

void TakePermit() {
  std::unique_lock<std::mutex> l(g_lock);
  ++g_writesWaiting;
  g_permitted.wait(l, [] { return g_permits != 0; });
  --g_writesWaiting;
  if (g_permits > 0) --g_permits;
}

void SetPermits(int n) {
  {
    std::lock_guard<std::mutex> l(g_lock);
    g_permits = n;
  }
  g_permitted.notify_all();
}

int WritesWaiting() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_writesWaiting;
}

// A data file that records its writes and syncs and asks for a permit
// before each write.
class RecordingFile : public publiclib::cIRefObjectImpl<publiclib::iFile> {
 public:
  RecordingFile(publiclib::iFile* inner, bool gated) : mInner(inner), mGated(gated) {}
  bool Resize(int64_t size) override { return mInner->Resize(size); }
  int64_t GetSize() override { return mInner->GetSize(); }
  int64_t GetActualSize() override { return mInner->GetActualSize(); }
  int64_t Seek(int64_t offset, int origin) override { return mInner->Seek(offset, origin); }
  int64_t GetOffset() override { return mInner->GetOffset(); }
  int64_t Read(void* buf, uint64_t size) override { return mInner->Read(buf, size); }
  int64_t Write(const void* data, uint64_t size) override {
    if (mGated) TakePermit();
    const int64_t at = mInner->GetOffset();
    const int64_t n = mInner->Write(data, size);
    if (n > 0)
      Record(Op{Op::kWrite, mInner->GetPath(), at,
                std::string(static_cast<const char*>(data), static_cast<size_t>(n))});
    return n;
  }
  bool IsOpen() override { return mInner->IsOpen(); }
  bool Open() override { return mInner->Open(); }
  void Close() override { mInner->Close(); }
  bool Flush() override {
    Record(Op{Op::kSync, mInner->GetPath(), 0, ""});
    return mInner->Flush();
  }
  bool SyncData() override {
    Record(Op{Op::kSync, mInner->GetPath(), 0, ""});
    return mInner->SyncData();
  }
  bool StartWriteBack() override { return mInner->StartWriteBack(); }
  int GetType() override { return mInner->GetType(); }
  std::string GetPath() override { return mInner->GetPath(); }
  int64_t GetDataSizeFromOffset(int64_t o) override { return mInner->GetDataSizeFromOffset(o); }
  int64_t GetFreeSizeFromOffset(int64_t o) override { return mInner->GetFreeSizeFromOffset(o); }
  int64_t GetDataSize() override { return mInner->GetDataSize(); }

 private:
  cSmartPtr<publiclib::iFile> mInner;
  bool mGated;
};

publiclib::iFile* OpenRecording(const char* path, uint32_t flags) {
  publiclib::iFile* inner = publiclib::piCreateFile(path, flags);
  if (inner == nullptr) return nullptr;
  return new RecordingFile(inner, (flags & publiclib::PI_FILE_WRITE) != 0);
}

// Every index change that writes a bitset counts as a save of it.
void RecordChange(const CCacheItem& item, uint64_t mask) {
  if ((mask & FIELD_BLK_BITSET) == 0) return;
  std::string bits;
  if (!item.blkBitSet.IsNull())
    bits.assign(reinterpret_cast<const char*>(item.blkBitSet->Data()),
                static_cast<size_t>(item.blkBitSet->Size()));
  Record(Op{Op::kSave, item.cacheId, 0, bits});
}

bool BitSet(const std::string& bits, int64_t block) {
  const size_t byte = static_cast<size_t>(block / 8);
  return byte < bits.size() && ((static_cast<uint8_t>(bits[byte]) >> (7 - block % 8)) & 1) != 0;
}

// Replays the record as a disk that loses power after any of its operations:
// a data file keeps only the writes a later sync of it covered, the index
// holds the last save. Empty when at every cut each block the index marks
// holds its pattern bytes, else the first cut that does not. savedCuts
// receives the number of cuts at which the index marked a block.
std::string CheckEveryCut(const std::vector<Op>& ops, const std::string& path,
                          const std::string& id, int64_t fileSize, int64_t blockSize,
                          int* savedCuts) {
  *savedCuts = 0;
  const std::string expected = Pattern(0, fileSize);
  std::string disk;           // durable bytes of the data file
  std::vector<bool> durable;  // per byte: written and synced
  std::vector<const Op*> unsynced;
  std::string index;
  for (size_t cut = 0; cut <= ops.size(); ++cut) {
    if (cut > 0) {
      const Op& op = ops[cut - 1];
      if (op.kind == Op::kWrite && op.name == path) {
        unsynced.push_back(&op);
      } else if (op.kind == Op::kSync && op.name == path) {
        for (const Op* w : unsynced) {
          const size_t end = static_cast<size_t>(w->offset) + w->bytes.size();
          if (disk.size() < end) {
            disk.resize(end);
            durable.resize(end, false);
          }
          disk.replace(static_cast<size_t>(w->offset), w->bytes.size(), w->bytes);
          for (size_t i = static_cast<size_t>(w->offset); i < end; ++i) durable[i] = true;
        }
        unsynced.clear();
      } else if (op.kind == Op::kSave && op.name == id) {
        index = op.bytes;
      }
    }
    bool marked = false;
    for (int64_t b = 0; b * blockSize < fileSize; ++b) {
      if (!BitSet(index, b)) continue;
      marked = true;
      const int64_t start = b * blockSize;
      const int64_t len = std::min(blockSize, fileSize - start);
      bool whole = static_cast<int64_t>(disk.size()) >= start + len;
      for (int64_t i = start; whole && i < start + len; ++i) whole = durable[size_t(i)];
      if (!whole ||
          disk.compare(size_t(start), size_t(len), expected, size_t(start), size_t(len)) != 0)
        return "cut " + std::to_string(cut) + ": block " + std::to_string(b) +
               " marked present without its bytes on disk";
    }
    if (marked) ++*savedCuts;
  }
  return "";
}

// A cache on a fresh index whose data files record their writes and syncs
// and whose bitset saves are recorded; asynchronous unless a parameter says.
class AsyncCacheDisk : public ::testing::Test {
 protected:
  virtual bool Async() const { return true; }
  void SetUp() override {
    {
      std::lock_guard<std::mutex> l(g_lock);
      g_ops.clear();
      g_permits = -1;
    }
    CNormalCache::SetFileOpener(&OpenRecording);
    CCacheDB::SetChangeObserver(&RecordChange);
    db = new CCacheDB();
    ASSERT_EQ(db->Init(dir / "db/mcs.db"), errOK);
    if (Async()) {
      thread = new CWriteFileThread();
      ASSERT_TRUE(thread->Init());
    }
  }
  void TearDown() override {
    SetPermits(-1);
    caches.clear();
    if (!thread.IsNull()) thread->Exit();
    CNormalCache::SetFileOpener(nullptr);
    CCacheDB::SetChangeObserver(nullptr);
    CNormalCache::SetSaveIntervalMs(1000);
  }
  cSmartPtr<CNormalCache> Make(const std::string& id, int64_t size, int budget) {
    CacheConfig c = mcstest::Config(dir.path(), id, size, Async());
    c.maxMemorySize = budget;
    cSmartPtr<CNormalCache> cache = new CNormalCache(db.Get(), thread.Get());
    EXPECT_EQ(cache->Init(c), errOK);
    caches.push_back(cache);
    return cache;
  }
  std::vector<Op> Ops() {
    std::lock_guard<std::mutex> l(g_lock);
    return g_ops;
  }
  // Saves of id's bitset that mark at least one block.
  int Saves(const std::string& id) {
    int n = 0;
    for (const Op& op : Ops())
      n += op.kind == Op::kSave && op.name == id &&
           op.bytes.find_first_not_of('\0') != std::string::npos;
    return n;
  }
  // Reads the whole file through the cache: the pattern when every block is
  // there.
  bool ReadsBackExact(CNormalCache* cache, int64_t size) {
    std::string buf(static_cast<size_t>(size), '\0');
    int count = static_cast<int>(size);
    return cache->Read(0, count, &buf[0], count) == errOK && count == size &&
           buf == Pattern(0, size);
  }

  testsupport::TempDir dir;
  cSmartPtr<CCacheDB> db;
  cSmartPtr<CWriteFileThread> thread;
  std::vector<cSmartPtr<CNormalCache>> caches;
};

// Both modes: false synchronous, true asynchronous.
class CacheDisk : public AsyncCacheDisk, public ::testing::WithParamInterface<bool> {
 protected:
  bool Async() const override { return GetParam(); }
};

// Blocks in a scattered order, most in two writes, saves as often as the rules
// let them come (no least interval), then the close: cut anywhere, the index
// never marks a block whose bytes a sync has not covered.
TEST_P(CacheDisk, PowerLossAtEveryPointKeepsDataBeforeProgress) {
  CNormalCache::SetSaveIntervalMs(0);
  const int64_t size = 40 * 32 * KiB + 5 * KiB;  // a short last block
  cSmartPtr<CNormalCache> c = Make("v", size, 0);
  const int64_t bs = c->BlockSize();
  ASSERT_EQ(bs, 32 * KiB);
  const int64_t blocks = (size + bs - 1) / bs;
  for (int64_t k = 0; k < blocks; ++k) {
    const int64_t b = (k * 17) % blocks;
    const int64_t len = std::min(bs, size - b * bs);
    const int64_t half = len > 8 * KiB ? 8 * KiB : len;
    ASSERT_EQ(WritePattern(c.Get(), b * bs, half), errOK) << b;
    if (len > half) {
      ASSERT_EQ(WritePattern(c.Get(), b * bs + half, len - half), errOK) << b;
    }
  }
  c->WriteAllFullBlocks();
  EXPECT_TRUE(ReadsBackExact(c.Get(), size));
  const std::vector<Op> ops = Ops();
  int savedCuts = 0;
  EXPECT_EQ(CheckEveryCut(ops, dir / "files/v", "v", size, bs, &savedCuts), "");
  ASSERT_FALSE(ops.empty());
  // Not vacuous: the index marked blocks, and all of them at the end.
  EXPECT_GE(savedCuts, 1);
  std::string last;
  for (const Op& op : ops) {
    if (op.kind == Op::kSave) last = op.bytes;
  }
  for (int64_t b = 0; b < blocks; ++b) EXPECT_TRUE(BitSet(last, b)) << b;
  if (Async()) {
    EXPECT_GT(Saves("v"), 2);  // saves before the file was complete
  }
}

// Asynchronous saves come past a tenth of the file only once the least
// interval since the cache's last save has passed; completion saves at once
// and a close saves what is left.
TEST_F(AsyncCacheDisk, BitsetSavesWaitForTheIntervalExceptAtCompletionAndClose) {
  const int64_t bs = 32 * KiB;
  CNormalCache::SetSaveIntervalMs(3600 * 1000);
  cSmartPtr<CNormalCache> c = Make("v", 20 * bs, 0);
  ASSERT_EQ(c->BlockSize(), bs);
  ASSERT_EQ(WritePattern(c.Get(), 0, 10 * bs), errOK);  // half the file
  c->WaitWrite(CNormalCache::kWaitAll);
  EXPECT_EQ(Saves("v"), 0) << "a save within the interval";
  c->WriteAllFullBlocks();  // as at close
  EXPECT_EQ(Saves("v"), 1);
  ASSERT_EQ(WritePattern(c.Get(), 10 * bs, 10 * bs), errOK);
  c->WaitWrite(CNormalCache::kWaitAll);
  EXPECT_EQ(Saves("v"), 2) << "the file's completion saves at once";
}

// A writer that stalls: the caller waits for free buffers, which never pass
// ceil(budget / block size), and goes on as soon as a quarter of them is
// free while the rest of its blocks are still queued; when the disk comes
// back the file ends byte-identical.
TEST_F(AsyncCacheDisk, SlowDiskHoldsTheMemoryBoundAndTheCallerGoesOnAlongside) {
  const int64_t size = 96 * 64 * KiB;  // 6 MiB: 64 KiB blocks
  cSmartPtr<CNormalCache> c = Make("v", size, 2 * MiB);
  const int64_t bs = c->BlockSize();
  ASSERT_EQ(bs, 64 * KiB);
  const int bound = static_cast<int>((2 * MiB + bs - 1) / bs);  // 32
  SetPermits(0);
  std::atomic<int64_t> written{0};
  std::atomic<int> peak{0};
  std::atomic<bool> done{false};
  std::thread monitor([&] {
    while (!done.load()) {
      int held = c->BuffersHeld();
      int was = peak.load();
      while (held > was && !peak.compare_exchange_weak(was, held)) {
      }
      std::this_thread::yield();
    }
  });
  std::thread writer([&] {
    for (int64_t off = 0; off < size; off += 16 * KiB) {
      if (WritePattern(c.Get(), off, 16 * KiB) != errOK) return;
      written.store(off + 16 * KiB);
    }
  });
  // The disk takes nothing: the caller stops with every buffer in use.
  ASSERT_TRUE(testsupport::WaitFor([&] { return c->BlocksInMemory() == bound; }));
  ASSERT_TRUE(testsupport::WaitFor([&] { return WritesWaiting() == 1; }));
  usleep(50 * 1000);
  const int64_t stalled = written.load();
  EXPECT_LE(stalled, bound * bs);
  // A quarter of the blocks reach the disk: the caller goes on while the
  // others are still queued.
  SetPermits(bound / 4);
  EXPECT_TRUE(testsupport::WaitFor([&] { return written.load() > stalled; }, 5000))
      << "the caller waited for the whole queue";
  EXPECT_TRUE(
      testsupport::WaitFor([&] { return WritesWaiting() == 1 && c->BlocksInMemory() == bound; }));
  SetPermits(-1);
  writer.join();
  c->WriteAllFullBlocks();
  done = true;
  monitor.join();
  EXPECT_EQ(written.load(), size);
  EXPECT_LE(peak.load(), bound);
  EXPECT_EQ(c->BuffersHeld(), 0);
  EXPECT_EQ(c->DownloadedSize(), size);
  EXPECT_TRUE(ReadsBackExact(c.Get(), size));
}

// The budget's edges with the writer stalled (1 MiB blocks under 2 MiB):
// a full block queued frees its place once written; partly filled blocks
// holding the whole budget refuse at once; a thread that exits while a
// caller waits for room releases it, and the caller writes its blocks itself.
TEST_F(AsyncCacheDisk, BudgetEdgesWhileTheWriterStalls) {
  cSmartPtr<CNormalCache> c = Make("v", 600 * MiB, MiB);
  ASSERT_EQ(c->BlockSize(), MiB);
  SetPermits(0);
  ASSERT_EQ(WritePattern(c.Get(), 0, 4 * KiB), errOK);  // block 0 partly
  ASSERT_EQ(WritePattern(c.Get(), MiB, MiB), errOK);    // block 1 full: queued
  std::atomic<int> third{-1};
  std::thread t([&] { third = WritePattern(c.Get(), 2 * MiB, 4 * KiB); });
  usleep(50 * 1000);
  EXPECT_EQ(third.load(), -1) << "block 2 did not wait for room";
  SetPermits(1);
  t.join();
  EXPECT_EQ(third.load(), errOK);
  EXPECT_TRUE(c->IsBlockFinishWrite(1));
  EXPECT_EQ(WritePattern(c.Get(), 3 * MiB, 4 * KiB), errCacheBlockAllocFail);  // 0 and 2 partly

  // Fill blocks 0 and 2 while the disk is stalled, then stop the thread
  // while a write into block 3 waits.
  SetPermits(0);
  ASSERT_EQ(WritePattern(c.Get(), 4 * KiB, MiB - 4 * KiB), errOK);
  ASSERT_TRUE(testsupport::WaitFor([] { return WritesWaiting() == 1; }));
  ASSERT_EQ(WritePattern(c.Get(), 2 * MiB + 4 * KiB, MiB - 4 * KiB), errOK);
  std::atomic<int> fourth{-1};
  std::thread u([&] { fourth = WritePattern(c.Get(), 3 * MiB, MiB); });
  usleep(50 * 1000);
  EXPECT_EQ(fourth.load(), -1);
  std::thread exiter([&] { thread->Exit(); });
  usleep(50 * 1000);
  SetPermits(-1);  // the write under way ends; the queued one is dropped
  exiter.join();
  ASSERT_TRUE(testsupport::WaitFor([&] { return fourth.load() != -1; }, 5000));
  u.join();
  EXPECT_EQ(fourth.load(), errOK);
  c->WriteAllFullBlocks();
  for (int b = 0; b < 4; ++b) EXPECT_TRUE(c->IsBlockFinishWrite(b)) << b;
  std::string buf(static_cast<size_t>(4 * MiB), '\0');
  int count = static_cast<int>(4 * MiB);
  ASSERT_EQ(c->Read(0, count, &buf[0], count), errOK);
  EXPECT_EQ(count, 4 * MiB);
  EXPECT_TRUE(buf == Pattern(0, 4 * MiB));
}

// Readers on another thread while the write thread finishes blocks and
// buffers go round under a small budget: what the bitset marks only grows,
// and every block it marks reads back exact.
TEST_P(CacheDisk, ReadersWhileTheWriterFinishesBlocks) {
  const int64_t size = 64 * 64 * KiB;
  cSmartPtr<CNormalCache> c = Make("v", size, 0);
  const int64_t bs = c->BlockSize();
  ASSERT_EQ(bs, 64 * KiB);
  const int blocks = static_cast<int>(size / bs);
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::string problem;
  std::thread reader([&] {
    std::vector<bool> seen(static_cast<size_t>(blocks), false);
    std::string buf(static_cast<size_t>(bs), '\0');
    while (!done.load() && problem.empty()) {
      std::string bits(static_cast<size_t>(blocks / 8), '\0');
      int len = 0;
      if (c->GetDataBitSet(&bits[0], static_cast<int>(bits.size()), len) != errOK) {
        problem = "bitset query failed";
        break;
      }
      for (int b = 0; b < blocks && problem.empty(); ++b) {
        if (!BitSet(bits, b)) {
          if (seen[size_t(b)]) problem = "block " + std::to_string(b) + " went missing";
          continue;
        }
        seen[size_t(b)] = true;
        int count = static_cast<int>(bs);
        if (c->Read(b * bs, count, &buf[0], count) != errOK || count != bs ||
            buf != Pattern(b * bs, bs))
          problem = "block " + std::to_string(b) + " reads wrong";
      }
      rounds.fetch_add(1);
    }
  });
  for (int k = 0; k < blocks; ++k) {
    const int64_t b = (k * 7) % blocks;
    ASSERT_EQ(WritePattern(c.Get(), b * bs, bs / 2), errOK);
    ASSERT_EQ(WritePattern(c.Get(), b * bs + bs / 2, bs / 2), errOK);
  }
  c->WriteAllFullBlocks();
  ASSERT_TRUE(testsupport::WaitFor([&] { return rounds.load() > 2; }));
  done = true;
  reader.join();
  EXPECT_EQ(problem, "");
  EXPECT_EQ(c->DownloadedSize(), size);
}

INSTANTIATE_TEST_SUITE_P(Modes, CacheDisk, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Async" : "Sync";
                         });

}  // namespace
}  // namespace NXMediaCacheSystem
