// Life cycle of the global state: start-up and shut-down, the 1 s timer and
// the idle worker, the local identity, the watchdog, the system statistics and
// the storage test.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CachePaths.h"
#include "GlobalConfig.h"
#include "GlobalInfo.h"
#include "p2p/p2pservice/base/P2PCommon.h"
#include "platform/meshcore/meshcoreEx.h"
#include "publiclib/pi/utility/piSystem.h"

// The paths and identity texts are written before the timer and the worker start, because OnTimer
// reads StorageDir at once and this method writes it without a lock. A null or empty path leaves
// the path texts, MemoryMode and DiskState as they were. checkDiskState then skips its test if
// StorageDir is still empty.
int GlobalInfo::Init(const char* path) {
  time_t now = time(nullptr);
  AppStartTime = static_cast<int64_t>(now);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) AppStartTM = local;

  if (path != nullptr && path[0] != '\0') {
    const std::string base = path;
    StorageDir = base;
    DataDir = cachepaths::DataDir(base);
    CacheDBPath = cachepaths::DbPath(base, cachepaths::kMediaCacheDb);
    P2PUploadStatDBPath = cachepaths::DbPath(base, cachepaths::kUploadStatDb);
    KVConfigDBPath = cachepaths::DbPath(base, cachepaths::kKVConfigDb);
    setMemoryMode(false);
    DiskState = 0;
  }

  // The order matters: loadLocalGlobalInfo may replace UploadMode with the stored value, and the
  // rule must then run on that value. With a stored mode of 3, the limit comes from the
  // eUploadMode_Limit case.
  InitModeItems();
  loadLocalGlobalInfo();
  adjustUploadControlByUploadMode(UploadMode.load());

  m_timer.Start(this, &GlobalInfo::OnTimer, 1000);
  m_worker.SetOwner(this, &GlobalInfo::WorkerMain);
  m_worker.Start();

  InitPeriodReportData();
  return 0;
}

int GlobalInfo::DeInit() {
  m_worker.Join(publiclib::Thread::kInfinite);
  m_timer.Stop();
  return 0;
}

void GlobalInfo::OnTimer(int /*timerId*/, int tick) {
  TimeNow = static_cast<int64_t>(time(nullptr));
  updateDiskStat();
  // The counter is lowered by one without going below zero, even when another thread writes it at
  // the same moment. If 3 was read and 10 is stored meanwhile, the exchange fails, pending becomes
  // 10 and the next try stores 9. A plain decrement after the check could undercut a fresh 0.
  int pending = GlobalConfig::CGIGetConfigNew.load();
  while (pending > 0 &&
         !GlobalConfig::CGIGetConfigNew.compare_exchange_weak(pending, pending - 1)) {
  }
  // 600 ticks of 1000 ms put ten minutes between two storage tests.
  if (tick % 600 == 0) checkDiskState();
}

int GlobalInfo::ThreadProc() {
  while (!m_worker.IsStop()) m_worker.Wait(60000);
  return 0;
}

void GlobalInfo::loadLocalGlobalInfo() {
  publiclib::AutoLock lock(mMutex);
  MacAddress = getLocalMac();
  DeviceNodeId = getLocalNodeId();
  GUID = MacAddress;
  std::string ip;
  // When the address cannot be read, LocalIP keeps its earlier text.
  if (getLocalIP(ip) == 0) LocalIP = ip;

  loadUploadValues();
}

// ---- Watchdog ----

namespace {
// Plain variables suffice because the watchdog runs on the main thread alone.
bool g_watchStarted = false;
uint64_t g_lastUpdateReportSeqIdTime = 0;
int64_t g_lastUpdateReportSeqId = 0;
}  // namespace

// The check is "elapsed < limit", so a standstill of 600000 ms still passes and one of 600001 ms
// trips.
std::atomic<uint64_t> GlobalInfo::WatchdogLimitMs{600001};

uint64_t GlobalInfo::WatchdogNowMs() { return publiclib::piGetUpTimeUS() / 1000u; }

bool GlobalInfo::isAppStatusInvalid() { return checkAppStatusAt(WatchdogNowMs()); }

bool GlobalInfo::checkAppStatusAt(uint64_t nowMs) {
  const int64_t seq = Report_Seq_ID.load();
  // The first call goes on through the checks below: the number equals itself and no time has
  // passed, so with the default limit it returns false.
  if (!g_watchStarted) {
    g_watchStarted = true;
    g_lastUpdateReportSeqIdTime = nowMs;
    g_lastUpdateReportSeqId = seq;
  }
  char line[1024];
  // Any difference restarts the watch, not just an increase. The log line shows the old values, so
  // it must be made before they are overwritten.
  if (seq != g_lastUpdateReportSeqId) {
    memset(line, 0, sizeof(line));
    snprintf(line, sizeof(line),
             "[APP-Check] lastUpdateReportSeqIdTime=%llu lastUpdateReportSeqId=%lld \n",
             static_cast<unsigned long long>(g_lastUpdateReportSeqIdTime),
             static_cast<long long>(g_lastUpdateReportSeqId));
    // The full 1024 bytes are handed over, not just the text, which is why the buffer is zeroed
    // before each use.
    ZMP2P_LogInfo(line, sizeof(line));
    g_lastUpdateReportSeqIdTime = nowMs;
    g_lastUpdateReportSeqId = seq;
    return false;
  }
  // Both times are unsigned, so a plain difference would wrap. With a last move at 1000 and a call
  // at 900, the result is 0 instead of a huge number that would trip the watchdog.
  const uint64_t elapsed =
      nowMs >= g_lastUpdateReportSeqIdTime ? nowMs - g_lastUpdateReportSeqIdTime : 0;
  // A trip changes none of the stored values, so later calls go on returning true until the
  // sequence number moves.
  if (elapsed < WatchdogLimitMs.load()) return false;
  memset(line, 0, sizeof(line));
  snprintf(
      line, sizeof(line),
      "[APP-Check] currentCheckTime=%llu lastUpdateReportSeqIdTime=%llu currentReportSeqId=%lld "
      "lastUpdateReportSeqId=%lld No GlobalInfo::Report_Seq_ID. APP stop and restart.\n",
      static_cast<unsigned long long>(nowMs),
      static_cast<unsigned long long>(g_lastUpdateReportSeqIdTime), static_cast<long long>(seq),
      static_cast<long long>(seq));
  ZMP2P_LogInfo(line, sizeof(line));
  return true;
}

// ---- System statistics ----

void GlobalInfo::updateSystemStat() {
  updateDiskStat();
  refreshProcessStat();
}

void GlobalInfo::updateDiskStat() {
  publiclib::AutoLock lock(mMutex);
  uint64_t total = 0, free = 0;
  // When the query fails, the total, the free space and the limit all keep their last values.
  if (getSdCardInfos(StorageDir.c_str(), total, free) == 0) {
    DiskTotalSum = static_cast<int64_t>(total);
    DiskFreeSum = static_cast<int64_t>(free);
    // The current limit is also an input, so a reported total of 0 leaves it standing. A total of
    // 10000 MB with 5000 MB free and no user cap gives 8000 MB.
    DiskCacheLimit = computeDiskCacheLimit(total, free, DiskCacheSum.load(),
                                           UserDiskCacheLimit.load(), DiskCacheLimit.load());
  }

  // Set on the first call, so the week counts from then and starts anew with the process. mMutex
  // guards it. 604800000 ms are seven days.
  static uint64_t lastTime = static_cast<uint64_t>(publiclib::piGetSystemTimeMS());
  const uint64_t now = static_cast<uint64_t>(publiclib::piGetSystemTimeMS());
  if (now - lastTime > 604800000ull) {
    DiskWriteSum = 0;
    lastTime = now;
  }
}

namespace {
// Never destroyed: a reader may still run while the process exits.
publiclib::Mutex& ProcessStatLock() {
  static publiclib::Mutex* lock = new publiclib::Mutex;
  return *lock;
}
bool g_processStatRead GUARDED_BY(ProcessStatLock()) = false;
uint64_t g_processStatAtMs GUARDED_BY(ProcessStatLock()) = 0;  // monotonic
}  // namespace

void GlobalInfo::refreshProcessStat() {
  publiclib::AutoLock lock(ProcessStatLock());
  const uint64_t now = publiclib::piGetUpTimeUS() / 1000u;
  // The flag forces a reading on the first call, whatever the clock says. After a reading at 5000
  // ms, a call at 5999 returns here and one at 6000 reads again. The clock is read under the lock,
  // so the stored time is not ahead of it and the difference cannot wrap.
  if (g_processStatRead && now - g_processStatAtMs < kProcessStatMaxAgeMs) return;
  g_processStatRead = true;
  g_processStatAtMs = now;
  double appMemory = 0.0;
  if (getAppMemory(appMemory) == 0) AppMemorySize = appMemory;
  MemInfo mem;
  if (getMemInfo(&mem) == 0) FreeMemorySize = mem.free;
  // The sampler must be updated before its result is fetched, or AppCPURate would show the
  // previous interval.
  update_cpu_usage();
  AppCPURate = get_cur_cpu_usage();
}

void GlobalInfo::checkDiskState() {
  if (StorageDir.empty() || MemoryMode.load()) return;
  int state = CheckSDCard(StorageDir.c_str());
  DiskState = state;
  if (state != 0) setMemoryMode(true);
}

int CheckSDCard(const char* path) {
  int access = -1, readWrite = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    access = TestAccess(path);
    readWrite = TestReadAndWrite(path);
    // Two independent probes must agree. 2 and 2 mean usable; 1 and 1 mean unusable without
    // another try. If they still differ after three rounds, the lower one decides, so 2 and 1 end
    // as -1.
    if (access == readWrite) return access == 2 ? 0 : -1;
    usleep(200);
  }
  return (access < readWrite ? access : readWrite) == 2 ? 0 : -1;
}

int TestAccess(const char* path) {
  if (path == nullptr) return -1;
  char resolved[PATH_MAX];
  // Resolving fails for a missing path and follows symlinks, so the checks below apply to the real
  // target.
  if (realpath(path, resolved) == nullptr) return -1;
  if (access(resolved, F_OK) != 0) return -1;
  if (access(resolved, R_OK) != 0) return 0;
  if (access(resolved, W_OK) != 0) return 1;
  return 2;
}

int TestReadAndWrite(const char* path) {
  if (path == nullptr) return -1;
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) return -1;
  struct stat st;
  const bool isDir = stat(resolved, &st) == 0 && S_ISDIR(st.st_mode);
  // Opening read-only works for a directory as well as for a file, so one call serves both.
  int fd = open(resolved, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  close(fd);

  if (!isDir) {
    // A file given as storage path is tested for writing without being
    // truncated or removed.
    fd = open(resolved, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 1;
    close(fd);
    return 2;
  }
  // The probe name is predictable and the storage may be shared: create it
  // exclusively and never through a symlink; a name already taken is skipped.
  const long stamp = static_cast<long>(time(nullptr));
  // The stamp has whole seconds, so two tests in one second want the same name. Later attempts add
  // a suffix from -1 to -7; when all eight names are taken, the result is 1.
  for (int attempt = 0; attempt < 8; ++attempt) {
    char probe[PATH_MAX + 64];
    if (attempt == 0)
      snprintf(probe, sizeof(probe), "%s/%s-%ld", resolved, "test", stamp);
    else
      snprintf(probe, sizeof(probe), "%s/%s-%ld-%d", resolved, "test", stamp, attempt);
    fd = open(probe, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      unlink(probe);
      return 2;
    }
    // Only a taken name is worth another attempt. Other errors, such as a read-only file system,
    // would meet the next name too.
    if (errno != EEXIST) return 1;
  }
  return 1;
}

bool GlobalInfo::getCacheUploadStats() {
  int ready = 0;
  ZMP2P_CheckVfsInitFinish(&ready);
  if (ready == 0) {
    printf(
        "[VFS-Init] VFS not init finished, cannot get cache upload stats, return false ( "
        "VfsInitFinish=%d ).\n",
        0);
    return false;
  }
  int64_t data = 0, uploaded = 0;
  ZMP2P_GetCacheUploadSize(&data, &uploaded);
  CacheUpdatedFlag = true;
  CacheUploadSize = uploaded;
  CacheDataSize = data;
  // The data already cached counts as available along with the free space, which is converted from
  // MB to bytes. With 1 GiB cached, 2048 MB free and 4 GiB set, CacheSpaceSize becomes 3 GiB.
  const int64_t available = data + DiskFreeSum.load() * (int64_t(1) << 20);
  const int64_t set = CacheSpaceSizeSet.load();
  CacheSpaceSize = set < available ? set : available;
  return true;
}
