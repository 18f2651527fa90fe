#include "media_cache_system/CWriteFileThread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_cache_system/CNormalCache.h"
#include "media_cache_system/CacheTestUtil.h"
#include "media_cache_system/MCSError.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace NXMediaCacheSystem {
namespace {

using publiclib::cSmartPtr;

// Records each write the thread starts; the first one waits for the gate.
std::mutex g_lock;
std::vector<std::string> g_order;
std::atomic<bool> g_gateOpen{false};
std::atomic<bool> g_busy{false};

void Observe(const std::string& id, int index) {
  {
    std::lock_guard<std::mutex> l(g_lock);
    g_order.push_back(id + std::to_string(index));
  }
  g_busy = true;
  while (!g_gateOpen) usleep(1000);
}

std::vector<std::string> Order() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_order;
}

class WriteThread : public ::testing::Test {
 protected:
  void SetUp() override {
    g_order.clear();
    g_gateOpen = false;
    g_busy = false;
    CWriteFileThread::SetWriteObserver(&Observe);
    db = new CCacheDB();
    ASSERT_EQ(db->Init(dir / "mcs.db"), errOK);
    thread = new CWriteFileThread();
    ASSERT_TRUE(thread->Init());
    x = Open("x");
    y = Open("y");
  }
  void TearDown() override {
    g_gateOpen = true;
    thread->Exit();
    CWriteFileThread::SetWriteObserver(nullptr);
  }
  cSmartPtr<CNormalCache> Open(const std::string& id) {
    cSmartPtr<CNormalCache> c = new CNormalCache(db.Get(), thread.Get());
    CacheConfig cfg;
    cfg.cacheId = id;
    cfg.targetPath = dir / id;
    cfg.fileSize = 10 * 32 * 1024;
    cfg.useAsynWriteFile = true;
    EXPECT_EQ(c->Init(cfg), errOK);
    return c;
  }
  // Posts a block that is in no cache's map: the thread records it and
  // writes nothing.
  void Post(CNormalCache* cache, int index) {
    cSmartPtr<CBlockData> block = new CBlockData(index, 1024, 1024);
    ASSERT_TRUE(thread->PostWrite(cache, block.Get()));
  }
  // Makes the thread busy with a first write held at the gate.
  void Busy() {
    Post(y.Get(), 0);
    ASSERT_TRUE(testsupport::WaitFor([] { return g_busy.load(); }));
  }
  // Runs fn on its own thread, gives it time to queue its request, then
  // opens the gate and waits for fn.
  template <class Fn>
  void WhileBusy(Fn fn) {
    std::atomic<bool> started{false};
    std::thread t([&] {
      started = true;
      fn();
    });
    ASSERT_TRUE(testsupport::WaitFor([&] { return started.load(); }));
    usleep(100000);
    g_gateOpen = true;
    t.join();
  }

  testsupport::TempDir dir;
  cSmartPtr<CCacheDB> db;
  cSmartPtr<CWriteFileThread> thread;
  cSmartPtr<CNormalCache> x, y;
};

TEST_F(WriteThread, WaitIsServedFirstAndWritesNewestFirst) {
  Busy();
  Post(x.Get(), 1);  // A
  Post(x.Get(), 2);  // B
  Post(x.Get(), 3);  // C
  Post(y.Get(), 9);  // another cache, newer than C
  WhileBusy([&] { EXPECT_EQ(thread->WaitWrite("x", 10000), errOK); });
  // The wait ran before y9 although y9 was queued later than A, B, C.
  ASSERT_TRUE(testsupport::WaitFor([] { return Order().size() == 5; }));
  EXPECT_EQ(Order(), (std::vector<std::string>{"y0", "x3", "x2", "x1", "y9"}));
}

TEST_F(WriteThread, ZeroBudgetPerformsOneAndDropsTheRest) {
  Busy();
  Post(x.Get(), 1);
  Post(x.Get(), 2);
  Post(x.Get(), 3);
  WhileBusy([&] { EXPECT_EQ(thread->WaitWrite("x", 0), errOK); });
  EXPECT_EQ(Order(), (std::vector<std::string>{"y0", "x3"}));
  // The dropped ones never run.
  EXPECT_EQ(thread->WaitWrite("x", 1000), errOK);
  EXPECT_EQ(Order().size(), 2u);
}

TEST_F(WriteThread, CancelDropsOnlyItsOwnCache) {
  Busy();
  Post(x.Get(), 1);
  Post(y.Get(), 5);
  Post(x.Get(), 2);
  WhileBusy([&] { EXPECT_EQ(thread->CancelWrite("x"), errOK); });
  ASSERT_TRUE(testsupport::WaitFor([] { return Order().size() == 2; }));
  EXPECT_EQ(thread->WaitWrite("y", 1000), errOK);
  EXPECT_EQ(Order(), (std::vector<std::string>{"y0", "y5"}));
}

TEST_F(WriteThread, NullIdsAndExit) {
  EXPECT_EQ(thread->WaitWrite(nullptr, 10), errParamInvalid);
  EXPECT_EQ(thread->CancelWrite(nullptr), errParamInvalid);
  // A waiter queued behind a busy thread is released by Exit.
  Busy();
  std::thread waiter([&] { EXPECT_EQ(thread->WaitWrite("x", 1000), errOK); });
  std::thread exiter([&] {
    usleep(100000);
    thread->Exit();
  });
  usleep(200000);
  g_gateOpen = true;
  waiter.join();
  exiter.join();
  cSmartPtr<CBlockData> block = new CBlockData(0, 1024, 1024);
  EXPECT_FALSE(thread->PostWrite(x.Get(), block.Get()));
  EXPECT_EQ(thread->WaitWrite("x", 10), errOK);
  EXPECT_EQ(thread->CancelWrite("x"), errOK);
  EXPECT_EQ(Order().size(), 1u);
}

TEST_F(WriteThread, AWriteIntoAPendingBlockWaitsForIt) {
  Busy();
  ASSERT_EQ(mcstest::WritePattern(x.Get(), 0, 32 * 1024), errOK);  // posted, held behind y0
  std::atomic<bool> done{false};
  const std::string second(32 * 1024, 'Z');
  std::thread rewrite([&] {
    int count = 32 * 1024;
    EXPECT_EQ(x->Write(0, count, second.data(), count), errOK);
    done = true;
  });
  usleep(100000);
  EXPECT_FALSE(done.load());  // waits while the first copy is queued
  g_gateOpen = true;
  rewrite.join();
  x->WriteAllFullBlocks();
  std::string buf(32 * 1024, '\0');
  int count = 32 * 1024;
  ASSERT_EQ(x->Read(0, count, &buf[0], count), errOK);
  EXPECT_EQ(count, 32 * 1024);
  EXPECT_TRUE(buf == second);
}

TEST_F(WriteThread, ABlockTheThreadRefusesIsWrittenByTheCaller) {
  g_gateOpen = true;
  thread->Exit();
  ASSERT_EQ(mcstest::WritePattern(x.Get(), 32 * 1024, 32 * 1024), errOK);
  EXPECT_TRUE(x->IsBlockFinishWrite(1));
  EXPECT_EQ(x->BlocksInMemory(), 0);
  std::string buf(32 * 1024, '\0');
  int count = 32 * 1024;
  ASSERT_EQ(x->Read(32 * 1024, count, &buf[0], count), errOK);
  EXPECT_TRUE(buf == mcstest::Pattern(32 * 1024, 32 * 1024));
}

}  // namespace
}  // namespace NXMediaCacheSystem
