/*
 * Drives the process-wide state of GlobalInfo one step at a time: a case writes static figures
 * directly, calls one rule or timer step with a chosen clock, path or mode, then reads the figures
 * back. Upload cases also read P2PUploadManager and P2PConfig, because a mode change is pushed on
 * to them, and persistence cases close and reopen KVConfig to stand for a restart. The figures are
 * static and most cases do not restore them, so a case sets what it depends on, or is listed for a
 * process of its own. Cases that mount file systems or drop privileges do so in a forked child and
 * report through its exit code.
 */
#include "GlobalInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "GlobalConfig.h"
#include "KVConfig.h"
#include "log/LogService.h"
#include "p2p/p2pservice/base/P2PCommon.h"
#include "p2p/p2pservice/base/P2PConfig.h"
#include "p2p/p2pservice/base/P2PGlobalInfo.h"
#include "p2p/p2pupload/HLSInfo.h"
#include "p2p/p2pupload/P2PUploadManager.h"
#include "publiclib/Singleton.h"
#include "support/OwnProcess.h"
#include "support/TempDir.h"

// These cases need a process of their own: they rely on process-wide state
// (singletons, global figures) that other cases change.
VIDHUB_OWN_PROCESS("GlobalInfoDisk.HugeFileSystemMeasuredIn64Bits");
// The fake timeline the other watchdog cases leave behind reads as ten
// minutes without a report on the real clock.
VIDHUB_OWN_PROCESS("GlobalInfoWatchdog.MeasuresOnTheMonotonicClock");
// A start with a path fills DataDir and the database paths, so the empty DataDir checked in this
// case needs a process in which no such start has happened.
VIDHUB_OWN_PROCESS("GlobalInfoLifecycle.MemoryModeStartKeepsPathsEmpty");
// InitModeItems fills in just the modes that are missing, so a table left by another case would
// survive it and change the ranges tested here.
VIDHUB_OWN_PROCESS("GlobalInfoUpload.ModeTimeRanges");
// A reading taken by another case less than a second earlier would still count as fresh, and the
// marker values this case plants would then not be replaced.
VIDHUB_OWN_PROCESS("GlobalInfoProcessStat.ReadWhenNeededNotOnEveryTick");

namespace {

// Counts this file's own log records (texts starting "t:").
std::atomic<int> g_records{0};
void CountRecord(int, const char* text, const char*, int) {
  // The sink is shared by the whole process, so records logged by the code under test can arrive
  // here too. Without the prefix check they would upset the exact counts expected by the
  // life-cycle case.
  if (strncmp(text, "t:", 2) == 0) ++g_records;
}

// Returns -1 when the directory cannot be opened, so a missing directory is not mistaken for an
// empty one, which gives 0. Just "." and ".." are skipped, so a hidden leftover file is counted as
// well.
int CountEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
  closedir(d);
  return n;
}

// ---- Watchdog ----

TEST(GlobalInfoWatchdog, FiresOnlyAfter600001msWithoutAMove) {
  const uint64_t t0 = 1000000;
  GlobalInfo::Report_Seq_ID = 0;
  EXPECT_FALSE(GlobalInfo::checkAppStatusAt(t0));  // starts the watch
  const uint64_t t = t0 + 60000;
  GlobalInfo::Report_Seq_ID = 1;
  EXPECT_FALSE(GlobalInfo::checkAppStatusAt(t));  // the move is seen at T
  EXPECT_FALSE(GlobalInfo::checkAppStatusAt(t + 300000));
  // The limit is strict: exactly 600000 ms after the move seen at t is still fine, and one
  // millisecond more fires. Counting from t0 instead would make 660000 ms here and fire too early.
  EXPECT_FALSE(GlobalInfo::checkAppStatusAt(t + 600000));
  EXPECT_TRUE(GlobalInfo::checkAppStatusAt(t + 600001));
  // The result is a state and not a single event: it stays true on later calls until the sequence
  // number moves.
  EXPECT_TRUE(GlobalInfo::checkAppStatusAt(t + 900000));
  GlobalInfo::Report_Seq_ID = 2;  // a late report revives it
  EXPECT_FALSE(GlobalInfo::checkAppStatusAt(t + 960000));
}

TEST(GlobalInfoWatchdog, RegularReportsNeverFireAndAStepBackIsNoElapsedTime) {
  // Starts later than the last time used by the case above (2020000), so the watch, whose state is
  // kept between calls, sees time going forward when both run in one process.
  uint64_t now = 10000000;
  GlobalInfo::Report_Seq_ID = 10;
  // Thirty reports a minute apart cover about half an hour, nearly three times the limit, so this
  // passes only if each move restarts the count.
  for (int i = 0; i < 30; ++i, now += 60000) {
    GlobalInfo::Report_Seq_ID += 1;
    EXPECT_FALSE(GlobalInfo::checkAppStatusAt(now));
  }
  // The loop adds 60000 once more after its last call, so the last move was seen one step before
  // now: 11800000 - 60000 = 11740000.
  const uint64_t lastMove = now - 60000;
  // A clock that goes back must not count as ten minutes passed.
  EXPECT_FALSE(GlobalInfo::checkAppStatusAt(lastMove - 4000000));
  // Still counted from lastMove. If the step back had become the new start, 4600000 ms would have
  // passed here and the watchdog would fire. The times are unsigned, so a plain subtraction during
  // the step back would wrap to a huge value.
  EXPECT_FALSE(GlobalInfo::checkAppStatusAt(lastMove + 600000));
  EXPECT_TRUE(GlobalInfo::checkAppStatusAt(lastMove + 600001));
}

TEST(GlobalInfoWatchdog, MeasuresOnTheMonotonicClock) {
  struct timespec mono;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const int64_t monoMs = int64_t(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000;
  // Made signed before the subtraction, because the two clock readings can differ in either
  // direction.
  const int64_t seen = static_cast<int64_t>(GlobalInfo::WatchdogNowMs());
  // A wall-clock step (NTP setting a clock that started in 1970) cannot move
  // this reading: it follows CLOCK_MONOTONIC, not the time of day.
  EXPECT_LE(std::llabs(seen - monoMs), 1000);
  EXPECT_FALSE(GlobalInfo::isAppStatusInvalid());
}

// ---- Cache limit and storage figures ----

TEST(GlobalInfoDisk, CacheLimitRule) {
  const struct {
    // Sizes are in MB. The base rule is total * 80 / 100 rounded down, so 900 gives 720; a cap of
    // 0 means no user cap, and current is the limit that is kept when total is 0. The user cap and
    // the hold at the cache size can lower the result but do not raise it.
    uint64_t total, free;
    int64_t cache, cap, current, expected;
  } cases[] = {
      {900, 500, 300, 0, 4096, 300},              // little free space: hold at the cache size
      {900, 500, 0, 0, 4096, 720},                // no cache yet: 80 %
      {900, 800, 0, 200, 4096, 200},              // user cap
      {900, 800, 0, 5000, 4096, 720},             // cap above 80 % changes nothing
      {900, 999, 500, 0, 4096, 500},              // 999 MB free still counts as little
      {900, 1000, 500, 0, 4096, 720},             // 1000 MB free does not
      {900, 0, 500, 0, 4096, 720},                // 0 free is not "little"
      {900, 500, 800, 0, 4096, 720},              // cache above the limit: not raised to it
      {0, 5000, 300, 0, 4096, 4096},              // a size of 0 keeps the limit
      {0, 500, 300, 0, 4096, 300},                // ... and the other caps still apply
      {8388608, 5000000, 100, 0, 4096, 6710886},  // 8 TiB disk
      {107374182400ull, 1ull << 36, 0, 0, 4096, 85899345920},  // 100 PiB disk
      {UINT64_MAX / 2, 1000, 0, 300, 4096, 300},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected,
              GlobalInfo::computeDiskCacheLimit(c.total, c.free, c.cache, c.cap, c.current))
        << c.total << "/" << c.free << "/" << c.cache << "/" << c.cap;
}

TEST(GlobalInfoDisk, HugeFileSystemMeasuredIn64Bits) {
  testsupport::TempDir tmpDir;
  const std::string dir = tmpDir.path();
  // The mount is made in a child so that it stays out of the test process. The child cannot report
  // through gtest, so its exit code tells the result: 77 for a step the system does not permit, 1
  // for a failed query, 2 for wrong sizes, 3 for wrong global figures.
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(77);
    // A new mount namespace can still share mount events with its parent. Making the tree private
    // first keeps the tmpfs below from showing up outside the child.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    // The size is just an upper bound for tmpfs, so no 8 TiB of memory is needed. In MB it is
    // 8388608, and 80 % of that is 6710886.4, stored as 6710886.
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8T") != 0) _exit(77);
    uint64_t total = 0, free = 0;
    if (getSdCardInfos(dir.c_str(), total, free) != 0) _exit(1);
    if (total != 8388608u || free != 8388608u) _exit(2);
    GlobalInfo::StorageDir = dir;
    GlobalInfo::updateSystemStat();
    if (GlobalInfo::DiskTotalSum.load() != 8388608 || GlobalInfo::DiskCacheLimit.load() != 6710886)
      _exit(3);
    // _exit runs no destructors, so the child's copy of tmpDir does not clean up a directory the
    // parent still uses.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  rmdir(dir.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(GlobalInfoDisk, SystemStatFillsFiguresAndSkipsMissingStorage) {
  GlobalInfo::StorageDir = "/nonexistent/vidhub";
  // A marker value: it must survive the update with missing storage, while the memory figures are
  // still filled in, and must be replaced once the path exists.
  GlobalInfo::DiskCacheLimit = 1234;
  GlobalInfo::updateSystemStat();
  EXPECT_EQ(1234, GlobalInfo::DiskCacheLimit.load());
  EXPECT_GT(GlobalInfo::AppMemorySize.load(), 0.0);
  EXPECT_GT(GlobalInfo::FreeMemorySize.load(), 0);
  GlobalInfo::StorageDir = "/tmp";
  GlobalInfo::updateSystemStat();
  EXPECT_GT(GlobalInfo::DiskTotalSum.load(), 0);
  EXPECT_NE(1234, GlobalInfo::DiskCacheLimit.load());
}

// Memory and CPU figures are read for the readers that need them (the
// status page, the heartbeat), at most once a second, not on every tick of
// the timer; the storage figures stay on the tick.
TEST(GlobalInfoProcessStat, ReadWhenNeededNotOnEveryTick) {
  testsupport::TempDir tmpDir;
  GlobalInfo::StorageDir = tmpDir.path();
  GlobalInfo* global = publiclib::Singleton<GlobalInfo>::GetInstance();
  // Negative markers stand for "not read yet", since a real memory or storage reading is above 0.
  // After the tick just the storage figure may have changed.
  GlobalInfo::AppMemorySize = -5.0;
  GlobalInfo::FreeMemorySize = -5;
  GlobalInfo::AppCPURate = -5;
  GlobalInfo::DiskTotalSum = -5;
  global->OnTimer(0, 1);
  EXPECT_GT(GlobalInfo::DiskTotalSum.load(), 0);
  EXPECT_EQ(-5.0, GlobalInfo::AppMemorySize.load());
  EXPECT_EQ(-5, GlobalInfo::FreeMemorySize.load());
  EXPECT_EQ(-5, GlobalInfo::AppCPURate.load());

  std::string text;
  // The refresh has to come before the text is built; otherwise the page would print the stale -5
  // that is looked for below.
  GlobalInfo::getDebugInfo(text);
  EXPECT_GT(GlobalInfo::AppMemorySize.load(), 0.0);
  EXPECT_GT(GlobalInfo::FreeMemorySize.load(), 0);
  EXPECT_NE(-5, GlobalInfo::AppCPURate.load());
  EXPECT_EQ(std::string::npos, text.find("CPU:-5%"));

  // A second reader within the second gets the same reading.
  GlobalInfo::FreeMemorySize = -6;
  // The marker -6 survives because the reading taken by getDebugInfo is still within its maximum
  // age. This call must follow closely, as a pause of a second would cause a new reading.
  GlobalInfo::refreshProcessStat();
  EXPECT_EQ(-6, GlobalInfo::FreeMemorySize.load());
  // Waits 50 ms beyond the maximum age; usleep takes microseconds, hence the factor 1000.
  usleep((GlobalInfo::kProcessStatMaxAgeMs + 50) * 1000);
  GlobalInfo::refreshProcessStat();
  EXPECT_GT(GlobalInfo::FreeMemorySize.load(), 0);
  GlobalInfo::StorageDir.clear();
}

TEST(GlobalInfoDisk, CountersUnderTheMutex) {
  // The first value is the current cache size and replaces the old one, so 6 is left at the end.
  // The second is an amount that adds up: 3 MiB less one byte rounds down to 2 in each call,
  // giving 4, whereas adding the bytes first would give 5.
  GlobalInfo::updateDiskInfo(int64_t(5) << 20, (int64_t(3) << 20) - 1);
  GlobalInfo::updateDiskInfo(int64_t(6) << 20, (int64_t(3) << 20) - 1);
  int64_t cache = 0, written = 0;
  GlobalInfo::getDiskInfo(cache, written);
  EXPECT_EQ(6, cache);
  EXPECT_EQ(4, written);  // each call divides before adding

  GlobalInfo::updateHttpDownloadSize(1000);
  GlobalInfo::updateHttpDownloadSize(24);
  // Reading also clears the counter, so the same bytes are not handed out twice; the second read
  // gives 0.
  EXPECT_EQ(1024, GlobalInfo::getAndResetHttpDownloadSize());
  EXPECT_EQ(0, GlobalInfo::getAndResetHttpDownloadSize());

  // Only a higher speed replaces the stored maximum, so it must not be above 300 beforehand.
  // HttpSpeedCapFollowsTheHour leaves 3000 behind, so this case has to run before that one in a
  // shared process.
  GlobalInfo::updateMaxHttpSpeed(300);
  GlobalInfo::updateMaxHttpSpeed(100);
  EXPECT_EQ(300, GlobalInfo::MaxHttpDownloadSpeed.load());

  // One more id than the list holds: adding 151 pushes out the oldest, 1, and leaves 2 to 151 in
  // order of arrival.
  for (int64_t id = 1; id <= 151; ++id) GlobalInfo::SaveFileID(id);
  std::list<int64_t> ids;
  GlobalInfo::GetLastFileID(ids);
  ASSERT_EQ(150u, ids.size());
  EXPECT_EQ(2, ids.front());
  EXPECT_EQ(151, ids.back());
}

// ---- Storage test ----

TEST(GlobalInfoStorage, WritableAndMissingDirectories) {
  testsupport::TempDir tmpDir;
  const std::string dir = tmpDir.path();
  // The two probes return 2 for full access, 1 for read-only and -1 for no access. CheckSDCard
  // reduces this to 0 for usable and -1 for not, so read-only storage counts as unusable too.
  EXPECT_EQ(2, TestAccess(dir.c_str()));
  EXPECT_EQ(2, TestReadAndWrite(dir.c_str()));
  EXPECT_EQ(0, CheckSDCard(dir.c_str()));
  EXPECT_EQ(0, CountEntries(dir));  // the probe file is removed

  const std::string missing = dir + "/missing";
  EXPECT_EQ(-1, TestAccess(missing.c_str()));
  EXPECT_EQ(-1, TestReadAndWrite(missing.c_str()));
  EXPECT_EQ(-1, CheckSDCard(missing.c_str()));

  // The timer's storage test puts the daemon into memory mode for good.
  GlobalInfo::StorageDir = missing;
  // Cleared first because checkDiskState does nothing in memory mode, which is also why the good
  // directory set further down does not bring DiskState back.
  GlobalInfo::MemoryMode = false;
  GlobalInfo::checkDiskState();
  EXPECT_EQ(-1, GlobalInfo::DiskState.load());
  EXPECT_TRUE(GlobalInfo::MemoryMode.load());
  GlobalInfo::StorageDir = dir;
  GlobalInfo::checkDiskState();
  EXPECT_EQ(-1, GlobalInfo::DiskState.load());  // not run again in memory mode
  rmdir(dir.c_str());
}

TEST(GlobalInfoStorage, ReadOnlyDirectoryForAnUnprivilegedUser) {
  // Permission bits do not hold root back, so the read-only result can be seen only after
  // switching to an ordinary user, and only root can make that switch.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  testsupport::TempDir tmpDir;
  const std::string dir = tmpDir.path();
  chmod(dir.c_str(), 0555);
  pid_t pid = fork();
  if (pid == 0) {
    // The group must be changed first: once the user id is dropped, the process no longer has the
    // right to change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
    int a = TestAccess(dir.c_str());
    int rw = TestReadAndWrite(dir.c_str());
    int card = CheckSDCard(dir.c_str());
    // Failure codes carry both results: with values from -1 to 2 they run from 6 to 18, so they
    // cannot be taken for 0 or 77. Full access in both probes, for example, gives 10 + 2 * 3 + 2 =
    // 18.
    _exit((a == 1 && rw == 1 && card == -1) ? 0 : 10 + a * 3 + rw);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  chmod(dir.c_str(), 0755);
  rmdir(dir.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(GlobalInfoStorage, PlantedSymlinkIsNotFollowed) {
  testsupport::TempDir tmpDir, tmpOutside;
  const std::string dir = tmpDir.path();
  const std::string outside = tmpOutside.path();
  const std::string victim = outside + "/victim";
  const long now = static_cast<long>(time(nullptr));
  // Plants five links, for the second before now up to three seconds after it, so that a probe
  // named after the current second meets one even if the clock ticks over during the test.
  for (long t = now - 1; t <= now + 3; ++t) {
    std::string link = dir + "/test-" + std::to_string(t);
    ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
  }
  EXPECT_EQ(2, TestReadAndWrite(dir.c_str()));
  struct stat st;
  // stat follows links, so a result of 0 would mean that a write went through a planted link and
  // created the file outside the storage directory.
  EXPECT_NE(0, stat(victim.c_str(), &st)) << "the symlink target was created";
  EXPECT_EQ(5, CountEntries(dir));  // the planted links stay, no probe is left

  // A regular file given as the storage path is neither truncated nor removed.
  const std::string file = outside + "/data";
  { std::ofstream(file) << "keep me"; }
  EXPECT_EQ(2, TestReadAndWrite(file.c_str()));
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ("keep me", content);
  (void)system(("rm -rf " + dir + " " + outside).c_str());
}

// ---- Upload-mode control ----

struct UploadCase {
  // The inputs: the mode to apply and the two stored results, which are set before the call. The
  // fields after them are the values expected afterwards.
  int mode, test, adjust;
  int limit;
  bool forbid;
  int punch;
};

TEST(GlobalInfoUpload, ModeRuleHandsTheLimitToTheUploadManager) {
  // In mode 2 the stored results lead to 240 in the first row; a zero adjust result, a small test
  // result or large results all end at 500. Modes outside 0 to 3 also give 500 and do not forbid
  // uploads.
  const UploadCase cases[] = {
      {2, 300, 200, 240, false, 7}, {2, 300, 0, 500, false, 7}, {2, 40, 30, 500, false, 7},
      {2, 600, 600, 500, false, 7}, {0, 0, 0, 10, true, 7},     {1, 0, 0, 1000, false, 2},
      {3, 0, 0, 50, false, 1},      {9, 0, 0, 500, false, 7},   {-4, 0, 0, 500, false, 7},
  };
  P2PUploadManager* manager = publiclib::Singleton<P2PUploadManager>::GetInstance();
  ASSERT_NE(nullptr, manager);
  for (const UploadCase& c : cases) {
    // Set again for each row, so 7 in the table means the mode left the value alone; modes 1 and 3
    // replace it with 2 and 1.
    P2PConfig::PunchMaxRecvTimesPerSecond = 7;
    // Starts from the opposite of the expected value, so a mode that failed to write the flag
    // would be noticed.
    GlobalInfo::UploadForbid = !c.forbid;
    GlobalInfo::LastUploadTestResult = c.test;
    GlobalInfo::LastUploadAdjustResult = c.adjust;
    EXPECT_EQ(0, GlobalInfo::adjustUploadControlByUploadMode(c.mode));
    EXPECT_EQ(c.limit, manager->getMaxUploadSpeedLimit()) << c.mode << "/" << c.test;
    EXPECT_EQ(c.forbid, GlobalInfo::UploadForbid.load()) << c.mode;
    EXPECT_EQ(c.punch, P2PConfig::PunchMaxRecvTimesPerSecond.load()) << c.mode;
  }
}

TEST(GlobalInfoUpload, ForbidThenUnlimitedAndTheSetters) {
  P2PUploadManager* manager = publiclib::Singleton<P2PUploadManager>::GetInstance();
  GlobalInfo::setUploadMode(0, 5);
  EXPECT_EQ(0, GlobalInfo::UploadMode.load());
  EXPECT_EQ(5, GlobalInfo::UploadProfitMode.load());
  EXPECT_TRUE(GlobalInfo::UploadForbid.load());
  // Forbidding lowers the current speed at once together with the maximum. Lifting it raises just
  // the maximum to 1000, so the current limit is still 10 afterwards.
  EXPECT_EQ(10, manager->getCurUploadSpeedLimit());
  EXPECT_EQ(10, GlobalInfo::P2PUploadSpeedLimit.load());
  GlobalInfo::setUploadMode(1, 1);
  EXPECT_FALSE(GlobalInfo::UploadForbid.load());
  EXPECT_EQ(1000, manager->getMaxUploadSpeedLimit());
  EXPECT_EQ(10, manager->getCurUploadSpeedLimit());  // left for the ramp

  GlobalInfo::setUploadMode(2, 1);
  GlobalInfo::setUploadAdjustResult(200);  // stored, not applied
  // Still 500, because storing an adjust result does not run the mode rule. The test result of 300
  // that follows does run it, now with 300 and 200, and gives the same 240 as the first row of the
  // table above.
  EXPECT_EQ(500, manager->getMaxUploadSpeedLimit());
  GlobalInfo::setUploadTestResult(0x7F000001u, 300);  // re-applies the mode
  EXPECT_EQ(0x7F000001u, GlobalInfo::LastUploadTestIP.load());
  EXPECT_GT(GlobalInfo::LastUploadTestTime.load(), 0);
  EXPECT_EQ(240, manager->getMaxUploadSpeedLimit());
}

TEST(GlobalInfoUpload, ModeTimeRanges) {
  GlobalInfo::InitModeItems();
  // Only hour and minute are set. Ranges are written as hour * 100 + minute, so 12:30 is compared
  // as 1230 and lies within 1200 to 1300.
  struct tm at = {};
  at.tm_hour = 12;
  at.tm_min = 30;
  EXPECT_TRUE(GlobalInfo::judgeModeTime(1, at));
  EXPECT_FALSE(GlobalInfo::judgeModeTime(2, at));
  EXPECT_FALSE(GlobalInfo::judgeModeTime(5, at));
  // Hour 24 gives 2400, the top of the day, which the default range of mode 3 must still include.
  at.tm_hour = 24;
  at.tm_min = 0;
  EXPECT_TRUE(GlobalInfo::judgeModeTime(3, at));

  std::map<int, ModeItem> items;
  items[2] = ModeItem{2, {{1200, 1300}}};
  GlobalInfo::setModeItems(items);
  at.tm_hour = 12;
  at.tm_min = 30;
  EXPECT_TRUE(GlobalInfo::judgeModeTime(2, at));
  EXPECT_FALSE(GlobalInfo::judgeModeTime(1, at));  // replaced as a whole
  GlobalInfo::InitModeItems();                     // fills only missing modes
  // Modes 1 and 3 come back from the defaults, which makes three with mode 2, and mode 2 keeps the
  // single range set above.
  EXPECT_EQ(3u, GlobalInfo::getModeItems().size());
  EXPECT_EQ(1u, GlobalInfo::getModeItems()[2].ranges.size());
  EXPECT_EQ(1200, GlobalInfo::getModeItems()[2].ranges[0].from);
}

TEST(GlobalInfoUpload, HttpSpeedCapFollowsTheHour) {
  struct tm night = {};
  night.tm_hour = 3;
  night.tm_min = 10;
  struct tm noon = {};
  noon.tm_hour = 12;
  GlobalInfo::MaxHttpDownloadSpeed = 1000;
  // The first three calls at night return 0 and the fourth gives 400 of the 1000 maximum. The
  // count is kept between calls, so the number and order of these calls matter.
  EXPECT_EQ(0, GlobalInfo::getHttpSpeedLimitAt(&night));
  EXPECT_EQ(0, GlobalInfo::getHttpSpeedLimitAt(&night));
  EXPECT_EQ(0, GlobalInfo::getHttpSpeedLimitAt(&night));
  EXPECT_EQ(400, GlobalInfo::getHttpSpeedLimitAt(&night));
  // By day the cap is a fifth of the maximum, but at least 200: 1000 gives 200, and 3000 gives 600
  // further down. A maximum of 0 gives 0 and is not raised.
  EXPECT_EQ(200, GlobalInfo::getHttpSpeedLimitAt(&noon));
  EXPECT_EQ(0, GlobalInfo::getHttpSpeedLimitAt(&night));  // counter restarted at noon
  GlobalInfo::MaxHttpDownloadSpeed = 500;
  EXPECT_EQ(200, GlobalInfo::getHttpSpeedLimitAt(&noon));  // 100 raised to 200
  GlobalInfo::MaxHttpDownloadSpeed = 0;
  EXPECT_EQ(0, GlobalInfo::getHttpSpeedLimitAt(&noon));
  // Without a local time the daytime rule applies.
  GlobalInfo::MaxHttpDownloadSpeed = 3000;
  EXPECT_EQ(600, GlobalInfo::getHttpSpeedLimitAt(nullptr));
  // This one uses the real time of day, so the exact value depends on when the test runs and just
  // the lower bound is checked.
  EXPECT_GE(GlobalInfo::getHttpSpeedLimit(), 0);
}

TEST(GlobalInfoUpload, PersistedValuesSurviveARestartOfTheStore) {
  testsupport::TempDir dir;
  const std::string db = dir / "kvconfig.db";
  // Store closed: the write fails there, the in-memory value stands.
  GlobalInfo::setUploadMode(0, 5);
  EXPECT_EQ(0, GlobalInfo::UploadMode.load());
  // Loading while the store is closed must leave the value in memory as it is, not reset it to a
  // default.
  GlobalInfo::loadUploadValues();
  EXPECT_EQ(0, GlobalInfo::UploadMode.load());

  ASSERT_TRUE(KVConfig::Init(db.c_str()));
  std::string text;
  EXPECT_FALSE(KVConfig::GetValue("UploadMode", text));  // nothing was written
  GlobalInfo::setUploadMode(3, 4);
  // As a number the address is 3232235521, above 2147483647, so it has to be written and read back
  // as unsigned; a signed path would store a negative text.
  GlobalInfo::setUploadTestResult(0xC0A80001u, 321);  // above INT_MAX as a number
  GlobalInfo::setUploadAdjustResult(-7);
  const int64_t testTime = GlobalInfo::LastUploadTestTime.load();
  ASSERT_TRUE(KVConfig::GetValue("LastUploadTestIP", text));
  EXPECT_EQ("3232235521", text);
  ASSERT_TRUE(KVConfig::GetValue("LastUploadAdjustResult", text));
  EXPECT_EQ("-7", text);

  ASSERT_TRUE(KVConfig::DeInit());
  // Overwrites the values in memory, so that whatever is right after the reload can have come only
  // from the reopened store.
  GlobalInfo::UploadMode = 1;
  GlobalInfo::UploadProfitMode = 1;
  GlobalInfo::LastUploadTestIP = 0;
  GlobalInfo::LastUploadTestTime = 0;
  GlobalInfo::LastUploadTestResult = 0;
  GlobalInfo::LastUploadAdjustResult = 0;
  ASSERT_TRUE(KVConfig::Init(db.c_str()));
  GlobalInfo::loadLocalGlobalInfo();
  EXPECT_EQ(3, GlobalInfo::UploadMode.load());
  EXPECT_EQ(4, GlobalInfo::UploadProfitMode.load());
  EXPECT_EQ(0xC0A80001u, GlobalInfo::LastUploadTestIP.load());
  EXPECT_EQ(testTime, GlobalInfo::LastUploadTestTime.load());
  EXPECT_EQ(321, GlobalInfo::LastUploadTestResult.load());
  EXPECT_EQ(-7, GlobalInfo::LastUploadAdjustResult.load());

  // A stored text that is not a whole number in the field's range is not
  // taken; the other keys still are.
  const struct {
    // The texts fail for different reasons: "2x" has a trailing letter, -1 is below an unsigned
    // field, 99999999999 is too large for 32 bits, and the twenty nines are too large for 64.
    const char* key;
    const char* text;
  } bad[] = {{"UploadMode", "2x"},
             {"UploadProfitMode", ""},
             {"LastUploadTestIP", "-1"},
             {"LastUploadTestResult", "99999999999"},
             {"LastUploadTestTime", "99999999999999999999"}};
  for (const auto& b : bad) ASSERT_TRUE(KVConfig::SetValue(b.key, b.text)) << b.key;
  ASSERT_TRUE(KVConfig::SetValue("LastUploadAdjustResult", "55"));
  GlobalInfo::loadUploadValues();
  // A rejected text leaves the field at the value loaded before, not at 0, and does not stop the
  // load: the valid 55 is still taken.
  EXPECT_EQ(3, GlobalInfo::UploadMode.load());
  EXPECT_EQ(4, GlobalInfo::UploadProfitMode.load());
  EXPECT_EQ(0xC0A80001u, GlobalInfo::LastUploadTestIP.load());
  EXPECT_EQ(321, GlobalInfo::LastUploadTestResult.load());
  EXPECT_EQ(testTime, GlobalInfo::LastUploadTestTime.load());
  EXPECT_EQ(55, GlobalInfo::LastUploadAdjustResult.load());
  // The store is closed before dir goes out of scope, so the database file is not removed while it
  // is open.
  KVConfig::DeInit();
}

// ---- Status page text ----

class GlobalInfoStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pins the time zone so that the dates in the expected text do not depend on the machine;
    // tzset makes the C library pick up the change.
    setenv("TZ", "UTC", 1);
    tzset();
    GlobalInfo::AppStartTime = 1700000000;  // 2023-11-14 22:13:20 UTC
    time_t start = 1700000000;
    gmtime_r(&start, &GlobalInfo::AppStartTM);
    GlobalInfo::AppCPURate = 3;
    // A mode without a name, used by the golden text; cases that need a real mode set it
    // themselves.
    GlobalInfo::UploadMode = 7;
    GlobalInfo::MemoryMode = false;
    GlobalInfo::DiskState = 0;
    GlobalInfo::UploadForbid = false;
    GlobalInfo::P2PUploadSpeedLimit = 200;
    GlobalInfo::LastUploadTestResult = 0;
    GlobalInfo::LastUploadTime = 0;
    GlobalInfo::LocalIP = "10.77.0.1";
    GlobalInfo::MacAddress = "001122AABBCC";
    zmp2p::P2PGlobalInfo::NatType = 5;
    zmp2p::P2PGlobalInfo::PeerServerUin = 123456789;
    zmp2p::P2PGlobalInfo::SetPunchServerIPStr("10.1.2.3");
    GlobalInfo::HttpDownloadSum = 10240;
    // One byte short of 2 KB, to show that the KB figures round down: 2047 / 1024 is printed as
    // 1KB. The MB figures keep two decimals, so 1 << 19 bytes below is printed as 0.50MB.
    GlobalInfo::P2PDownloadSum = 2047;
    GlobalInfo::P2PUploadSum = int64_t(3) << 20;
    GlobalInfo::P2PUploadSpeed = 12;
    HLS_P2PLastUploadSum = int64_t(1) << 19;
    HLS_P2PMaxUloadSpeedKBPeriod = 7;
    zmp2p::P2PGlobalInfo::PSHBInfo.recvPunchCounter = 1;
    zmp2p::P2PGlobalInfo::PSHBInfo.bitmapReqCounter = 2;
    zmp2p::P2PGlobalInfo::PSHBInfo.uploadSessionCounter = 3;
    zmp2p::P2PGlobalInfo::PSHBInfo.dataReqCounter = 4;
    GlobalInfo::P2PHeartBeatErrorCode = -1;
    GlobalInfo::P2PUDPNetErrorCode = 0;
    GlobalInfo::P2PPingCost = 35;
    GlobalInfo::StorageDir = "/mnt/sda1";
    GlobalInfo::DiskTotalSum = 900;
    GlobalInfo::DiskCacheSum = 300;
    GlobalInfo::DiskCacheLimit = 720;
    GlobalInfo::UserDiskCacheLimit = 0;
  }
};

TEST_F(GlobalInfoStatus, GoldenTextWithAnOutOfRangeMode) {
  std::string out = "old";
  // 605 seconds after the start is 10 minutes 5 seconds, and 12.34 is printed with one decimal.
  // The text "old" must be gone from the result, since the function replaces the string and does
  // not append to it.
  GlobalInfo::formatDebugInfo(out, 1700000000 + 605, 12.34);
  EXPECT_EQ(
      "Start:2023/11/14-22:13:20, Run: 0 days 0 hour 10 min 5 seconds.  Now: "
      "2023/11/14-22:23:25\r\n"
      "CPU:3% ResMem:12.3MB UploadMode:7,eUploadMode_Unknown Disk:allow MemoryMode:0 "
      "DiskState:0 UploadForbid:0\r\n"
      "P2PUploadLimitSpeed:200KB/s, UploadMode:7, UploadTestResult:0KB/s "
      "LastUploadTime:1970/01/01-00:00:00\r\n"
      "Platform:981107 App Version:1.0.0.0107    Router IP:10.77.0.1, Mac address:001122AABBCC "
      "   DeviceDesc:Unknown_001122AABBCC    Nat Type:5    P2PUin:123456789    "
      "P2PPunchServerIP:10.1.2.3\r\n"
      "HttpDownload:10KB    P2PDownload:1KB\r\n"
      "P2PUploadSize:3.00MB    P2PUploadSpeed:12KB/s HLSUpload:0.50MB HLSUploadSpeed:7KB/s\r\n"
      "P2PRecvPunchCounter:1   P2PBitmapReqCounter:2   P2PUploadSessionCounter:3    "
      "P2PDataReqCounter:4 \r\n"
      "P2PHeartBeatErrorCode:-1\r\n"
      "P2PUDPNetErrorCode:0\r\n"
      "P2PPingCost:35ms\r\n"
      "StorageDir:/mnt/sda1\r\n"
      "Storage Total Size:900MB Cache Total Size:300MB CacheLimit:720MB UserCacheLimit:0MB\r\n",
      out);
  EXPECT_EQ(7, GlobalInfo::UploadMode.load());  // the value itself is kept
}

TEST_F(GlobalInfoStatus, ModeNamesRunTimeAndLiveText) {
  GlobalInfo::UploadMode = 2;
  // This time is in milliseconds, unlike AppStartTime, which is in seconds; without the factor
  // 1000 the page would show a day in January 1970.
  GlobalInfo::LastUploadTime = int64_t(1700000000) * 1000;
  std::string out;
  GlobalInfo::formatDebugInfo(out, 1700000000 + 2 * 86400 + 3 * 3600 + 4 * 60 + 5, -1.0);
  EXPECT_NE(std::string::npos, out.find("Run: 2 days 3 hour 4 min 5 seconds."));
  EXPECT_NE(std::string::npos, out.find("ResMem:-1.0MB UploadMode:2,eUploadMode_Balance "));
  EXPECT_NE(std::string::npos, out.find("LastUploadTime:2023/11/14-22:13:20\r\n"));

  GlobalInfo::getDebugInfo(out);
  size_t lines = 0;
  // Moves past each line end after finding it, since searching again from the same position would
  // find it without end.
  for (size_t pos = 0; (pos = out.find("\r\n", pos)) != std::string::npos; pos += 2) ++lines;
  EXPECT_EQ(12u, lines);
}

TEST_F(GlobalInfoStatus, CutLineStaysInsideTheBuffer) {
  GlobalInfo::StorageDir = std::string(5000, 'a');
  std::string out;
  GlobalInfo::formatDebugInfo(out, 1700000000, 1.0);
  // The text is cut at 4095 characters, which leaves room for the closing zero in 4096 bytes. The
  // cut falls inside the long path, so the line after it is missing and the last character is an
  // 'a'.
  EXPECT_EQ(4095u, out.size());
  EXPECT_EQ(std::string::npos, out.find("Storage Total Size"));
  EXPECT_EQ('a', out.back());
}

// ---- Object life cycle ----

TEST(GlobalInfoLifecycle, MemoryModeStartKeepsPathsEmpty) {
  // Set before Init, which keeps an address that is already there and uses it for GUID, so the
  // result does not depend on the machine's network card.
  GlobalInfo::MacAddress = "001A2B3C4D5E";
  GlobalInfo* global = publiclib::Singleton<GlobalInfo>::GetInstance();
  ASSERT_NE(nullptr, global);
  EXPECT_EQ(0, global->Init(""));
  EXPECT_TRUE(GlobalInfo::MemoryMode.load());
  EXPECT_EQ("", GlobalInfo::DataDir);
  EXPECT_EQ("001A2B3C4D5E", GlobalInfo::MacAddress);
  EXPECT_EQ("001A2B3C4D5E", GlobalInfo::GUID);
  // 1000 is the limit that belongs to mode 1, so Init has already applied the upload mode to the
  // manager.
  EXPECT_EQ(1000, publiclib::Singleton<P2PUploadManager>::GetInstance()->getMaxUploadSpeedLimit());
  EXPECT_EQ(8, GlobalInfo::paidVideo.videoType);
  EXPECT_EQ(-1, GlobalInfo::unknownVideo.videoType);
  EXPECT_EQ(0, global->DeInit());
}

TEST(GlobalInfoLifecycle, StartWithPathAndTimerTick) {
  testsupport::TempDir tmpDir;
  const std::string dir = tmpDir.path();
  GlobalInfo* global = publiclib::Singleton<GlobalInfo>::GetInstance();
  LogService_SetSink(&CountRecord);
  LogService_SetLogLevel(LOG_TRACE);
  // The level lets debug records through, yet this one is not counted: memory mode holds them back
  // until Init finds a usable path.
  LOG_AT(LOG_DEBUG, "t:memory mode from the start");
  EXPECT_EQ(0, g_records.load());
  ASSERT_EQ(0, global->Init(dir.c_str()));
  EXPECT_FALSE(GlobalInfo::MemoryMode.load());
  LOG_AT(LOG_DEBUG, "t:storage usable: kept");
  EXPECT_EQ(1, g_records.load());
  EXPECT_EQ(dir, GlobalInfo::StorageDir);
  EXPECT_EQ(dir + "/files/", GlobalInfo::DataDir);
  EXPECT_EQ(dir + "/db/kvconfig.db", GlobalInfo::KVConfigDBPath);
  EXPECT_EQ(dir + "/db/p2puploadstat.db", GlobalInfo::P2PUploadStatDBPath);
  EXPECT_EQ(dir + "/db/mcs.db", GlobalInfo::CacheDBPath);
  EXPECT_GT(GlobalInfo::AppStartTime, 0);

  // Each tick takes one off this value: 2 becomes 1 and then 0, where later ticks leave it.
  GlobalConfig::CGIGetConfigNew = 2;
  global->OnTimer(0, 0);  // tick 0 runs the storage test too
  EXPECT_EQ(1, GlobalConfig::CGIGetConfigNew.load());
  EXPECT_GT(GlobalInfo::TimeNow.load(), 0);
  EXPECT_EQ(0, GlobalInfo::DiskState.load());
  EXPECT_GT(GlobalInfo::DiskTotalSum.load(), 0);
  rmdir(dir.c_str());
  global->OnTimer(0, 1);  // storage gone, but only every 600th tick tests it
  EXPECT_FALSE(GlobalInfo::MemoryMode.load());
  EXPECT_EQ(0, GlobalConfig::CGIGetConfigNew.load());
  global->OnTimer(0, 600);
  EXPECT_TRUE(GlobalInfo::MemoryMode.load());
  EXPECT_EQ(-1, GlobalInfo::DiskState.load());
  LOG_AT(LOG_DEBUG, "t:memory mode again: dropped");
  LOG_AT(LOG_INFO, "t:kept");
  // Counts the debug record written while storage was usable and the info record, which memory
  // mode does not hold back.
  EXPECT_EQ(2, g_records.load());
  // Takes the sink away and restores a quiet level, so that later cases in this process neither
  // count nor print records.
  LogService_SetSink(nullptr);
  LogService_SetLogLevel(LOG_FATAL);
  global->OnTimer(0, 601);
  EXPECT_EQ(0, GlobalConfig::CGIGetConfigNew.load());  // never below 0
  EXPECT_EQ(0, global->DeInit());
}

TEST(GlobalInfoLifecycle, CacheUploadStatsWithoutTheModule) {
  GlobalInfo::CacheDataSize = 77;
  // A failed read must leave the old size in place and the updated flag down, so that 77 is not
  // taken for a fresh figure.
  EXPECT_FALSE(GlobalInfo::getCacheUploadStats());
  EXPECT_EQ(77, GlobalInfo::CacheDataSize.load());
  EXPECT_FALSE(GlobalInfo::CacheUpdatedFlag.load());
}

}  // namespace
