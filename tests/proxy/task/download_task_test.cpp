// The download engine against the fake CDN with a temporary disk cache and a
// recording peer-server reporter: whole files, broken connections, resume
// after a kill, the error rules, the silence time-out, range ends and the
// entry point's shortcuts and failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "GlobalInfo.h"
#include "log/LogService.h"
#include "network/http/NetworkLayer.h"
#include "network/http/http.h"
#include "p2p/p2pvfs/P2PBlockAdapter.h"
#include "p2p/p2pvfs/P2PCacheManager.h"
#include "p2p/p2pvfs/P2PDiskWriter.h"
#include "p2p/p2pvfs/P2PTPTManager.h"
#include "p2p/p2pvfs/P2PUtilHelper.h"
#include "p2p/p2pvfs/P2PVirtualFile.h"
#include "p2p/p2pvfs/P2PVirtualFileManager.h"
#include "p2p/p2pvfs/iP2PCache.h"
#include "proxy/api/downloader.h"
#include "proxy/task/ProjectManager.h"
#include "proxy/task/SimpleTask.h"
#include "proxy/task/iTaskCallback.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/Dns.h"
#include "storage/DataFile.h"
#include "storage/DiskOps.h"
#include "support/FakeCdn.h"
#include "support/FileBytes.h"
#include "support/LoopbackHttpServer.h"
#include "support/OwnProcess.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

// These cases need a process of their own: they rely on process-wide state
// (singletons, global figures) that other cases change.
VIDHUB_OWN_PROCESS("DownloadTask.KilledDownloadResumesAtTheFirstMissingBlock");
VIDHUB_OWN_PROCESS("DownloadTask.StalledDiskHoldsTheDownloadWithinTheQueueBound");

extern char** environ;

using downloader::ProjectManager;
using testsupport::FakeCdn;
using testsupport::WaitFor;

namespace {

struct Listener : iTaskCallback {
  std::mutex m;
  int sizes = 0, finishes = 0, errors = 0;
  int64_t lastSize = 0;
  void OnTaskCallbackFileSize(const TaskCallbackArg& a) override {
    std::lock_guard<std::mutex> g(m);
    ++sizes;
    lastSize = a.fileSize;
  }
  void OnTaskCallbackProgress(const TaskCallbackArg&) override {}
  void OnTaskCallbackFinish(const TaskCallbackArg&) override {
    std::lock_guard<std::mutex> g(m);
    ++finishes;
  }
  void OnTaskCallbackError(const TaskCallbackArg&) override {
    std::lock_guard<std::mutex> g(m);
    ++errors;
  }
  int Finishes() {
    std::lock_guard<std::mutex> g(m);
    return finishes;
  }
  int Errors() {
    std::lock_guard<std::mutex> g(m);
    return errors;
  }
};

std::mutex gReportMutex;
std::vector<std::string> gReported;
void RecordReport(const std::vector<std::string>& ids, bool, bool deleted) {
  if (deleted) return;
  std::lock_guard<std::mutex> g(gReportMutex);
  gReported.insert(gReported.end(), ids.begin(), ids.end());
}
void ClearReported() {
  std::lock_guard<std::mutex> g(gReportMutex);
  gReported.clear();
}
std::vector<std::string> Reported() {
  std::lock_guard<std::mutex> g(gReportMutex);
  return gReported;
}

// The TPT service answering at once with a record of id 777.
void AnswerTPT(const std::string& key) {
  unsigned char blob[35] = {0};
  blob[5] = 0x09, blob[6] = 0x03;  // id 777
  blob[9] = 1;                     // one block
  blob[13] = 1;                    // of 1 KiB
  blob[15] = 1;                    // last block 1 byte
  P2PVirtualFileConfig config;
  config.key = key;
  publiclib::Singleton<P2PVirtualFileManager>::GetInstance()->setFileTPTInfo(config, blob,
                                                                             sizeof(blob));
}

time_t gClock = 1000000;
time_t FakeNow() { return gClock; }

int BlockSizeOf(int64_t size) {
  int n = 0, bs = 0, last = 0;
  P2PUtilHelper::CalcP2PBlockInfo(size, 1, n, bs, last);
  return bs;
}

using testsupport::ReadFile;

using testsupport::Exists;

// The start of the Range header of a request, -1 without one.
long long RangeStart(const std::string& request) {
  size_t at = request.find("Range: bytes=");
  return at == std::string::npos ? -1 : atoll(request.c_str() + at + 13);
}

class DownloadTask : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    files = dir.Sub("files");
    GlobalInfo::DataDir = files + "/";
    ASSERT_EQ(P2PCacheManager::Init(files.c_str()), 0);
    P2PCacheManager::setResourceReporter(&RecordReport);
    publiclib::Singleton<P2PTPTManager>::GetInstance()->setTPTRequester(&AnswerTPT);
    ASSERT_TRUE(publiclib::InitNetworkLayer());
    ProjectManager::TickMs = 20;
    SimpleTask::Now = &FakeNow;
    GlobalInfo::MemoryMode = false;
  }
  void TearDown() override {
    StopEngine();
    publiclib::UninitNetworkLayer();
    publiclib::Dns::SetResolver(nullptr);
  }
  // The engine as Init makes it, without the local server.
  void StartEngine(bool thread = true) {
    manager = new ProjectManager();
    if (thread) {
      ASSERT_EQ(manager->Init(), 0);
    }
    downloader::gpProjectMangerInstance.store(manager);
  }
  void StopEngine() {
    if (ProjectManager* m = downloader::gpProjectMangerInstance.exchange(nullptr)) {
      m->DeInit();
      delete m;
    }
  }
  // A task of the manager for key from url (the arg's texts live in the fixture).
  int Create(const std::string& key, int64_t size, const std::string& url, int64_t end = -1,
             int64_t start = 0, iP2PCache* cache = nullptr, bool* released = nullptr) {
    keyText = key;
    urlText = url;
    TaskInitArg arg;
    arg.fileId = keyText.c_str();
    arg.fileSize = size;
    arg.startOffset = start;
    arg.endOffset = end;
    arg.cdnUrls = urlText.c_str();
    arg.p2pCache = cache;
    arg.callback = &listener;
    return manager->createTask(arg, released);
  }
  SimpleTask* Task(int id) { return static_cast<SimpleTask*>(manager->getTask(id)); }
  std::string DataPath(const std::string& key) { return files + "/" + key + ".mp4"; }
  void ExpectComplete(const std::string& key, int64_t size) {
    P2PDiskWriter::Instance().Drain();  // what was handed to the disk is there
    const std::string data = ReadFile(DataPath(key));
    EXPECT_EQ(int64_t(data.size()), size);
    EXPECT_TRUE(data == FakeCdn::Bytes(0, uint64_t(size)));
    EXPECT_FALSE(Exists(DataPath(key) + ".tmp"));
    EXPECT_FALSE(Exists(DataPath(key) + ".cfg"));
  }

  testsupport::TempDir dir;
  std::string files;
  ProjectManager* manager = nullptr;
  Listener listener;
  std::string keyText, urlText;
};

// Init's figures: the URL list keeps its first 16; the bit rate is (size /
// duration) / 1024 KB/s, at least 30, and 60 without a duration; an end
// inside the first block becomes the end of the first 512 KiB.
TEST_F(DownloadTask, InitFiguresAtTheirBounds) {
  const int64_t k3MiB = 3 << 20;  // 64 KiB blocks
  const struct {
    int64_t size;
    int duration, urls;
    int64_t end;
    int bitRate, urlNum;
    int64_t endAfter;
  } cases[] = {
      {100000000, 100, 20, -1, 976, 16, -1}, {100000000, 0, 17, -1, 60, 16, -1},
      {1000000, 100, 16, -1, 30, 16, -1},    {100000, 1, 15, -1, 97, 15, -1},
      {k3MiB, 0, 1, 1, 60, 1, 0x7FFFF},      {k3MiB, 0, 1, 65535, 60, 1, 0x7FFFF},
      {k3MiB, 0, 1, 65536, 60, 1, 65536},    {k3MiB, 0, 1, 0, 60, 1, 0},
  };
  P2PVirtualFileManager* vfm = publiclib::Singleton<P2PVirtualFileManager>::GetInstance();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.duration << " s, " << c.urls
                                    << " URLs, end " << c.end);
    const std::string key = "init" + std::to_string(n++);
    std::string urls;
    for (int i = 0; i < c.urls; ++i) urls += "http://cdn.vidhub.invalid/" + std::to_string(i) + ";";
    P2PVirtualFileConfig config;
    config.key = key;
    config.fileSize = c.size;
    config.blockMode = 1;
    P2PVirtualFile* file = nullptr;
    ASSERT_EQ(vfm->getP2PVirtualFile(config, file, true), 0);
    TaskInitArg arg;
    arg.fileId = key.c_str();
    arg.fileSize = c.size;
    arg.duration = c.duration;
    arg.endOffset = c.end;
    arg.cdnUrls = urls.c_str();
    SimpleTask task;
    ASSERT_EQ(task.Init(1, arg, file), 0);  // the file's reference passes to the task
    EXPECT_EQ(task.getBitRate(), c.bitRate);
    EXPECT_EQ(task.getUrlNum(), c.urlNum);
    EXPECT_EQ(task.getEndOffset(), c.endAfter);
  }
}

// Sizes on and one past a block boundary, with the Range honoured or ignored.
TEST_F(DownloadTask, WholeFileLandsOnDiskOnceAndIsReported) {
  const int64_t base = 3 << 20;
  const int bs = BlockSizeOf(base);
  struct Case {
    int64_t size;
    FakeCdn::Reply reply;
  } cases[] = {{base, FakeCdn::Serve()},
               {base + 1, FakeCdn::Serve()},
               {int64_t(bs) * 40 + 1, FakeCdn::Whole()}};
  StartEngine();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ClearReported();
    Listener l;
    FakeCdn cdn(uint64_t(c.size), {c.reply});
    const std::string key = "video" + std::to_string(n++);
    int id = downloader::dmStartDownload(cdn.Url("/v.mp4").c_str(), key.c_str(), c.size, 0, &l);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(WaitFor([&] { return l.Finishes() > 0; }, 10000));
    usleep(100000);  // a few more ticks: no second Finish
    EXPECT_EQ(l.Finishes(), 1);
    EXPECT_EQ(l.Errors(), 0);
    EXPECT_EQ(l.lastSize, c.size);
    ExpectComplete(key, c.size);
    EXPECT_EQ(Reported(), std::vector<std::string>{"777"});
    EXPECT_EQ(cdn.Connections(), 1);
  }
}

// Each new request ranges from where the data stopped.
TEST_F(DownloadTask, BrokenConnectionsResumeFromTheDownloadOffset) {
  const int64_t size = 2 << 20;
  FakeCdn cdn(uint64_t(size), {FakeCdn::CloseAfter(300001), FakeCdn::CloseAfter(300001),
                               FakeCdn::CloseAfter(300001), FakeCdn::Serve()});
  StartEngine();
  ASSERT_GT(downloader::dmStartDownload(cdn.Url("/v.mp4").c_str(), "broken", size, 0, &listener),
            0);
  ASSERT_TRUE(WaitFor([&] { return listener.Finishes() > 0; }, 10000));
  std::vector<std::string> requests = cdn.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(RangeStart(requests[i]), 300001LL * i);
  ExpectComplete("broken", size);
  EXPECT_EQ(listener.Errors(), 0);
}

// Run only as the child of the test below (a fresh process, started with
// the CDN's URL and the cache directory in its environment): downloads until
// it is killed.
TEST(DownloadTaskChild, DISABLED_DownloadUntilKilled) {
  const char* url = getenv("VIDHUB_TEST_URL");
  const char* filesDir = getenv("VIDHUB_TEST_FILES");
  const char* size = getenv("VIDHUB_TEST_SIZE");
  ASSERT_TRUE(url != nullptr && filesDir != nullptr && size != nullptr);
  GlobalInfo::MemoryMode = false;
  GlobalInfo::DataDir = std::string(filesDir) + "/";
  ASSERT_EQ(P2PCacheManager::Init(filesDir), 0);
  ASSERT_TRUE(publiclib::InitNetworkLayer());
  ProjectManager* m = new ProjectManager();
  ASSERT_EQ(m->Init(), 0);
  downloader::gpProjectMangerInstance.store(m);
  static Listener l;
  ASSERT_GT(downloader::dmStartDownload(url, "resume", atoll(size), 0, &l), 0);
  for (int i = 0; i < 300; ++i) usleep(100000);  // bounded: the parent kills it long before
}

TEST_F(DownloadTask, KilledDownloadResumesAtTheFirstMissingBlock) {
  const int64_t size = 3 << 20;
  const int bs = BlockSizeOf(size);
  FakeCdn cdn(uint64_t(size), {FakeCdn::Stall(uint64_t(size / 2)), FakeCdn::Serve()});
  const std::string url = cdn.Url("/v.mp4");
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  // The child's environment: ours and the three values, made before fork.
  std::vector<std::string> vars = {"VIDHUB_TEST_URL=" + url, "VIDHUB_TEST_FILES=" + files,
                                   "VIDHUB_TEST_SIZE=" + std::to_string(size)};
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (std::string& v : vars) env.push_back(&v[0]);
  env.push_back(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // only async-signal-safe calls until exec
    execle(self, self, "--gtest_also_run_disabled_tests",
           "--gtest_filter=DownloadTaskChild.DISABLED_DownloadUntilKilled", (char*)nullptr,
           env.data());
    _exit(127);
  }
  // Progress reaches the ".cfg" in batches (within about a second).
  int64_t fileSize = 0, downloaded = 0;
  bool half = WaitFor(
      [&] {
        return DataFile::GetProgressSizes(eFileFormat_MP4, "resume", files.c_str(), 1, "resume.mp4",
                                          fileSize, downloaded, nullptr) == 0 &&
               downloaded >= size / 2 - bs;
      },
      10000);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(half) << downloaded;
  ASSERT_TRUE(Exists(DataPath("resume") + ".cfg"));

  StartEngine();
  ASSERT_GT(downloader::dmStartDownload(url.c_str(), "resume", size, 0, &listener), 0);
  ASSERT_TRUE(WaitFor([&] { return listener.Finishes() > 0; }, 10000));
  std::vector<std::string> requests = cdn.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const long long start = RangeStart(requests[1]);
  EXPECT_EQ(start % bs, 0);
  EXPECT_GT(start, 0);
  EXPECT_LE(start, size / 2);
  EXPECT_EQ(start, downloaded);  // every earlier block was on disk
  ExpectComplete("resume", size);
}

// A disk whose data writes stall until it comes back.
std::mutex gDiskMutex;
std::condition_variable gDiskBack;
bool gDiskStalled = false;
ssize_t StallingWrite(int fd, const void* buf, size_t n, off_t off) {
  if (n >= 4096) {  // a block; progress files are smaller
    std::unique_lock<std::mutex> g(gDiskMutex);
    gDiskBack.wait(g, [] { return !gDiskStalled; });
  }
  return ::pwrite(fd, buf, n, off);
}
void SetDiskStalled(bool stalled) {
  {
    std::lock_guard<std::mutex> g(gDiskMutex);
    gDiskStalled = stalled;
  }
  gDiskBack.notify_all();
}

// Installs the stalling disk, stalled, for its life.
struct StalledDisk {
  StalledDisk() {
    static storage::DiskOps stalling = storage::Disk();
    stalling.pwrite = &StallingWrite;
    SetDiskStalled(true);
    storage::SetDiskOps(&stalling);
  }
  ~StalledDisk() {
    SetDiskStalled(false);
    P2PDiskWriter::Instance().Drain();
    storage::SetDiskOps(nullptr);
  }
};

// A disk that stalls: the download waits with its connection held (neither
// silent nor failed, longer than the receive time-out), the blocks waiting
// for the disk stay within the writer's bound, the socket thread goes on
// serving a download held in memory, and once the disk is back the file
// completes byte-identical over the same connection.
TEST_F(DownloadTask, StalledDiskHoldsTheDownloadWithinTheQueueBound) {
  const int64_t size = 24 << 20;  // three times the bound, in 128 KiB blocks
  const int64_t bs = BlockSizeOf(size);
  StalledDisk disk;
  FakeCdn cdn(uint64_t(size), {FakeCdn::Serve()});
  StartEngine();
  Listener first;
  ASSERT_GT(downloader::dmStartDownload(cdn.Url("/v.mp4").c_str(), "stall", size, 0, &first), 0);
  EXPECT_TRUE(WaitFor([] { return P2PDiskWriter::Backlogged() == 1; }, 10000));
  usleep(200 * 1000);
  const int64_t held = P2PVirtualFile::AllHttpDownloadSum.load();
  FakeCdn other(1 << 20, {FakeCdn::Serve()});
  ASSERT_GT(Create("memory", 1 << 20, other.Url("/m.mp4")), 0);
  EXPECT_TRUE(WaitFor([&] { return listener.Finishes() == 1; }, 3000));
  usleep(3500 * 1000);
  EXPECT_EQ(held + (1 << 20), P2PVirtualFile::AllHttpDownloadSum.load());  // not read while held
  // What arrived: the queued blocks, the block being filled and one read.
  EXPECT_LE(P2PDiskWriter::Instance().PeakQueuedBytes(), P2PDiskWriter::kQueueBytes);
  EXPECT_LE(held, P2PDiskWriter::kQueueBytes + bs + (64 << 10));
  EXPECT_EQ(first.Errors(), 0);
  SetDiskStalled(false);
  ASSERT_TRUE(WaitFor([&] { return first.Finishes() > 0; }, 30000));
  ExpectComplete("stall", size);
  EXPECT_EQ(cdn.Connections(), 1);
  EXPECT_EQ(first.Errors(), 0);
}

int Unresolvable(const char*, std::vector<unsigned>&) { return -2; }

// Bad URLs and answers end in one Error after the rules' count of requests.
TEST_F(DownloadTask, ErrorRulesEndInOneError) {
  struct Case {
    const char* name;
    FakeCdn::Reply reply;
    int urls;
    size_t firstRequests, secondRequests;
  } cases[] = {
      {"status, 1 URL", FakeCdn::Status(404), 1, 3, 0},
      {"status, 2 URLs", FakeCdn::Status(404), 2, 3, 2},
      {"size 0",
       FakeCdn::Raw("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/0\r\n"
                    "Content-Length: 1\r\n\r\nx"),
       1, 3, 0},
      {"short body, 1 URL", FakeCdn::CloseAfter(0), 1, 11, 0},
      {"short body, 2 URLs", FakeCdn::CloseAfter(0), 2, 6, 5},
  };
  StartEngine();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l;
    FakeCdn a(100000, {c.reply}), b(100000, {c.reply});
    std::string urls = a.Url("/v.mp4");
    if (c.urls == 2) urls += ";" + b.Url("/v.mp4");
    const std::string key = "bad" + std::to_string(n++);
    ASSERT_GT(downloader::dmStartDownload(urls.c_str(), key.c_str(), 100000, 0, &l), 0);
    ASSERT_TRUE(WaitFor([&] { return l.Errors() > 0; }, 10000));
    usleep(100000);
    EXPECT_EQ(l.Errors(), 1);
    EXPECT_EQ(l.Finishes(), 0);
    EXPECT_EQ(a.Requests().size(), c.firstRequests);
    EXPECT_EQ(b.Requests().size(), c.secondRequests);
  }
  EXPECT_EQ(manager->getTaskCount(), 0u);
}

std::mutex g_logMutex;
std::vector<std::pair<int, std::string>> g_logs;
void CaptureLog(int level, const char* text, const char*, int) {
  std::lock_guard<std::mutex> g(g_logMutex);
  g_logs.emplace_back(level, text);
}
// The level of the first captured record that holds part, -1 without one.
int LevelOf(const std::string& part) {
  std::lock_guard<std::mutex> g(g_logMutex);
  for (const auto& r : g_logs)
    if (r.second.find(part) != std::string::npos) return r.first;
  return -1;
}

// A virtual file that cannot be made, a failed request and its error report
// are logged at level 4.
TEST_F(DownloadTask, FailuresAreLoggedAsErrors) {
  LogService_SetSink(&CaptureLog);
  LogService_SetLogLevel(LOG_TRACE);
  StartEngine();
  Listener l;
  // No block table fits this size.
  EXPECT_LT(downloader::dmStartDownload("http://127.0.0.1:9/v", "huge", INT64_MAX, 0, &l), 0);
  FakeCdn cdn(100000, {FakeCdn::Status(404)});
  ASSERT_GT(downloader::dmStartDownload(cdn.Url("/v.mp4").c_str(), "gone", 100000, 0, &l), 0);
  ASSERT_TRUE(WaitFor([&] { return l.Errors() > 1; }, 10000));
  LogService_SetSink(nullptr);
  EXPECT_EQ(LevelOf("lpVirtualFile init failed"), LOG_ERROR);
  EXPECT_EQ(LevelOf("http return error, errorCode:"), LOG_ERROR);
  EXPECT_EQ(LevelOf("http errorReport:"), LOG_ERROR);
}

// The URLs in the order the requests used them: another error moves on at
// the second in a row, a bad status at once; after the last URL the first
// comes again, until the error count ends the task.
TEST_F(DownloadTask, UrlSwitchOrder) {
  const struct {
    const char* name;
    FakeCdn::Reply reply;
    std::string urls;  // one letter per URL
    std::string order;
  } cases[] = {
      {"short body", FakeCdn::CloseAfter(0), "abc", "aabbccaabbc"},
      {"status, 2 URLs", FakeCdn::Status(404), "ab", "ababa"},
      {"status, 3 URLs", FakeCdn::Status(404), "abc", "abcabca"},
  };
  StartEngine();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l;
    FakeCdn cdn(100000, {c.reply});
    std::string urls;
    for (char u : c.urls) urls += (urls.empty() ? "" : ";") + cdn.Url(std::string("/") + u);
    const std::string key = "order" + std::to_string(n++);
    ASSERT_GT(downloader::dmStartDownload(urls.c_str(), key.c_str(), 100000, 0, &l), 0);
    ASSERT_TRUE(WaitFor([&] { return l.Errors() > 0; }, 10000));
    std::string order;
    for (const std::string& r : cdn.Requests())
      if (r.compare(0, 5, "GET /") == 0 && r.size() > 5) order += r[5];
    EXPECT_EQ(order, c.order);
  }
}

// URLs that never yield a request count as errors too.
TEST_F(DownloadTask, UnusableUrlsEndInError) {
  publiclib::Dns::SetResolver(&Unresolvable);
  StartEngine();
  const char* lists[] = {"http://cdn.vidhub.invalid/v.mp4", "https://127.0.0.1/v.mp4",
                         "ftp://x/v.mp4;http://nopath", ";;"};
  int n = 0;
  for (const char* urls : lists) {
    SCOPED_TRACE(urls);
    Listener l;
    const std::string key = "unusable" + std::to_string(n++);
    ASSERT_GT(downloader::dmStartDownload(urls, key.c_str(), 100000, 0, &l), 0);
    ASSERT_TRUE(WaitFor([&] { return l.Errors() > 0; }, 5000));
    usleep(60000);
    EXPECT_EQ(l.Errors(), 1);
  }
}

TEST_F(DownloadTask, SilenceOf300SecondsFailsTheRequest) {
  FakeCdn cdn(100000, {FakeCdn::Stall(1000), FakeCdn::Serve()});
  StartEngine(false);  // ticks by hand
  int id = Create("silent", 100000, cdn.Url("/v.mp4"));
  ASSERT_GT(id, 0);
  ASSERT_TRUE(WaitFor([&] {
    publiclib::AutoLock lock(ProjectManager::mMutex);
    return Task(id)->getDownloadOffset() == 1000;
  }));
  gClock += 299;
  manager->scheduleHttpTask();
  EXPECT_EQ(cdn.Connections(), 1);
  gClock += 1;
  manager->scheduleHttpTask();  // error 10: closed
  manager->scheduleHttpTask();  // the next request, from 1000
  ASSERT_TRUE(cdn.WaitRequests(2, 3000));
  EXPECT_EQ(RangeStart(cdn.Requests()[1]), 1000);
  ASSERT_TRUE(WaitFor([&] {
    publiclib::AutoLock lock(ProjectManager::mMutex);
    return Task(id)->getDownloadOffset() == 100000;
  }));
  manager->scheduleHttpTask();
  EXPECT_EQ(listener.Finishes(), 1);
  EXPECT_EQ(listener.Errors(), 0);
}

// Callbacks naming another request id change nothing.
TEST_F(DownloadTask, CallbacksOfOtherRequestsAreIgnored) {
  FakeCdn cdn(100000, {FakeCdn::Stall(0)});
  StartEngine(false);
  int id = Create("stale", 100000, cdn.Url("/v.mp4"));
  ASSERT_GT(id, 0);
  void* user = reinterpret_cast<void*>(intptr_t(id));
  publiclib::AutoLock lock(ProjectManager::mMutex);
  const int current = Task(id)->getRequestId();
  ASSERT_GT(current, 0);
  char data[1000] = {0};
  ProjectManager::OnHttpFileSize(user, current + 7, 5);
  ProjectManager::OnHttpDataRecv(user, current + 7, 0, data, sizeof(data));
  for (int i = 0; i < 12; ++i) ProjectManager::OnHttpFailed(user, current - 1, 17);
  ProjectManager::OnHttpComplete(user, current + 7);
  EXPECT_EQ(Task(id)->getDownloadOffset(), 0);
  EXPECT_EQ(Task(id)->getFileSize(), 100000);
  EXPECT_EQ(Task(id)->getRequestId(), current);
  EXPECT_EQ(listener.Errors(), 0);
}

// Only a request that brought more than 5 MiB measures a speed, which the
// stop of an uncapped task hands on as the fastest HTTP speed seen.
TEST_F(DownloadTask, OnlyRequestsOverFiveMiBMeasureTheSpeed) {
  const int64_t size = 16 << 20;
  const std::string data(size_t(0x500001), 'd');
  StartEngine(false);
  int n = 0;
  for (const int64_t bytes : {int64_t(0x500000), int64_t(0x500001)}) {
    SCOPED_TRACE(bytes);
    GlobalInfo::MaxHttpDownloadSpeed = 0;  // no cap for the new task
    FakeCdn cdn(uint64_t(size), {FakeCdn::Stall(0)});
    const int id = Create("speed" + std::to_string(n++), size, cdn.Url("/v.mp4"));
    ASSERT_GT(id, 0);
    {
      publiclib::AutoLock lock(ProjectManager::mMutex);
      void* user = reinterpret_cast<void*>(intptr_t(id));
      const int current = Task(id)->getRequestId();
      ASSERT_GT(current, 0);
      ProjectManager::OnHttpDataRecv(user, current, 0, data.data(), int(bytes));
      usleep(20000);  // a measurable time since the first data
      ProjectManager::OnHttpComplete(user, current);
    }
    manager->stopTask(id);
    EXPECT_EQ(GlobalInfo::MaxHttpDownloadSpeed.load() > 0, bytes > 0x500000);
  }
  GlobalInfo::MaxHttpDownloadSpeed = 0;
}

// An inclusive end on a block end stays; others move to their block's end.
TEST_F(DownloadTask, RangeEndRoundsToTheEndOfItsBlock) {
  const int64_t size = 4 << 20;
  const int64_t bs = BlockSizeOf(size);
  struct Case {
    int64_t end, expected;
  } cases[] = {
      {2 * bs - 1, 2 * bs - 1}, {2 * bs, 3 * bs - 1}, {bs + 5, 2 * bs - 1}, {size + 100, size - 1}};
  StartEngine(false);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    FakeCdn cdn(uint64_t(size), {FakeCdn::Stall(0)});
    int id = Create("range" + std::to_string(n++), size, cdn.Url("/v.mp4"), c.end);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(WaitFor([&] {
      publiclib::AutoLock lock(ProjectManager::mMutex);
      return Task(id)->getEndOffset() == c.expected;
    }));
    manager->stopTask(id);
  }
}

// A size that differs from the placeholder rebuilds the table; data fetched
// past the start is not trusted and the file starts again from 0.
TEST_F(DownloadTask, SizeResetStartsAgainFromZero) {
  const int64_t size = 3 << 20;
  FakeCdn cdn(uint64_t(size), {FakeCdn::Serve()});
  StartEngine();
  ASSERT_GT(Create("resized", 0, cdn.Url("/v.mp4"), -1, 1 << 20), 0);  // placeholder size
  ASSERT_TRUE(WaitFor([&] { return listener.Finishes() > 0; }, 10000));
  std::vector<std::string> requests = cdn.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(RangeStart(requests[0]), 1 << 20);
  EXPECT_EQ(RangeStart(requests[1]), 0);
  P2PVirtualFileConfig config;
  config.key = "resized";
  P2PVirtualFile* file = nullptr;
  P2PVirtualFileManager* vfm = publiclib::Singleton<P2PVirtualFileManager>::GetInstance();
  ASSERT_EQ(vfm->getP2PVirtualFile(config, file, false), 0);
  EXPECT_EQ(file->getFileSize(), size);
  std::string head(1000, '\0');
  int got = 0;
  EXPECT_EQ(file->readData(0, &head[0], 1000, got), 0);
  EXPECT_EQ(head, FakeCdn::Bytes(0, 1000));
  file->decRefCounter();
}

// A body longer than its Content-Length: the bytes past it are not the
// file's. The next request starts where the body ended, and the file on disk
// is byte-exact.
TEST_F(DownloadTask, BytesPastTheContentLengthNeverReachTheFile) {
  const int64_t size = 100000;
  const std::string overlong =
      testsupport::LoopbackHttpServer::Head(
          206, "Content-Range: bytes 0-999/100000\r\nContent-Length: 1000\r\n") +
      FakeCdn::Bytes(0, 1000) + std::string(1000, 'Z');
  FakeCdn cdn(uint64_t(size), {FakeCdn::Raw(overlong), FakeCdn::Serve()});
  StartEngine();
  ASSERT_GT(downloader::dmStartDownload(cdn.Url("/v.mp4").c_str(), "overlong", size, 0, &listener),
            0);
  ASSERT_TRUE(WaitFor([&] { return listener.Finishes() > 0; }, 10000));
  const std::vector<std::string> requests = cdn.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(RangeStart(requests[1]), 1000);
  ExpectComplete("overlong", size);
  EXPECT_EQ(listener.Errors(), 0);
}

// Data that reached the end past a missing block does not finish the file:
// the task fetches again from the hole.
TEST_F(DownloadTask, MissingBlockIsFetchedBeforeFinish) {
  const int64_t size = 1 << 20;
  const int64_t bs = BlockSizeOf(size);
  FakeCdn cdn(uint64_t(size), {FakeCdn::Stall(0), FakeCdn::Serve()});
  StartEngine(false);
  iP2PCache* cache = P2PCacheManager::createP2PCache(size, "holes", 0);
  ASSERT_NE(cache, nullptr);
  bool released = false;
  int id = Create("holes", size, cdn.Url("/v.mp4"), -1, 0, cache, &released);
  ASSERT_GT(id, 0);
  EXPECT_TRUE(released);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(listener.m);
    return listener.sizes == 1;
  }));
  {
    publiclib::AutoLock lock(ProjectManager::mMutex);
    void* user = reinterpret_cast<void*>(intptr_t(id));
    const int current = Task(id)->getRequestId();
    const std::string head = FakeCdn::Bytes(0, uint64_t(bs));
    const std::string tail = FakeCdn::Bytes(uint64_t(2 * bs), uint64_t(size - 2 * bs));
    ProjectManager::OnHttpDataRecv(user, current, 0, head.data(), int(head.size()));
    ProjectManager::OnHttpDataRecv(user, current, 2 * bs, tail.data(), int(tail.size()));
    ProjectManager::OnHttpComplete(user, current);
  }
  manager->scheduleHttpTask();  // the hole: again from block 1
  EXPECT_EQ(listener.Finishes(), 0);
  manager->scheduleHttpTask();
  ASSERT_TRUE(cdn.WaitRequests(2, 3000));
  EXPECT_EQ(RangeStart(cdn.Requests()[1]), bs);
  ASSERT_TRUE(WaitFor([&] {
    manager->scheduleHttpTask();
    return listener.Finishes() == 1;
  }));
  ExpectComplete("holes", size);
}

TEST_F(DownloadTask, CompleteOnDiskFinishesInsideTheCall) {
  const int64_t size = 200000;
  {
    FakeCdn cdn(uint64_t(size), {FakeCdn::Serve()});
    StartEngine();
    ASSERT_GT(downloader::dmStartDownload(cdn.Url("/v.mp4").c_str(), "done", size, 0, &listener),
              0);
    ASSERT_TRUE(WaitFor([&] { return listener.Finishes() > 0; }, 10000));
    ASSERT_TRUE(WaitFor([&] { return manager->getTaskCount() == 0; }));
  }
  P2PVirtualFileManager* vfm = publiclib::Singleton<P2PVirtualFileManager>::GetInstance();
  EXPECT_FALSE(vfm->isExistP2PVirtualFile("done"));  // released with its task
  struct Case {
    unsigned long resourceId;
    std::vector<std::string> reported;
  } cases[] = {{0, {}}, {4242, {"4242"}}};
  for (const Case& c : cases) {
    ClearReported();
    Listener l;
    EXPECT_EQ(
        downloader::dmStartDownload("http://127.0.0.1:9/v.mp4", "done", size, c.resourceId, &l), 0);
    EXPECT_EQ(l.Finishes(), 1);
    EXPECT_EQ(Reported(), c.reported);
    EXPECT_EQ(manager->getTaskCount(), 0u);
  }
}

TEST_F(DownloadTask, EntryPointFailuresCallErrorFirst) {
  Listener l;
  EXPECT_EQ(downloader::dmStartDownload("http://127.0.0.1:9/v", "k", 1000, 0, &l),
            -1);  // no engine
  EXPECT_EQ(l.Errors(), 1);
  StartEngine();
  EXPECT_EQ(downloader::dmStartDownload(nullptr, "k", 1000, 0, &l), -2);
  EXPECT_EQ(downloader::dmStartDownload("http://127.0.0.1:9/v", nullptr, 1000, 0, &l), -2);
  EXPECT_EQ(l.Errors(), 3);
  EXPECT_EQ(downloader::dmStartDownload("http://127.0.0.1:9/v", "k", 1000, 0, nullptr), -2);
  // No block table fits this size.
  EXPECT_LT(downloader::dmStartDownload("http://127.0.0.1:9/v", "huge", INT64_MAX, 0, &l), 0);
  EXPECT_EQ(l.Errors(), 4);
}

// A key whose virtual file already exists keeps that file's disk copy; the
// second one is released (the leak checker of the sanitizer tree sees it).
TEST_F(DownloadTask, ExistingVirtualFileKeepsItsDiskCopy) {
  const int64_t size = 300000;
  P2PVirtualFileManager* vfm = publiclib::Singleton<P2PVirtualFileManager>::GetInstance();
  P2PVirtualFileConfig config;
  config.key = "shared";
  config.fileSize = size;
  config.p2pCache = P2PCacheManager::createP2PCache(size, "shared", 0);
  P2PVirtualFile* file = nullptr;
  ASSERT_EQ(vfm->getP2PVirtualFile(config, file, true), 0);
  ASSERT_EQ(config.p2pCache, nullptr);
  FakeCdn cdn(uint64_t(size), {FakeCdn::Serve()});
  StartEngine();
  ASSERT_GT(downloader::dmStartDownload(cdn.Url("/v.mp4").c_str(), "shared", size, 0, &listener),
            0);
  ASSERT_TRUE(WaitFor([&] { return listener.Finishes() > 0; }, 10000));
  file->decRefCounter();
  ExpectComplete("shared", size);
}

TEST(UtilHelper, RequestRangeHistogramAndYoungSpeed) {
  unsigned t = 0, b[6] = {0, 0, 0, 0, 0, 0};
  const int64_t lengths[] = {1, 10239, 10240, 102400, 262144, 716800, 1024000, 0, -1};
  for (int64_t len : lengths)
    UtilHelper::StaHttpRequestRange(100, 100 + len, t, b[0], b[1], b[2], b[3], b[4], b[5]);
  EXPECT_EQ(t, 9u);
  EXPECT_EQ(std::vector<unsigned>(b, b + 6), (std::vector<unsigned>{2, 1, 1, 1, 1, 3}));
  UtilHelper::SpeedCount s;
  s.curBytes = 3000;
  UtilHelper::CountSpeed(s);
  EXPECT_EQ(s.avgSpeed, 3000u);  // one tick seen
  s.curBytes = 1000;
  UtilHelper::CountSpeed(s);
  EXPECT_EQ(s.avgSpeed, 2000u);
}

}  // namespace
