#include "DownloadManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "GlobalInfo.h"
#include "app/prepush/CPrepushManager.h"
#include "publiclib/Singleton.h"
#include "publiclib/TimerThread.h"
#include "publiclib/network/TcpLayer.h"
#include "publiclib/network/UdpService.h"
#include "support/NetNamespace.h"
#include "support/OwnProcess.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/ThreadCount.h"

// These cases need a process of their own: they rely on process-wide state
// (singletons, global figures) that other cases change.
VIDHUB_OWN_PROCESS("DownloadManager.EmptyCachePathStaysInMemoryMode");

using publiclib::Singleton;
using testsupport::ThreadCount;

namespace {

std::vector<std::string> g_steps;
void Record(const char* step) { g_steps.push_back(step); }

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Every server of the daemon is unreachable in a private network namespace,
// so start-up runs its real steps without a packet leaving the machine.
TEST(DownloadManager, StartsInOrderAndStopsWithoutLeavingThreads) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  testsupport::TempDir cache;
  // A sanitizer runtime starts a helper thread of its own with the first
  // thread the process makes: let that happen before counting.
  std::thread([] {}).join();
  const int before = ThreadCount();
  download_manager::SetStepObserver(&Record);
  for (int cycle = 0; cycle < 2; ++cycle) {
    g_steps.clear();
    EXPECT_EQ(download_manager::dmInit(cache.path().c_str()), 0);
    const std::vector<std::string> order = {
        "log service",   "global state",         "timer thread",   "tcp layer",
        "udp service",   "udp adapter",          "p2p disk cache", "virtual-file manager",
        "p2p downloader", "download engine",     "report queue",   "orb report helper",
        "prepush manager", "configuration sync"};
    std::vector<std::string> seen;
    for (const std::string& s : g_steps)
      for (const std::string& o : order)
        if (s == o) seen.push_back(s);
    std::vector<std::string> expected;
    for (const std::string& o : order)
      for (const std::string& s : g_steps)
        if (s == o) {
          expected.push_back(o);
          break;
        }
    EXPECT_EQ(seen, expected) << "steps out of order";
    EXPECT_GE(seen.size(), 11u);
    EXPECT_TRUE(IsDir(cache.path() + "/files")) << "data directory";
    EXPECT_EQ(GlobalInfo::MemoryMode.load(), false);
    EXPECT_EQ(Singleton<CPrepushManager>::GetInstance()->GetStoragePath(), cache.path() + "/");
    EXPECT_NE(Singleton<publiclib::UdpService>::m_pInstance.load(), nullptr);
    EXPECT_GT(ThreadCount(), before);

    EXPECT_EQ(download_manager::dmDeInit(), 0);
    EXPECT_EQ(Singleton<publiclib::UdpService>::m_pInstance.load(), nullptr);
    EXPECT_EQ(Singleton<publiclib::TcpLayer>::m_pInstance.load(), nullptr);
    EXPECT_EQ(Singleton<publiclib::TimerThread>::m_pInstance.load(), nullptr);
    // Threads end asynchronously after their join only in the kernel's view,
    // and a detached helper (a bounded host lookup, the token exchange) ends
    // shortly after its owner let go: allow a loaded machine a few seconds.
    for (int i = 0; i < 500 && ThreadCount() > before; ++i) usleep(10000);
    EXPECT_EQ(ThreadCount(), before) << "threads left behind after cycle " << cycle;
  }
  download_manager::SetStepObserver(nullptr);
}

TEST(DownloadManager, PrepushStoragePathGetsOneTrailingSlash) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  testsupport::TempDir cache;
  const std::string withSlash = cache.path() + "/";
  download_manager::dmInit(withSlash.c_str());
  EXPECT_EQ(Singleton<CPrepushManager>::GetInstance()->GetStoragePath(), withSlash);
  download_manager::dmDeInit();
}

TEST(DownloadManager, EmptyCachePathStaysInMemoryMode) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  EXPECT_EQ(download_manager::dmInit(""), 0);
  EXPECT_TRUE(GlobalInfo::MemoryMode.load());
  EXPECT_EQ(GlobalInfo::DataDir, "");
  EXPECT_EQ(Singleton<CPrepushManager>::GetInstance()->GetStoragePath(), "");
  download_manager::dmDeInit();
}

// The daemon itself, for 20 s in a private network namespace: it must stay
// up and lay out its directories under the cache path.
TEST(DownloadManager, DaemonRunsTwentySecondsInAPrivateNetwork) {
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
  testsupport::TempDir cache;
  testsupport::ProcessResult r = testsupport::RunProcess(
      {"/usr/bin/unshare", "-n", VIDHUBD_BINARY, "--mac==00:11:22:33:44:55",
       "--cache_path=" + cache.path()},
      20000);
  if (!r.timedOut && r.err.find("unshare failed") != std::string::npos)
    GTEST_SKIP() << "unshare not permitted";
  EXPECT_TRUE(r.timedOut) << "daemon ended early: exit " << r.exitStatus << " signal "
                          << r.signal << "\n"
                          << r.err;
  EXPECT_TRUE(IsDir(cache.path() + "/files"));
  EXPECT_NE(r.out.find("MacAddressSet:001122334455"), std::string::npos) << r.out;
}
