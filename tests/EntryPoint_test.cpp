/*
 * Checks the daemon from two sides. Most cases start the real binary through RunDaemon and compare
 * its exit status, standard output and standard error for a given command line; the others call
 * NormaliseMac, macCharOp and WatchdogSleep inside the test process. Where the daemon is expected
 * to keep running, the case passes a short time limit and takes r.timedOut as success, since an
 * earlier exit means that start-up failed.
 */
#include "EntryPoint.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/Subprocess.h"
#include "support/TempDir.h"

using testsupport::ProcessResult;
using testsupport::RunProcess;
using testsupport::TempDir;

namespace {
// The daemon binds its local server's fixed ports: it runs in a private
// network of its own.
ProcessResult RunDaemon(std::vector<std::string> args, int timeoutMs = 10000) {
  args.insert(args.begin(), VIDHUBD_BINARY);
  // Both inserts go to the front, so this one must come second: the command becomes unshare -n,
  // then the binary, then its arguments. Without unshare the daemon runs in the caller's network.
  if (access("/usr/bin/unshare", X_OK) == 0) args.insert(args.begin(), {"/usr/bin/unshare", "-n"});
  return RunProcess(args, timeoutMs);
}
}  // namespace

TEST(EntryPoint, MacNormalisation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"00:1a:2b:3c:4d:5e", "001A2B3C4D5E"},
      {"001a2b3c4d5e", "001A2B3C4D5E"},
      {"", ""},
      {":::", ""},
      {"::aa::bb:", "AABB"},
      {"zz-09", "ZZ-09"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormaliseMac(c.in), c.out) << c.in;
  EXPECT_EQ(macCharOp('a'), 'A');
  EXPECT_EQ(macCharOp('z'), 'Z');
  EXPECT_EQ(macCharOp('A'), 'A');
  // '{' directly follows 'z' in ASCII, so this pins the upper end of the converted range.
  EXPECT_EQ(macCharOp('{'), '{');
  EXPECT_EQ(macCharOp('5'), '5');
}

TEST(EntryPoint, NoArgumentExitsWithRequireText) {
  ProcessResult r = RunDaemon({});
  EXPECT_EQ(r.exitStatus, 255);
  // rfind from position 0 can match only at the start, so this is a prefix test and leaves room
  // for later text.
  EXPECT_EQ(r.err.rfind("require cache path, exit\n", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(EntryPoint, VersionPrefixPrintsCodeAndStops) {
  for (const char* arg : {"-v", "-V", "-version"}) {
    ProcessResult r = RunDaemon({arg, "--mac==aa:bb"});
    EXPECT_EQ(r.exitStatus, 0) << arg;
    EXPECT_EQ(r.out, "1000107\n") << arg;
  }
}

TEST(EntryPoint, WithoutCachePathPrintsUsageAndFails) {
  // Of the two MAC arguments only the one with "==" yields an output line. A size that is not a
  // number reads as 0, and the unknown option prints nothing to standard output.
  ProcessResult r = RunDaemon(
      {"--mac=00:11:22:33:44:55", "--MAC==00:1a:2b:3c:4d:5e", "--cache_size=abc", "--bogus"});
  EXPECT_EQ(r.exitStatus, 255);
  EXPECT_EQ(r.out,
            "MacAddressSet:001A2B3C4D5E\n"
            "cache_size:0 GB\n"
            "usage: ./vidhubd --mac=00:22:6D:2C:4D:02  --cache_path=... --cache_size=100\n");
  EXPECT_EQ(r.err.rfind("need cache path, exit\n", 0), 0u) << r.err;
}

TEST(EntryPoint, CachePathStartsTheDaemonWhichKeepsRunning) {
  TempDir dir;
  // A size stands on each side of the path: both must be printed, so the path does not end the
  // parsing.
  ProcessResult r =
      RunDaemon({"--cache_size=12", "--cache_path=" + dir.path(), "--cache_size=7"}, 1500);
  EXPECT_TRUE(r.timedOut) << "exit " << r.exitStatus << " signal " << r.signal << "\n" << r.err;
  EXPECT_NE(r.out.find("cache_size:12 GB\nstorage path:" + dir.path() + "\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("cache_size:7 GB\n"), std::string::npos) << r.out;
}

TEST(EntryPoint, SecondCachePathIsIgnored) {
  TempDir first, second;
  ProcessResult r =
      RunDaemon({"--cache_path=" + first.path(), "--cache_path=" + second.path()}, 1500);
  EXPECT_TRUE(r.timedOut) << r.err;
  EXPECT_EQ(r.out.find("storage path:" + second.path()), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("second cache path ignored: " + second.path()), std::string::npos) << r.err;
}

// The watchdog's sleep ends at once when the stop handler runs, also from a
// signal delivered to another thread, and otherwise lasts its time.
TEST(EntryPoint, WatchdogSleepWakesOnTheStopSignal) {
  auto t0 = std::chrono::steady_clock::now();
  WatchdogSleep(150);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = handler_SIGTERM;
  sa.sa_flags = SA_SIGINFO;
  // Without this handler SIGTERM would end the whole test process.
  ASSERT_EQ(sigaction(SIGTERM, &sa, nullptr), 0);
  std::thread killer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(getpid(), SIGTERM);
  });
  t0 = std::chrono::steady_clock::now();
  WatchdogSleep(60000);
  // The bound lies far below the 60 s asked for, yet leaves room for a slow machine after the
  // signal at 100 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  killer.join();
}
