// The HLS side of the prepush manager, owned by CPrepushManager: the list of
// HLS prepush tasks in arrival order, of which only the front one runs, one
// step per ScheduleDownloadTask (the prepush manager's timer, every second),
// the module's cache rule and the reports of ended tasks.
//
// Threads: ScheduleDownloadTask (timer thread) and AddPrePushInfo (TCP layer
// thread) are serialised by the prepush manager's mutex; StartAllTask and
// StopAllTask run on the main thread. m_mutex guards the list itself; no
// lock of the manager is held while a task steps (its requests and module
// calls). A step and StopAllTask start requests and close links: call them
// without holding a mutex that a TCP layer callback takes. The cache figures
// are atomics any thread reads.
#pragma once

#include <stdint.h>

#include <atomic>
#include <list>

#include "KivaReportHelper.h"
#include "app/prepush/PrepushProtocol.h"
#include "app/prepush/hls/CHlsPrePushTask.h"
#include "platform/meshcore/MeshcoreApi.h"
#include "publiclib/Mutex.h"

namespace prepush {

class CHlsPrePushManager {
 public:
  // Bytes; the HLS cache is cleared when its size passes this limit.
  static constexpr int64_t kDefaultMaxCacheSize = 0x100000000LL;  // 4 GiB
  // Free disk below this (MB) calls for clearing.
  static constexpr int64_t kMinFreeDiskMB = 1024;
  // Seams for tests: the refresh of GlobalInfo's disk figures and the
  // sender of finish reports.
  static void (*s_refreshDiskFigures)();
  static void (*s_finishReport)(const PrepushTaskFinishReportData*);

  CHlsPrePushManager() = default;
  ~CHlsPrePushManager();
  CHlsPrePushManager(const CHlsPrePushManager&) = delete;
  CHlsPrePushManager& operator=(const CHlsPrePushManager&) = delete;

  // Merges the resource into the first task for the same vid, format and
  // downtype, or appends a new task; adds its file id. Returns 1.
  int AddPrePushInfo(const PrePush::PrePushVidResource& res);
  // One step of the front task; an ended task is removed, reported and
  // deleted.
  void ScheduleDownloadTask() EXCLUDES(m_mutex);
  void StartAllTask();
  void StopAllTask() EXCLUDES(m_mutex);
  bool NeedClearCache();
  // ZMP2P_ClearExpirePrepushResource's result (0: newSize set and stored).
  int ClearCache(int64_t& newSize);
  // True while 0 < cache size < half the limit.
  bool IsStorageQuickFillPeriod() const;
  // Stops and deletes every task, unreported.
  void clearTask();
  bool GetPrepushResourceInfoList(int& count, zmp2p::_PREPUSH_RESOURCE_INFO*& list, int64_t& x);
  void FreePrepushResourceInfoList(int count, zmp2p::_PREPUSH_RESOURCE_INFO* list);

  size_t TaskCount();
  // The front task (null when none); valid until the next step or change.
  CHlsPrePushTask* FrontTask();
  bool IsRunning() const { return m_bRunning.load(); }

  std::atomic<int64_t> m_CacheSize{0};
  std::atomic<int64_t> m_MaxCacheSize{kDefaultMaxCacheSize};

 private:
  publiclib::Mutex m_mutex;
  std::atomic<bool> m_bRunning{true};
  std::list<CHlsPrePushTask*> m_taskList GUARDED_BY(m_mutex);
};

// The end status of a task's state (ePrepushTaskStatus), -1 for other states.
int GetDownloadStatus(const CHlsPrePushTask& task);
// Counts an ended task in the period counters.
void RecordPeriodReportData(const CHlsPrePushTask& task, int status);
// Fills the finish report of an ended task.
void RecordFinishReportData(PrepushTaskFinishReportData& data, const CHlsPrePushTask& task,
                            int status);

}  // namespace prepush
