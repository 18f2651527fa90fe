// Process-wide state of the daemon: identity, paths under the cache
// directory, operating modes, disk, memory and traffic figures, counters and
// the report sequence number that the watchdog watches.
//
// Class-wide numbers that several threads touch are atomics, read and written
// without a lock. The texts (MacAddress, GUID, paths, LocalIP ...) are set on
// the main thread before the other threads start and only read afterwards.
// GlobalInfo::mMutex (recursive) guards the operations marked "locked". It is
// taken before any other lock is held; inside it only the CPU sampler's lock,
// the P2P text lock and (loadLocalGlobalInfo) the key-value store's lock are
// taken. adjustUploadControlByUploadMode runs without it and takes the upload
// manager's lock. The upload setters run without it and write the persisted
// values through KVConfig, whose lock takes nothing inside it.
//
// The one object (publiclib::Singleton<GlobalInfo>) owns the 1000 ms timer
// (statistics every second, storage test every 600th tick) and an idle worker.
//
// GlobalInfo.cpp holds the state itself (fields, counters, saved file ids,
// cache-limit rule); GlobalInfoLifecycle.cpp the start-up, timer, worker,
// watchdog, system statistics and storage test; GlobalInfoUploadMode.cpp the
// upload-mode rule; GlobalInfoStatus.cpp the status text.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "PeriodReportData.h"
#include "publiclib/Mutex.h"
#include "publiclib/Thread.h"
#include "publiclib/TimerThread.h"

enum eUploadMode {
  eUploadMode_Forbid = 0,
  eUploadMode_UnLimit = 1,
  eUploadMode_Balance = 2,
  eUploadMode_Limit = 3,
};

// A local time of day range, each end written as hour * 100 + minute.
struct ModeTimeRange {
  int from;
  int to;
};

struct ModeItem {
  int mode;
  std::vector<ModeTimeRange> ranges;
};

class GlobalInfo {
 public:
  GlobalInfo();

  // Identity and version.
  static const std::string AppVersion;  // "1.0.0.0107"
  static const int AppVersionCode;      // 1000107
  static int Platform;                  // 981107
  static int Sdtform;                   // 9100
  static int ChannelID;                 // 7
  static std::string MacAddress;        // 12 upper-case hex digits, "0" unknown
  static std::string MacAddressSet;     // from the command line
  static std::string GUID;
  static std::string DeviceNodeId;
  static std::string LocalIP;

  // Paths (empty in memory mode).
  static std::string StorageDir;  // the cache path
  static std::string DataDir;     // "<cache path>/files/"
  static std::string CacheDBPath;
  static std::string P2PUploadStatDBPath;
  static std::string KVConfigDBPath;

  // Modes.
  static std::atomic<bool> MemoryMode;  // true: storage unusable
  static std::atomic<int> DiskState;    // 0 usable, -1 storage test failed
  static std::atomic<int> UploadMode;   // eUploadMode, any value kept
  static std::atomic<int> UploadProfitMode;
  static std::atomic<bool> UploadForbid;
  static const char* const UploadModeStr[4];
  // Name of an upload mode for the status page; a fixed text outside 0..3.
  static const char* UploadModeName(int mode);

  // Upload figures.
  static std::atomic<int> P2PUploadSpeedLimit;  // KB/s
  static std::atomic<int> P2PUploadSpeed;       // KB/s
  static std::atomic<int64_t> LastUploadTime;   // ms since the epoch
  static std::atomic<int> LastUploadTestResult;
  static std::atomic<uint32_t> LastUploadTestIP;
  static std::atomic<int64_t> LastUploadTestTime;  // s since the epoch
  static std::atomic<int> LastUploadAdjustResult;
  static std::atomic<int> P2PPingCost;  // ms
  static std::atomic<int> ReceivePunchCounter;
  static std::atomic<int> RejectPunchCounter;

  // Disk figures (MB = 2^20 bytes).
  static std::atomic<int64_t> DiskTotalSum;
  static std::atomic<int64_t> DiskFreeSum;
  static std::atomic<int64_t> DiskCacheSum;
  static std::atomic<int64_t> DiskWriteSum;
  static std::atomic<int64_t> DiskCacheLimit;      // 4096
  static std::atomic<int64_t> UserDiskCacheLimit;  // 0 = no cap
  static std::atomic<int> DiskCacheFileCount;
  static std::atomic<int> CacheErrorCounter;

  // Process and system figures.
  static std::atomic<double> AppMemorySize;    // MiB
  static std::atomic<int64_t> FreeMemorySize;  // MiB
  static std::atomic<int> AppCPURate;          // percent, -1 unknown
  static std::atomic<int64_t> TimeNow;         // s, last timer tick
  static int64_t AppStartTime;                 // s, set by Init
  static struct tm AppStartTM;                 // local breakdown, set by Init
  static std::atomic<int64_t> LastWebDebugInfoVisitTime;

  // Cache of the external module (bytes).
  static int CacheSpaceSizeFromParam;  // GB from the command line
  static std::atomic<int64_t> CacheSpaceSizeSet;
  static std::atomic<int64_t> CacheSpaceSize;
  static std::atomic<int64_t> CacheDataSize;
  static std::atomic<int64_t> CacheUploadSize;
  static std::atomic<bool> CacheUpdatedFlag;
  static const int CacheUpdateInterval;  // 300 s

  // Traffic (bytes) and error codes.
  static std::atomic<int64_t> P2PUploadSum;
  static std::atomic<int64_t> P2PDownloadSum;
  static std::atomic<int64_t> HttpDownloadSum;
  static std::atomic<int64_t> Http_Download_Size;
  static std::atomic<int> MaxHttpDownloadSpeed;  // KB/s
  static std::atomic<int> P2PHeartBeatErrorCode;
  static std::atomic<int> P2PUDPNetErrorCode;

  // Reports.
  static const int Report_Interval;           // 60 s
  static std::atomic<int64_t> Report_Seq_ID;  // reports delivered
  static PeriodReportData unknownVideo, freeVideo, prepushVideo, paidVideo;

  static publiclib::Mutex mMutex;

  // Start-up (main thread): paths, identity, upload limit, timer, worker. 0.
  int Init(const char* path);
  // Stops and joins the worker, then disarms the timer. 0.
  int DeInit();
  // The 1 s tick on the timer thread.
  void OnTimer(int timerId, int tick);
  // The idle worker: waits in 60 s slices until stopped. 0.
  int ThreadProc();

  // Identity from the interface and persisted upload values. Locked.
  static void loadLocalGlobalInfo();
  // The persisted upload values from the key-value store: each key stored as a
  // whole decimal number in its field's range replaces the in-memory value;
  // with the store closed nothing changes. Any thread.
  static void loadUploadValues();

  // Sets MemoryMode and the log service's copy of it.
  static void setMemoryMode(bool on);

  // Locked counter operations.
  static int64_t getDiskCacheLimit();
  static void setDiskCacheLimit(int64_t mb);
  static void updateDiskInfo(int64_t cacheBytes, int64_t writtenBytes);
  static void getDiskInfo(int64_t& cacheMB, int64_t& writtenMB);
  static void updateHttpDownloadSize(int64_t bytes);
  static int64_t getAndResetHttpDownloadSize();
  static void updateDownloadInfo(int64_t httpBytes, int64_t peerDownBytes, int64_t peerUpBytes);
  static void updateMaxHttpSpeed(int kbps);

  // Saved prepush file ids: at most 150, oldest first (own lock).
  static void SaveFileID(int64_t id);
  static void GetLastFileID(std::list<int64_t>& out);

  static void InitPeriodReportData();
  static void saveReportSeqID() {}
  static bool isAllowDiskIO() { return true; }
  static void CheckAllowDiskIO() {}
  static int GetNetStatus(int) { return 2; }
  static int GetRecentNetStatus() { return 2; }
  static int GetCurNetStatus() { return 2; }
  static int GetCanUseDownloadSpeedMax() { return 0; }

  // Watchdog (main thread): true when Report_Seq_ID has not moved for
  // WatchdogLimitMs or more of the monotonic clock.
  static bool isAppStatusInvalid();
  static std::atomic<uint64_t> WatchdogLimitMs;  // 600001; shortened only by tests
  // The same rule at a given monotonic time in ms (the first call starts the
  // watch; a time earlier than the last move counts as no time passed).
  static bool checkAppStatusAt(uint64_t nowMs);
  // The watchdog's clock: monotonic milliseconds.
  static uint64_t WatchdogNowMs();

  // Storage figures and the cache limit derived from them, and the weekly
  // reset of DiskWriteSum; locked. Every tick of the timer.
  static void updateDiskStat();
  // The process and system figures AppMemorySize, FreeMemorySize and
  // AppCPURate (percent of all CPU time the process used since the previous
  // reading), read afresh unless the last reading is younger than
  // kProcessStatMaxAgeMs. Their readers (heartbeat, status page, memory log
  // line) call it right before they use them, so /proc is read when a figure
  // is needed, not every second. Any thread; takes a lock of its own only.
  static void refreshProcessStat();
  static constexpr uint64_t kProcessStatMaxAgeMs = 1000;
  // Every figure at once: updateDiskStat, then refreshProcessStat.
  static void updateSystemStat();
  // The cache limit rule (all MB): 80 % of a non-zero total, capped by the
  // user cap, and held at the cache size when less than 1000 MB are free;
  // currentLimit stays when total is 0.
  static int64_t computeDiskCacheLimit(uint64_t totalMB, uint64_t freeMB, int64_t cacheMB,
                                       int64_t userCapMB, int64_t currentLimit);
  // Storage test: memory mode for good when the storage is not usable.
  static void checkDiskState();
  // Cache figures of the external module; false when its storage is not
  // ready (figures unchanged).
  static bool getCacheUploadStats();

  // Upload-mode rule: mode to upload limit and punch rate; the limit goes to
  // the upload-limit sink when one is installed. Any thread, no lock. 0.
  static int adjustUploadControlByUploadMode(int mode);
  // Receives every upload limit (KB/s) the upload-mode rule sets. The upload
  // manager's file installs it before main starts, so the global state never
  // names the upload subsystem.
  using UploadLimitSink = void (*)(int kbps);
  static void setUploadLimitSink(UploadLimitSink sink);
  static void setUploadMode(int mode, int profitMode);
  static void setUploadTestResult(uint32_t serverIp, int speedKBps);
  static void setUploadAdjustResult(int speedKBps);
  static ModeItem InitModeItem(int mode);
  static void InitModeItems();
  static void setModeItems(std::map<int, ModeItem> items);  // locked
  static std::map<int, ModeItem> getModeItems();            // locked copy
  static bool judgeModeTime(int mode, struct tm now);
  // HTTP download cap in KB/s (0 = none); locked.
  static int getHttpSpeedLimit();
  // The same at a given local time; null means the time could not be read
  // (the daytime rule applies).
  static int getHttpSpeedLimitAt(const struct tm* localNow);

  // The twelve-line status text; locked.
  static std::string& getDebugInfo(std::string& out);
  // The same text at a given time and resident memory (-1.0 unknown).
  static std::string& formatDebugInfo(std::string& out, time_t now, double resMemMiB);
  // When the LAN debug viewer is connected, sends it the status text followed
  // by the virtual-file statistics. Any one thread at a time; takes mMutex
  // while the text is made, never while sending.
  static void sendDebugInfo();

 private:
  void WorkerMain() { ThreadProc(); }

  static std::map<int, ModeItem> mUploadModeItems;

  publiclib::TimerT<GlobalInfo> m_timer;
  publiclib::ThreadT<GlobalInfo> m_worker;
};

// Storage test of one path: 0 usable, -1 not (up to three attempts).
int CheckSDCard(const char* path);
// -1 unresolvable or missing, 0 not readable, 1 not writable, 2 both.
int TestAccess(const char* path);
// -1 unresolvable, 0 cannot be opened for reading, 1 a probe file cannot be
// created (exclusively, never through a symlink), 2 read and write work.
int TestReadAndWrite(const char* path);
