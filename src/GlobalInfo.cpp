#include "GlobalInfo.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "DebugTool.h"
#include "GlobalConfig.h"
#include "app/prepush/HLSInfo.h"
#include "app/prepush/meshcoreEx.h"
#include "p2p/p2pservice/P2PCommon.h"
#include "p2p/p2pservice/P2PConfig.h"
#include "p2p/p2pservice/P2PGlobalInfo.h"
#include "p2p/p2pupload/P2PUploadManager.h"
#include "p2p/p2pvfs/P2PVirtualFileManager.h"
#include "publiclib/Singleton.h"
#include "publiclib/pi/utility/piSystem.h"

const std::string GlobalInfo::AppVersion = "1.0.0.0107";
const int GlobalInfo::AppVersionCode = 1000107;
int GlobalInfo::Platform = 981107;
int GlobalInfo::Sdtform = 9100;
int GlobalInfo::ChannelID = 7;
std::string GlobalInfo::MacAddress = "0";
std::string GlobalInfo::MacAddressSet = "0";
std::string GlobalInfo::GUID = "666666666666";
std::string GlobalInfo::DeviceNodeId = "0";
std::string GlobalInfo::LocalIP;

std::string GlobalInfo::StorageDir;
std::string GlobalInfo::DataDir;
std::string GlobalInfo::CacheDBPath;
std::string GlobalInfo::P2PUploadStatDBPath;
std::string GlobalInfo::KVConfigDBPath;

std::atomic<bool> GlobalInfo::MemoryMode{true};
std::atomic<int> GlobalInfo::DiskState{0};
std::atomic<int> GlobalInfo::UploadMode{eUploadMode_UnLimit};
std::atomic<int> GlobalInfo::UploadProfitMode{1};
std::atomic<bool> GlobalInfo::UploadForbid{false};
const char* const GlobalInfo::UploadModeStr[4] = {"eUploadMode_Forbid", "eUploadMode_UnLimit",
                                                  "eUploadMode_Balance", "eUploadMode_Limit"};

std::atomic<int> GlobalInfo::P2PUploadSpeedLimit{200};
std::atomic<int> GlobalInfo::P2PUploadSpeed{0};
std::atomic<int64_t> GlobalInfo::LastUploadTime{0};
std::atomic<int> GlobalInfo::LastUploadTestResult{0};
std::atomic<uint32_t> GlobalInfo::LastUploadTestIP{0};
std::atomic<int64_t> GlobalInfo::LastUploadTestTime{0};
std::atomic<int> GlobalInfo::LastUploadAdjustResult{0};
std::atomic<int> GlobalInfo::P2PPingCost{0};
std::atomic<int> GlobalInfo::ReceivePunchCounter{0};
std::atomic<int> GlobalInfo::RejectPunchCounter{0};

std::atomic<int64_t> GlobalInfo::DiskTotalSum{0};
std::atomic<int64_t> GlobalInfo::DiskFreeSum{0};
std::atomic<int64_t> GlobalInfo::DiskCacheSum{0};
std::atomic<int64_t> GlobalInfo::DiskWriteSum{0};
std::atomic<int64_t> GlobalInfo::DiskCacheLimit{4096};
std::atomic<int64_t> GlobalInfo::UserDiskCacheLimit{0};
std::atomic<int> GlobalInfo::DiskCacheFileCount{0};
std::atomic<int> GlobalInfo::CacheErrorCounter{0};

std::atomic<double> GlobalInfo::AppMemorySize{0.0};
std::atomic<int64_t> GlobalInfo::FreeMemorySize{0};
std::atomic<int> GlobalInfo::AppCPURate{0};
std::atomic<int64_t> GlobalInfo::TimeNow{0};
int64_t GlobalInfo::AppStartTime = 0;
struct tm GlobalInfo::AppStartTM = {};
std::atomic<int64_t> GlobalInfo::LastWebDebugInfoVisitTime{0};

int GlobalInfo::CacheSpaceSizeFromParam = 0;
std::atomic<int64_t> GlobalInfo::CacheSpaceSizeSet{0};
std::atomic<int64_t> GlobalInfo::CacheSpaceSize{0};
std::atomic<int64_t> GlobalInfo::CacheDataSize{0};
std::atomic<int64_t> GlobalInfo::CacheUploadSize{0};
std::atomic<bool> GlobalInfo::CacheUpdatedFlag{false};
const int GlobalInfo::CacheUpdateInterval = 300;

std::atomic<int64_t> GlobalInfo::P2PUploadSum{0};
std::atomic<int64_t> GlobalInfo::P2PDownloadSum{0};
std::atomic<int64_t> GlobalInfo::HttpDownloadSum{0};
std::atomic<int64_t> GlobalInfo::Http_Download_Size{0};
std::atomic<int> GlobalInfo::MaxHttpDownloadSpeed{0};
std::atomic<int> GlobalInfo::P2PHeartBeatErrorCode{0};
std::atomic<int> GlobalInfo::P2PUDPNetErrorCode{0};

const int GlobalInfo::Report_Interval = 60;
std::atomic<int64_t> GlobalInfo::Report_Seq_ID{0};
PeriodReportData GlobalInfo::unknownVideo;
PeriodReportData GlobalInfo::freeVideo;
PeriodReportData GlobalInfo::prepushVideo;
PeriodReportData GlobalInfo::paidVideo;

publiclib::Mutex GlobalInfo::mMutex;
std::map<int, ModeItem> GlobalInfo::mUploadModeItems;

namespace {

const size_t kMaxSavedFileIds = 150;

publiclib::Mutex& FileIdListLock() {
  static publiclib::Mutex g_fileIDListLock;
  return g_fileIDListLock;
}
std::list<int64_t> g_listFileID;

// Persisted upload values. The key-value settings store is not opened by the
// start-up sequence, so writes are dropped and reads find nothing: the values
// live in memory only and every start begins from the compiled-in ones.
void SaveUploadValue(const char* /*key*/, long long /*value*/) {}
bool LoadUploadValue(const char* /*key*/, long long& /*value*/) { return false; }

}  // namespace

GlobalInfo::GlobalInfo() {}

const char* GlobalInfo::UploadModeName(int mode) {
  if (mode < 0 || mode > 3) return "eUploadMode_Unknown";
  return UploadModeStr[mode];
}

int GlobalInfo::Init(const char* path) {
  time_t now = time(nullptr);
  AppStartTime = static_cast<int64_t>(now);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) AppStartTM = local;

  if (path != nullptr && path[0] != '\0') {
    const std::string base = path;
    StorageDir = base;
    DataDir = base + "/files/";
    CacheDBPath = base + "/db/mcs.db";
    P2PUploadStatDBPath = base + "/db/p2puploadstat.db";
    KVConfigDBPath = base + "/db/kvconfig.db";
    MemoryMode = false;
    DiskState = 0;
  }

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
  updateSystemStat();
  int pending = GlobalConfig::CGIGetConfigNew.load();
  while (pending > 0 &&
         !GlobalConfig::CGIGetConfigNew.compare_exchange_weak(pending, pending - 1)) {
  }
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
  if (getLocalIP(ip) == 0) LocalIP = ip;

  long long value = 0;
  if (LoadUploadValue("UploadMode", value)) UploadMode = static_cast<int>(value);
  if (LoadUploadValue("UploadProfitMode", value)) UploadProfitMode = static_cast<int>(value);
  if (LoadUploadValue("LastUploadTestIP", value)) LastUploadTestIP = static_cast<uint32_t>(value);
  if (LoadUploadValue("LastUploadTestTime", value)) LastUploadTestTime = value;
  if (LoadUploadValue("LastUploadTestResult", value))
    LastUploadTestResult = static_cast<int>(value);
  if (LoadUploadValue("LastUploadAdjustResult", value))
    LastUploadAdjustResult = static_cast<int>(value);
}

int64_t GlobalInfo::getDiskCacheLimit() {
  publiclib::AutoLock lock(mMutex);
  return DiskCacheLimit.load();
}

void GlobalInfo::setDiskCacheLimit(int64_t mb) {
  publiclib::AutoLock lock(mMutex);
  DiskCacheLimit = mb;
}

void GlobalInfo::updateDiskInfo(int64_t cacheBytes, int64_t writtenBytes) {
  publiclib::AutoLock lock(mMutex);
  DiskCacheSum = cacheBytes / (1 << 20);
  DiskWriteSum += writtenBytes / (1 << 20);
}

void GlobalInfo::getDiskInfo(int64_t& cacheMB, int64_t& writtenMB) {
  publiclib::AutoLock lock(mMutex);
  cacheMB = DiskCacheSum.load();
  writtenMB = DiskWriteSum.load();
}

void GlobalInfo::updateHttpDownloadSize(int64_t bytes) {
  publiclib::AutoLock lock(mMutex);
  Http_Download_Size += bytes;
}

int64_t GlobalInfo::getAndResetHttpDownloadSize() {
  publiclib::AutoLock lock(mMutex);
  return Http_Download_Size.exchange(0);
}

void GlobalInfo::updateDownloadInfo(int64_t httpBytes, int64_t peerDownBytes, int64_t peerUpBytes) {
  publiclib::AutoLock lock(mMutex);
  HttpDownloadSum += httpBytes;
  P2PDownloadSum += peerDownBytes;
  P2PUploadSum += peerUpBytes;
}

void GlobalInfo::updateMaxHttpSpeed(int kbps) {
  publiclib::AutoLock lock(mMutex);
  if (kbps > MaxHttpDownloadSpeed.load()) MaxHttpDownloadSpeed = kbps;
}

void GlobalInfo::SaveFileID(int64_t id) {
  publiclib::AutoLock lock(FileIdListLock());
  if (g_listFileID.size() >= kMaxSavedFileIds) g_listFileID.pop_front();
  g_listFileID.push_back(id);
}

void GlobalInfo::GetLastFileID(std::list<int64_t>& out) {
  publiclib::AutoLock lock(FileIdListLock());
  out = g_listFileID;
}

void GlobalInfo::InitPeriodReportData() {
  unknownVideo.videoType = VIDEO_TYPE_UNKNOWN;
  freeVideo.videoType = VIDEO_TYPE_FREE;
  prepushVideo.videoType = VIDEO_TYPE_PREPUSH;
  paidVideo.videoType = VIDEO_TYPE_PAID;
}

// ---- Watchdog ----

namespace {
bool g_watchStarted = false;
uint64_t g_lastUpdateReportSeqIdTime = 0;
int64_t g_lastUpdateReportSeqId = 0;
const uint64_t kWatchdogLimitMs = 600001;
}  // namespace

uint64_t GlobalInfo::WatchdogNowMs() { return publiclib::piGetUpTimeUS() / 1000u; }

bool GlobalInfo::isAppStatusInvalid() { return checkAppStatusAt(WatchdogNowMs()); }

bool GlobalInfo::checkAppStatusAt(uint64_t nowMs) {
  const int64_t seq = Report_Seq_ID.load();
  if (!g_watchStarted) {
    g_watchStarted = true;
    g_lastUpdateReportSeqIdTime = nowMs;
    g_lastUpdateReportSeqId = seq;
  }
  char line[1024];
  if (seq != g_lastUpdateReportSeqId) {
    memset(line, 0, sizeof(line));
    snprintf(line, sizeof(line),
             "[APP-Check] lastUpdateReportSeqIdTime=%llu lastUpdateReportSeqId=%lld \n",
             static_cast<unsigned long long>(g_lastUpdateReportSeqIdTime),
             static_cast<long long>(g_lastUpdateReportSeqId));
    ZMP2P_LogInfo(line, sizeof(line));
    g_lastUpdateReportSeqIdTime = nowMs;
    g_lastUpdateReportSeqId = seq;
    return false;
  }
  const uint64_t elapsed =
      nowMs >= g_lastUpdateReportSeqIdTime ? nowMs - g_lastUpdateReportSeqIdTime : 0;
  if (elapsed < kWatchdogLimitMs) return false;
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

int64_t GlobalInfo::computeDiskCacheLimit(uint64_t totalMB, uint64_t freeMB, int64_t cacheMB,
                                          int64_t userCapMB, int64_t currentLimit) {
  int64_t limit = currentLimit;
  if (totalMB != 0) {
    // 80 % without overflow for any 64-bit size; a limit past the signed
    // range stays at its top instead of turning negative.
    const uint64_t eighty = totalMB / 100 * 80 + totalMB % 100 * 80 / 100;
    limit = eighty > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(eighty);
  }
  if (userCapMB > 0 && limit > 0 && userCapMB < limit) limit = userCapMB;
  if (freeMB >= 1 && freeMB <= 999 && cacheMB > 0 && cacheMB < limit) limit = cacheMB;
  return limit;
}

void GlobalInfo::updateSystemStat() {
  publiclib::AutoLock lock(mMutex);
  double appMemory = 0.0;
  if (getAppMemory(appMemory) == 0) AppMemorySize = appMemory;
  MemInfo mem;
  if (getMemInfo(&mem) == 0) FreeMemorySize = mem.free;

  uint64_t total = 0, free = 0;
  if (getSdCardInfos(StorageDir.c_str(), total, free) == 0) {
    DiskTotalSum = static_cast<int64_t>(total);
    DiskFreeSum = static_cast<int64_t>(free);
    DiskCacheLimit = computeDiskCacheLimit(total, free, DiskCacheSum.load(),
                                           UserDiskCacheLimit.load(), DiskCacheLimit.load());
  }

  update_cpu_usage();
  AppCPURate = get_cur_cpu_usage();

  static uint64_t lastTime = static_cast<uint64_t>(publiclib::piGetSystemTimeMS());
  const uint64_t now = static_cast<uint64_t>(publiclib::piGetSystemTimeMS());
  if (now - lastTime > 604800000ull) {
    DiskWriteSum = 0;
    lastTime = now;
  }
}

void GlobalInfo::checkDiskState() {
  if (StorageDir.empty() || MemoryMode.load()) return;
  int state = CheckSDCard(StorageDir.c_str());
  DiskState = state;
  if (state != 0) MemoryMode = true;
}

int CheckSDCard(const char* path) {
  int access = -1, readWrite = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    access = TestAccess(path);
    readWrite = TestReadAndWrite(path);
    if (access == readWrite) return access == 2 ? 0 : -1;
    usleep(200);
  }
  return (access < readWrite ? access : readWrite) == 2 ? 0 : -1;
}

int TestAccess(const char* path) {
  if (path == nullptr) return -1;
  char resolved[PATH_MAX];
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
  const int64_t available = data + DiskFreeSum.load() * (int64_t(1) << 20);
  const int64_t set = CacheSpaceSizeSet.load();
  CacheSpaceSize = set < available ? set : available;
  return true;
}

// ---- Upload-mode control ----

int GlobalInfo::adjustUploadControlByUploadMode(int mode) {
  UploadForbid = false;
  int limit = P2PConfig::P2PUploadSpeedNormalLimit.load();
  switch (mode) {
    case eUploadMode_Forbid:
      limit = GlobalConfig::P2PMinUploadSpeedForOnePeer.load();
      UploadForbid = true;
      break;
    case eUploadMode_UnLimit:
      limit = P2PConfig::P2PUploadSpeedMaxLimit.load();
      P2PConfig::PunchMaxRecvTimesPerSecond = 2;
      break;
    case eUploadMode_Balance: {
      const int test = LastUploadTestResult.load();
      const int adjust = LastUploadAdjustResult.load();
      if (test > 0 && adjust > 0) {
        const int best = test > adjust ? test : adjust;
        if (best < limit && best > 50)
          limit = static_cast<int>(static_cast<int64_t>(best) * 80 / 100);
      }
      break;
    }
    case eUploadMode_Limit:
      limit = P2PConfig::P2PUploadSpeedMinLimit.load();
      P2PConfig::PunchMaxRecvTimesPerSecond = 1;
      break;
    default:
      break;
  }
  if (P2PUploadManager* manager = publiclib::Singleton<P2PUploadManager>::GetInstance())
    manager->setUploadSpeedLimit(limit);
  return 0;
}

void GlobalInfo::setUploadMode(int mode, int profitMode) {
  UploadProfitMode = profitMode;
  UploadMode = mode;
  SaveUploadValue("UploadMode", mode);
  SaveUploadValue("UploadProfitMode", profitMode);
  adjustUploadControlByUploadMode(mode);
}

void GlobalInfo::setUploadTestResult(uint32_t serverIp, int speedKBps) {
  LastUploadTestIP = serverIp;
  LastUploadTestTime = static_cast<int64_t>(time(nullptr));
  LastUploadTestResult = speedKBps;
  SaveUploadValue("LastUploadTestIP", serverIp);
  SaveUploadValue("LastUploadTestTime", LastUploadTestTime.load());
  SaveUploadValue("LastUploadTestResult", speedKBps);
  adjustUploadControlByUploadMode(UploadMode.load());
}

void GlobalInfo::setUploadAdjustResult(int speedKBps) {
  LastUploadAdjustResult = speedKBps;
  SaveUploadValue("LastUploadAdjustResult", speedKBps);
}

ModeItem GlobalInfo::InitModeItem(int mode) {
  ModeItem item;
  item.mode = mode;
  if (mode == 1) {
    item.ranges.push_back({1000, 1400});
    item.ranges.push_back({1800, 2400});
  } else if (mode == 2 || mode == 3) {
    item.ranges.push_back({1800, 2400});
  }
  return item;
}

void GlobalInfo::InitModeItems() {
  publiclib::AutoLock lock(mMutex);
  for (int mode = 1; mode <= 3; ++mode)
    if (mUploadModeItems.find(mode) == mUploadModeItems.end())
      mUploadModeItems[mode] = InitModeItem(mode);
}

void GlobalInfo::setModeItems(std::map<int, ModeItem> items) {
  publiclib::AutoLock lock(mMutex);
  mUploadModeItems.swap(items);
}

std::map<int, ModeItem> GlobalInfo::getModeItems() {
  publiclib::AutoLock lock(mMutex);
  return mUploadModeItems;
}

bool GlobalInfo::judgeModeTime(int mode, struct tm now) {
  std::vector<ModeTimeRange> ranges;
  {
    publiclib::AutoLock lock(mMutex);
    std::map<int, ModeItem>::const_iterator it = mUploadModeItems.find(mode);
    if (it == mUploadModeItems.end()) return false;
    ranges = it->second.ranges;
  }
  const int hhmm = now.tm_hour * 100 + now.tm_min;
  for (const ModeTimeRange& r : ranges)
    if (r.from <= hhmm && hhmm <= r.to) return true;
  return false;
}

int GlobalInfo::getHttpSpeedLimit() {
  struct tm local;
  const bool known = getLocalTime(&local) == 0;
  return getHttpSpeedLimitAt(known ? &local : nullptr);
}

int GlobalInfo::getHttpSpeedLimitAt(const struct tm* localNow) {
  publiclib::AutoLock lock(mMutex);
  static int updateSpeedCounter = 0;
  // Without a local time the daytime rule applies.
  int hour = 12;
  if (localNow != nullptr) {
    hour = localNow->tm_hour;
    if (hour == 3 || hour == 4) {
      ++updateSpeedCounter;
      if (updateSpeedCounter <= 3) return 0;
    } else {
      updateSpeedCounter = 0;
    }
  }
  const int64_t fastest = MaxHttpDownloadSpeed.load();
  int64_t cap = (hour >= 2 && hour <= 7) ? fastest * 40 / 100 : fastest / 5;
  if (cap >= 1 && cap <= 199) cap = 200;
  return static_cast<int>(cap);
}

// ---- Status page text ----

namespace {

const size_t kDebugInfoSize = 4096;

// Appends one formatted line into the space left; a cut line ends the text
// at the buffer's last byte.
__attribute__((format(printf, 3, 4))) void AppendLine(char* buffer, size_t& used,
                                                      const char* format, ...) {
  if (used + 1 >= kDebugInfoSize) return;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer + used, kDebugInfoSize - used, format, args);
  va_end(args);
  if (n < 0) return;
  size_t room = kDebugInfoSize - 1 - used;
  used += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
}

struct tm LocalOf(time_t when) {
  struct tm value;
  if (localtime_r(&when, &value) == nullptr) memset(&value, 0, sizeof(value));
  return value;
}

}  // namespace

std::string& GlobalInfo::getDebugInfo(std::string& out) {
  double mem = -1.0;
  if (getAppMemory(mem) != 0) mem = -1.0;
  return formatDebugInfo(out, time(nullptr), mem);
}

void GlobalInfo::sendDebugInfo() {
  zmp2p::DebugTool* tool = zmp2p::DebugTool::GetInstance();
  if (tool == nullptr || !tool->IsConnected()) return;
  std::string text;
  getDebugInfo(text);
  P2PVirtualFileManager* files = publiclib::Singleton<P2PVirtualFileManager>::GetInstance();
  if (files != nullptr) files->getStatInfo2(text);
  zmp2p::DebugTool::SendDebugInfo(text.c_str());
}

std::string& GlobalInfo::formatDebugInfo(std::string& out, time_t now, double resMemMiB) {
  int64_t hlsUploadSum;
  int hlsMaxSpeed;
  {
    publiclib::AutoLock hls(HLS_UploadInfoMutex);
    hlsUploadSum = HLS_P2PLastUploadSum;
    hlsMaxSpeed = HLS_P2PMaxUloadSpeedKBPeriod;
  }

  publiclib::AutoLock lock(mMutex);
  char* buffer = new (std::nothrow) char[kDebugInfoSize];
  if (buffer == nullptr) {
    out.clear();
    return out;
  }
  memset(buffer, 0, kDebugInfoSize);
  size_t used = 0;

  const struct tm& st = AppStartTM;
  const struct tm cur = LocalOf(now);
  const int s = static_cast<int>(difftime(now, static_cast<time_t>(AppStartTime)));
  const int days = s / 86400;
  AppendLine(buffer, used,
             "Start:%04d/%02d/%02d-%02d:%02d:%02d, Run: %d days %d hour %d min %d seconds.  "
             "Now: %04d/%02d/%02d-%02d:%02d:%02d\r\n",
             st.tm_year + 1900, st.tm_mon + 1, st.tm_mday, st.tm_hour, st.tm_min, st.tm_sec, days,
             s / 3600 - days * 24, s / 60 - (s / 3600) * 60, s % 60, cur.tm_year + 1900,
             cur.tm_mon + 1, cur.tm_mday, cur.tm_hour, cur.tm_min, cur.tm_sec);

  const int mode = UploadMode.load();
  AppendLine(buffer, used,
             "CPU:%d%% ResMem:%.1lfMB UploadMode:%d,%s Disk:%s MemoryMode:%d DiskState:%d "
             "UploadForbid:%d\r\n",
             AppCPURate.load(), resMemMiB, mode, UploadModeName(mode), "allow",
             MemoryMode.load() ? 1 : 0, DiskState.load(), UploadForbid.load() ? 1 : 0);

  const struct tm up = LocalOf(static_cast<time_t>(LastUploadTime.load() / 1000));
  AppendLine(buffer, used,
             "P2PUploadLimitSpeed:%dKB/s, UploadMode:%d, UploadTestResult:%dKB/s "
             "LastUploadTime:%04d/%02d/%02d-%02d:%02d:%02d\r\n",
             P2PUploadSpeedLimit.load(), mode, LastUploadTestResult.load(), up.tm_year + 1900,
             up.tm_mon + 1, up.tm_mday, up.tm_hour, up.tm_min, up.tm_sec);

  const std::string desc = getDeviceDesc(MacAddress, ChannelID);
  const std::string punchIp = zmp2p::P2PGlobalInfo::GetPunchServerIPStr();
  AppendLine(buffer, used,
             "Platform:%d App Version:%s    Router IP:%s, Mac address:%s    DeviceDesc:%s    Nat "
             "Type:%d    P2PUin:%lld    P2PPunchServerIP:%s\r\n",
             Platform, AppVersion.c_str(), LocalIP.c_str(), MacAddress.c_str(), desc.c_str(),
             static_cast<int>(zmp2p::P2PGlobalInfo::NatType.load()),
             static_cast<long long>(zmp2p::P2PGlobalInfo::PeerServerUin.load()), punchIp.c_str());

  AppendLine(buffer, used, "HttpDownload:%lldKB    P2PDownload:%lldKB\r\n",
             static_cast<long long>(HttpDownloadSum.load() / 1024),
             static_cast<long long>(P2PDownloadSum.load() / 1024));

  AppendLine(buffer, used,
             "P2PUploadSize:%.2lfMB    P2PUploadSpeed:%dKB/s HLSUpload:%.2lfMB "
             "HLSUploadSpeed:%dKB/s\r\n",
             static_cast<double>(P2PUploadSum.load()) / 1048576.0, P2PUploadSpeed.load(),
             static_cast<double>(hlsUploadSum) / 1048576.0, hlsMaxSpeed);

  zmp2p::PSHeartBeatInfo& hb = zmp2p::P2PGlobalInfo::PSHBInfo;
  AppendLine(buffer, used,
             "P2PRecvPunchCounter:%u   P2PBitmapReqCounter:%d   P2PUploadSessionCounter:%d    "
             "P2PDataReqCounter:%d \r\n",
             hb.recvPunchCounter.load(), static_cast<int>(hb.bitmapReqCounter.load()),
             static_cast<int>(hb.uploadSessionCounter.load()),
             static_cast<int>(hb.dataReqCounter.load()));

  AppendLine(buffer, used, "P2PHeartBeatErrorCode:%d\r\n", P2PHeartBeatErrorCode.load());
  AppendLine(buffer, used, "P2PUDPNetErrorCode:%d\r\n", P2PUDPNetErrorCode.load());
  AppendLine(buffer, used, "P2PPingCost:%dms\r\n", P2PPingCost.load());
  AppendLine(buffer, used, "StorageDir:%s\r\n", StorageDir.c_str());
  AppendLine(buffer, used,
             "Storage Total Size:%lldMB Cache Total Size:%lldMB CacheLimit:%lldMB "
             "UserCacheLimit:%lldMB\r\n",
             static_cast<long long>(DiskTotalSum.load()),
             static_cast<long long>(DiskCacheSum.load()),
             static_cast<long long>(DiskCacheLimit.load()),
             static_cast<long long>(UserDiskCacheLimit.load()));

  out.assign(buffer, used);
  delete[] buffer;
  return out;
}
