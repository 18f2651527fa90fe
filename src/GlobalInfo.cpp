/*
 * Holds the daemon's process-wide state with its starting values, and the operations that change
 * or read it in step. The counters are mostly atomics that can be loaded alone; mMutex is added
 * where several belong together or a test and a store must not be split. The list of recent file
 * ids has its own lock, so it does not contend with the counters. computeDiskCacheLimit touches no
 * shared state: it works from its arguments and leaves storing the result to the caller.
 */
#include "GlobalInfo.h"

#include "log/LogService.h"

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
// Indexed by the mode's number, so the order of the names must follow the values of the
// enumeration.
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

// The mutex is built on the first call, and the language lets just one thread build it.
publiclib::Mutex& FileIdListLock() {
  static publiclib::Mutex g_fileIDListLock;
  return g_fileIDListLock;
}
std::list<int64_t> g_listFileID;

}  // namespace

GlobalInfo::GlobalInfo() {}

const char* GlobalInfo::UploadModeName(int mode) {
  // The table has four entries; the test keeps a mode such as -1 or 4 from indexing outside it.
  if (mode < 0 || mode > 3) return "eUploadMode_Unknown";
  return UploadModeStr[mode];
}

// Change the mode through here rather than by storing to MemoryMode, or the log service is not
// told.
void GlobalInfo::setMemoryMode(bool on) {
  MemoryMode = on;
  LogService_SetMemoryMode(on);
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
  // The cache size replaces the old figure, while written data adds to a running sum. Both are in
  // whole MB, the division dropping the rest: 1572864 bytes count as 1.
  DiskCacheSum = cacheBytes / (1 << 20);
  DiskWriteSum += writtenBytes / (1 << 20);
}

void GlobalInfo::getDiskInfo(int64_t& cacheMB, int64_t& writtenMB) {
  // The same lock as in updateDiskInfo, so both figures come from the same update.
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
  // Reads and zeroes in one step, so each byte count added lands in exactly one reading.
  return Http_Download_Size.exchange(0);
}

void GlobalInfo::updateDownloadInfo(int64_t httpBytes, int64_t peerDownBytes, int64_t peerUpBytes) {
  // Keeps the three additions together for others that take mMutex; a bare load of one sum can
  // still fall between them.
  publiclib::AutoLock lock(mMutex);
  HttpDownloadSum += httpBytes;
  P2PDownloadSum += peerDownBytes;
  P2PUploadSum += peerUpBytes;
}

void GlobalInfo::updateMaxHttpSpeed(int kbps) {
  publiclib::AutoLock lock(mMutex);
  // Comparing and storing are two steps. Without the lock a slower thread could overwrite a higher
  // maximum with its lower one.
  if (kbps > MaxHttpDownloadSpeed.load()) MaxHttpDownloadSpeed = kbps;
}

void GlobalInfo::SaveFileID(int64_t id) {
  publiclib::AutoLock lock(FileIdListLock());
  // At 150 entries the oldest goes first, so the list holds the latest ids in order of arrival. An
  // id saved twice appears twice.
  if (g_listFileID.size() >= kMaxSavedFileIds) g_listFileID.pop_front();
  g_listFileID.push_back(id);
}

void GlobalInfo::GetLastFileID(std::list<int64_t>& out) {
  publiclib::AutoLock lock(FileIdListLock());
  // A copy made under the lock, replacing what the caller's list held; later saves do not alter
  // it.
  out = g_listFileID;
}

void GlobalInfo::InitPeriodReportData() {
  unknownVideo.videoType = VIDEO_TYPE_UNKNOWN;
  freeVideo.videoType = VIDEO_TYPE_FREE;
  prepushVideo.videoType = VIDEO_TYPE_PREPUSH;
  paidVideo.videoType = VIDEO_TYPE_PAID;
}

// Starts from 80 % of the disk, or from the current limit when the total is unknown (0), and then
// only lowers it. With 100000 MB in total, 500 free, 3000 cached and a user cap of 32768, the
// limit goes from 80000 to 32768 to 3000.
int64_t GlobalInfo::computeDiskCacheLimit(uint64_t totalMB, uint64_t freeMB, int64_t cacheMB,
                                          int64_t userCapMB, int64_t currentLimit) {
  int64_t limit = currentLimit;
  if (totalMB != 0) {
    // 80 % without overflow for any 64-bit size; a limit past the signed
    // range stays at its top instead of turning negative.
    const uint64_t eighty = totalMB / 100 * 80 + totalMB % 100 * 80 / 100;
    limit = eighty > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(eighty);
  }
  // A user cap of 0 or less means no cap, and a cap above the limit does not raise it.
  if (userCapMB > 0 && limit > 0 && userCapMB < limit) limit = userCapMB;
  // With 1 to 999 MB free the cache may not grow past its present size. A free figure of 0 does
  // not trigger this, nor does an empty cache, which would otherwise bring the limit down to 0.
  if (freeMB >= 1 && freeMB <= 999 && cacheMB > 0 && cacheMB < limit) limit = cacheMB;
  return limit;
}
