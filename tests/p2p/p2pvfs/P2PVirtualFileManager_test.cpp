#include "p2p/p2pvfs/P2PVirtualFileManager.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeP2PCache.h"
#include "GlobalInfo.h"
#include "p2p/p2pvfs/P2PCacheManager.h"
#include "p2p/p2pvfs/P2PUtilHelper.h"
#include "p2p/p2pvfs/P2PVirtualFile.h"
#include "publiclib/Singleton.h"
#include "publiclib/TimerThread.h"
#include "support/OwnProcess.h"
#include "support/WaitFor.h"

// These cases need a process of their own: they rely on process-wide state
// (singletons, global figures) that other cases change.
VIDHUB_OWN_PROCESS("Manager.MemoryFarOverTheBudgetReleasesTenFiles");
VIDHUB_OWN_PROCESS("Manager.MemoryTrimFreesSavedBlocksOfTheLeastRecentlyUsed");
VIDHUB_OWN_PROCESS("Manager.StatisticsListTheMostRecentFirst");
VIDHUB_OWN_PROCESS("Manager.MemoryTrimFreesASingleBlockOver");
VIDHUB_OWN_PROCESS("Manager.BlocksTheTimerFreesLeaveTheProcess");

namespace {

using p2ptest::FakeCache;

const int64_t kMiB = 1 << 20;

P2PVirtualFileConfig Config(const std::string& key, int64_t size = 100 * 1024) {
  P2PVirtualFileConfig c;
  c.key = key;
  c.fileSize = size;
  c.blockMode = 1;
  return c;
}

std::string Key(int i) { return "f" + std::to_string(i); }

class Manager : public ::testing::Test {
 protected:
  void SetUp() override { P2PCacheManager::setResourceReporter(nullptr); }
  // Creates a file and gives its reference back.
  P2PVirtualFile* Add(const std::string& key, int64_t size = 100 * 1024,
                      iP2PCache* cache = nullptr) {
    P2PVirtualFileConfig c = Config(key, size);
    c.p2pCache = cache;
    P2PVirtualFile* f = nullptr;
    EXPECT_EQ(0, m.getP2PVirtualFile(c, f, true)) << key;
    if (f != nullptr) f->decRefCounter();
    return f;
  }
  // Fills a whole file with HTTP data.
  void Fill(P2PVirtualFile* f, int64_t size) {
    std::vector<char> data(size_t(256 * 1024), 'z');
    int dup = 0;
    for (int64_t at = 0; at < size; at += int64_t(data.size())) {
      int len = int(std::min<int64_t>(int64_t(data.size()), size - at));
      f->writeData(1, at, data.data(), len, dup);
    }
  }
  P2PVirtualFileManager m;
};

TEST_F(Manager, LookupsAndTheirReferences) {
  P2PVirtualFile* out = nullptr;
  P2PVirtualFileConfig c = Config("a");
  EXPECT_EQ(1, m.getP2PVirtualFile(c, out, false));
  EXPECT_EQ(nullptr, out);
  ASSERT_EQ(0, m.getP2PVirtualFile(c, out, true));
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(1, out->getRefCounter());
  // out already set: nothing is done.
  P2PVirtualFile* a = out;
  EXPECT_EQ(2, m.getP2PVirtualFile(c, out, true));
  EXPECT_EQ(1, a->getRefCounter());
  EXPECT_EQ(1, m.releaseP2PVirtualFile("a"));  // referenced
  // By TPT id alone: nothing yet, then found once the id is known.
  P2PVirtualFileConfig byId;
  byId.tptFileId = 77;
  P2PVirtualFile* found = nullptr;
  EXPECT_EQ(0, m.getP2PVirtualFile(byId, found, false));
  EXPECT_EQ(nullptr, found);
  std::string blob(35, '\0');
  blob[5] = 77, blob[9] = 1, blob[13] = 64, blob[15] = 1;
  EXPECT_EQ(1, m.setFileTPTInfo(byId, reinterpret_cast<const unsigned char*>(blob.data()), 35));
  EXPECT_EQ(0, m.setFileTPTInfo(c, reinterpret_cast<const unsigned char*>(blob.data()), 35));
  EXPECT_EQ(0, m.getP2PVirtualFile(byId, found, false));
  EXPECT_EQ(a, found);
  EXPECT_EQ(2, a->getRefCounter());
  found->decRefCounter();
  a->decRefCounter();
  EXPECT_EQ(0, m.releaseP2PVirtualFile("a"));
  EXPECT_EQ(1, m.releaseP2PVirtualFile("a"));
  EXPECT_EQ(0u, m.getFileCount());
  // A failed init leaves nothing behind.
  P2PVirtualFileConfig bad = Config("bad", 0);
  EXPECT_EQ(1, m.getP2PVirtualFile(bad, out = nullptr, true));
  EXPECT_FALSE(m.isExistP2PVirtualFile("bad"));
}

std::vector<std::string> g_reported;
void RecordReport(const std::vector<std::string>& ids, bool full, bool deleted) {
  if (!full && !deleted) g_reported.insert(g_reported.end(), ids.begin(), ids.end());
}

// A download that finished before its TPT data came reports itself when
// the data comes; an unfinished file, and a file that already had its id,
// do not (the finished download reports them itself).
TEST_F(Manager, TptDataAfterTheDownloadFinishedReportsTheFile) {
  g_reported.clear();
  P2PCacheManager::setResourceReporter(&RecordReport);
  const int64_t size = 100 * 1024;
  Fill(Add("done", size), size);
  int dup = 0;
  Add("half", size)->writeData(1, 0, std::string(1024, 'h').data(), 1024, dup);
  auto Blob = [](uint8_t id) {
    std::string blob(35, '\0');
    blob[5] = char(id), blob[9] = 1, blob[13] = 64, blob[15] = 1;
    return blob;
  };
  for (const auto& c :
       {std::make_pair("done", 81), std::make_pair("half", 82), std::make_pair("done", 83)}) {
    P2PVirtualFileConfig config = Config(c.first);
    const std::string blob = Blob(uint8_t(c.second));
    EXPECT_EQ(0, m.setFileTPTInfo(config, reinterpret_cast<const unsigned char*>(blob.data()),
                                  int(blob.size())));
  }
  EXPECT_EQ(std::vector<std::string>{"81"}, g_reported);
  P2PCacheManager::setResourceReporter(nullptr);
}

TEST_F(Manager, AnExistingKeyLeavesTheNewCopyWithTheCaller) {
  bool firstGone = false, secondGone = false;
  Add("k", 100 * 1024, new FakeCache(100 * 1024, &firstGone));
  FakeCache* second = new FakeCache(100 * 1024, &secondGone);
  P2PVirtualFileConfig c = Config("k");
  c.p2pCache = second;
  P2PVirtualFile* f = nullptr;
  ASSERT_EQ(0, m.getP2PVirtualFile(c, f, true));
  EXPECT_EQ(second, c.p2pCache);  // not taken: still the caller's
  EXPECT_TRUE(f->hasDiskCache());
  f->decRefCounter();
  delete c.p2pCache;
  EXPECT_EQ(0, m.releaseP2PVirtualFile("k"));
  EXPECT_TRUE(firstGone);
  EXPECT_TRUE(secondGone);
}

TEST_F(Manager, CreationTrimsTheLeastRecentlyUsedOverTheLimit) {
  P2PVirtualFile* held = nullptr;
  for (int i = 0; i < 120; ++i) {
    if (i != 5) {
      Add(Key(i));
      continue;
    }
    P2PVirtualFileConfig c5 = Config(Key(5));
    ASSERT_EQ(0, m.getP2PVirtualFile(c5, held, true));  // f5 keeps its reference
  }
  Add(Key(120));  // 120 held: nothing released
  EXPECT_EQ(121u, m.getFileCount());
  P2PVirtualFile* touched = nullptr;
  P2PVirtualFileConfig c3 = Config(Key(3));
  ASSERT_EQ(0, m.getP2PVirtualFile(c3, touched, false));  // f3 becomes the most recent
  touched->decRefCounter();
  Add("new");
  // The 21 least recently used were f0-f2, f4-f21; f5 is referenced.
  EXPECT_EQ(102u, m.getFileCount());
  for (int i = 0; i <= 21; ++i) EXPECT_EQ(i == 3 || i == 5, m.isExistP2PVirtualFile(Key(i))) << i;
  EXPECT_TRUE(m.isExistP2PVirtualFile(Key(22)));
  EXPECT_TRUE(m.isExistP2PVirtualFile("new"));
  // The timer trims the two oldest to the limit; the referenced f5 is one.
  m.tryReleaseP2PVirtualFile(true);
  EXPECT_EQ(101u, m.getFileCount());
  EXPECT_TRUE(m.isExistP2PVirtualFile(Key(5)));
  EXPECT_FALSE(m.isExistP2PVirtualFile(Key(22)));
  held->decRefCounter();
}

TEST_F(Manager, MemoryFarOverTheBudgetReleasesTenFiles) {
  for (int i = 0; i < 94; ++i) Add(Key(i));
  const int64_t big = 25 * kMiB;
  P2PVirtualFile* f = Add("big", big);
  Fill(f, big);
  m.setMaxMemorySize(0);
  EXPECT_EQ(big, P2PVirtualFile::getTotalMemorySize());
  m.tryReleaseP2PVirtualFile(false);  // creation: 95 files, 25 MiB over
  EXPECT_EQ(85u, m.getFileCount());
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(m.isExistP2PVirtualFile(Key(i)));
  EXPECT_TRUE(m.isExistP2PVirtualFile(Key(10)));
  m.setMaxMemorySize(big - 20 * kMiB);  // exactly 20 MiB over: tolerated
  m.tryReleaseP2PVirtualFile(true);
  EXPECT_EQ(85u, m.getFileCount());
}

// "n = 10 when memOver > 20 MiB and excess <= 9; otherwise n = excess":
// the file-count trim on both sides of an excess of 9, with memory far over
// the budget and within it.
TEST_F(Manager, FileCountTrimTakesTenOrTheExcess) {
  const struct {
    int files;  // the big file included
    bool memoryOver;
    size_t left;
  } cases[] = {{109, true, 99}, {110, true, 100}, {111, true, 100}, {109, false, 100}};
  const int64_t big = 25 * kMiB;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.files << (c.memoryOver ? " files, memory over" : ""));
    for (int i = 0; i < c.files - 1; ++i) Add(Key(i));
    Fill(Add("big", big), big);  // the most recent: never among the first ten
    m.setMaxMemorySize(c.memoryOver ? 0 : big);
    m.tryReleaseP2PVirtualFile(true);
    EXPECT_EQ(m.getFileCount(), c.left);
    EXPECT_TRUE(m.isExistP2PVirtualFile("big"));
    m.ReleaseAllP2PVirtualFile();
  }
}

// The memory trim goes on while anything is over the budget: one block over
// is trimmed too (the release walk frees a block more once it has freed
// exactly what was asked).
TEST_F(Manager, MemoryTrimFreesASingleBlockOver) {
  const int64_t size = 3 * kMiB;
  P2PVirtualFile* f = Add("one", size, new FakeCache(size));
  Fill(f, size);
  m.setMaxMemorySize(size);
  m.tryReleaseMemory();  // at the budget: nothing
  EXPECT_EQ(P2PVirtualFile::getTotalMemorySize(), size);
  m.setMaxMemorySize(size - 64 * 1024);
  m.tryReleaseMemory();
  EXPECT_EQ(P2PVirtualFile::getTotalMemorySize(), size - 2 * 64 * 1024);
  m.ReleaseAllP2PVirtualFile();
}

TEST_F(Manager, MemoryTrimFreesSavedBlocksOfTheLeastRecentlyUsed) {
  const int64_t size = 3 * kMiB;
  int num = 0, blockSize = 0, last = 0;
  ASSERT_EQ(0, P2PUtilHelper::CalcP2PBlockInfo(size, 1, num, blockSize, last));
  ASSERT_EQ(64 * 1024, blockSize);
  std::vector<P2PVirtualFile*> files;
  for (int i = 0; i < 6; ++i) {
    files.push_back(Add(Key(i), size, new FakeCache(size)));
    Fill(files.back(), size);
  }
  EXPECT_EQ(18 * kMiB, P2PVirtualFile::getTotalMemorySize());
  m.tryReleaseMemory();  // default budget: 10 MiB
  const int64_t total = P2PVirtualFile::getTotalMemorySize();
  EXPECT_LE(total, 10 * kMiB);
  EXPECT_GE(total, 10 * kMiB - blockSize);
  EXPECT_EQ(0, files[0]->getCacheSize());
  EXPECT_EQ(0, files[1]->getCacheSize());
  for (int i = 3; i < 6; ++i) EXPECT_EQ(size, files[i]->getCacheSize());
  EXPECT_EQ(6u, m.getFileCount());
  // Files with 2 MiB in memory and a TPT id are announced.
  std::string blob(35, '\0');
  blob[9] = 1, blob[13] = 64, blob[15] = 1;
  for (int i : {0, 4, 5}) {
    blob[5] = char(50 + i);
    files[size_t(i)]->setFileTPTInfo(reinterpret_cast<const unsigned char*>(blob.data()), 35,
                                     false);
  }
  std::vector<uint64_t> ids;
  m.getTPTFileIDList(10, ids);
  EXPECT_EQ((std::vector<uint64_t>{54, 55}), ids);
  ids.clear();
  m.getTPTFileIDList(1, ids);
  EXPECT_EQ(std::vector<uint64_t>{54}, ids);
}

// Resident memory of the process, in KiB.
long ResidentKiB() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "re");
  if (f == nullptr) return -1;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  fclose(f);
  return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The budget bounds the memory of the process, not only the figure: blocks
// the timer's trim frees leave the process, also where smaller allocations
// that live on sit between them (the allocator would otherwise keep their
// pages).
TEST_F(Manager, BlocksTheTimerFreesLeaveTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory on purpose";
#endif
  const int64_t size = 16 * kMiB;  // 64 KiB blocks
  m.setMaxMemorySize(2 * size);
  P2PVirtualFile* f = Add("big", size, new FakeCache(size));
  std::vector<char> block(size_t(64 * 1024), 'b');
  std::vector<std::unique_ptr<char[]>> pins;
  int dup = 0;
  for (int64_t at = 0; at < size; at += int64_t(block.size())) {
    f->writeData(1, at, block.data(), int(block.size()), dup);
    pins.emplace_back(new char[512]);
    pins.back()[0] = 1;
  }
  m.OnTimer(0, 1);
  ASSERT_EQ(size, P2PVirtualFile::getTotalMemorySize());
  const long before = ResidentKiB();
  ASSERT_GT(before, 0);
  m.setMaxMemorySize(0);
  m.OnTimer(0, 2);
  EXPECT_EQ(0, P2PVirtualFile::getTotalMemorySize());
  EXPECT_LT(ResidentKiB(), before - 12 * 1024) << "before " << before << " KiB";
}

TEST_F(Manager, TheArmedTimerTrimsTheFileCountAtItsFirstFiring) {
  publiclib::TimerThread* timers = publiclib::Singleton<publiclib::TimerThread>::GetInstance();
  ASSERT_NE(nullptr, timers);
  ASSERT_TRUE(timers->StartThread());
  for (int i = 0; i < 105; ++i) Add(Key(i));
  EXPECT_EQ(0, m.Init());
  EXPECT_TRUE(testsupport::WaitFor([this] { return m.getFileCount() == 100; }, 3000));
  EXPECT_FALSE(m.isExistP2PVirtualFile(Key(4)));
  EXPECT_TRUE(m.isExistP2PVirtualFile(Key(5)));
  EXPECT_EQ(0, m.DeInit());
  EXPECT_EQ(0u, m.getFileCount());
  timers->StopThread();
}

TEST_F(Manager, UploadForbiddenEmptiesTheManager) {
  Add("a");
  Add("b");
  P2PVirtualFile* held = nullptr;
  P2PVirtualFileConfig c = Config("b");
  ASSERT_EQ(0, m.getP2PVirtualFile(c, held, false));
  GlobalInfo::UploadForbid = true;
  m.OnTimer(0, 1);
  GlobalInfo::UploadForbid = false;
  EXPECT_FALSE(m.isExistP2PVirtualFile("a"));
  EXPECT_TRUE(m.isExistP2PVirtualFile("b"));
  held->decRefCounter();
  m.OnTimer(0, 2);
  EXPECT_TRUE(m.isExistP2PVirtualFile("b"));
  m.DeInit();
  EXPECT_EQ(0u, m.getFileCount());
}

TEST_F(Manager, StatisticsListTheMostRecentFirst) {
  Add("older");
  Add("newer");
  std::string text = "head\n";
  m.getStatInfo2(text);
  EXPECT_EQ(0u, text.find("head\n==> StatInfo 2 files 0.0MB memory\r\n")) << text;
  size_t newer = text.find("newer"), older = text.find("older");
  ASSERT_NE(std::string::npos, newer);
  ASSERT_NE(std::string::npos, older);
  EXPECT_LT(newer, older);
  std::string old;
  m.getStatInfo(old);
  EXPECT_NE(std::string::npos, old.find("文件ID:older\n"));
}

// Lookups from several threads while the trims run: every reference comes
// back and the file can be released afterwards.
TEST_F(Manager, ReferenceCountsStayBalancedUnderConcurrency) {
  P2PVirtualFile* f = Add("shared", 3 * kMiB);
  std::string blob(35, '\0');
  blob[5] = 9, blob[9] = 1, blob[13] = 64, blob[15] = 1;
  f->setFileTPTInfo(reinterpret_cast<const unsigned char*>(blob.data()), 35, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 300; ++i) {
        P2PVirtualFileConfig c;
        if ((i + t) % 2 == 0)
          c.key = "shared";
        else
          c.tptFileId = 9;
        P2PVirtualFile* out = nullptr;
        if (m.getP2PVirtualFile(c, out, false) == 0 && out != nullptr) {
          char bitmap[8];
          int n = 0;
          out->getBlockBitmapForP2PUpload(0, 8, bitmap, 8, n, true);
          out->decRefCounter();
        }
        if (t == 0) m.tryReleaseMemory();
        if (t == 1) m.releaseP2PVirtualFile("shared");  // refused while referenced
      }
    });
  }
  for (std::thread& th : threads) th.join();
  if (m.isExistP2PVirtualFile("shared")) {
    EXPECT_EQ(0, f->getRefCounter());
    EXPECT_EQ(0, m.releaseP2PVirtualFile("shared"));
  }
  EXPECT_EQ(0u, m.getFileCount());
}

}  // namespace
