/*
 * Runs queued HLS prepush tasks one at a time, from the front of a list. Each timer step refreshes
 * the cache size, checks that the module is ready and the manager running, and lets the front task
 * advance. Before a task's first step it also checks the upload period and the disk space,
 * clearing expired resources if needed. A task that ends leaves the list, is counted and reported,
 * and is then deleted. The list mutex is released before a task is stepped or stopped.
 */
#include "app/prepush/hls/CHlsPrePushManager.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "GlobalInfo.h"
#include "app/prepush/hls/HlsVinfoProtocol.h"
#include "platform/meshcore/meshcoreEx.h"

namespace prepush {

using publiclib::AutoLock;

void (*CHlsPrePushManager::s_refreshDiskFigures)() = &GlobalInfo::updateSystemStat;
void (*CHlsPrePushManager::s_finishReport)(const PrepushTaskFinishReportData*) =
    &KivaReportHelper::PrepushTaskFinishReport;

CHlsPrePushManager::~CHlsPrePushManager() { clearTask(); }

int CHlsPrePushManager::AddPrePushInfo(const PrePush::PrePushVidResource& res) {
  HLS_PRINT("DEBUG", "CHlsPrePushManager::AddPrePushInfo %s %s", res.vid.c_str(),
            res.format.c_str());
  AutoLock lock(m_mutex);
  CHlsPrePushTask* task = nullptr;
  for (CHlsPrePushTask* t : m_taskList) {
    if (t->IsSameTask(res)) {
      task = t;
      break;
    }
  }
  if (task == nullptr) {
    task = new CHlsPrePushTask(res);
    m_taskList.push_back(task);
  }
  // Done under the same lock as the append, so no other thread can get a new task from the list
  // before it has its first file id.
  task->AddFileId(res.fileid);
  return 1;
}

size_t CHlsPrePushManager::TaskCount() {
  AutoLock lock(m_mutex);
  return m_taskList.size();
}

CHlsPrePushTask* CHlsPrePushManager::FrontTask() {
  AutoLock lock(m_mutex);
  return m_taskList.empty() ? nullptr : m_taskList.front();
}

void CHlsPrePushManager::ScheduleDownloadTask() {
  int64_t size = 0;
  // Refreshed ahead of the early returns, so the figure stays current while the manager is
  // stopped; a failed query keeps the last known size.
  if (ZMP2P_GetTotalCacheSize(&size) == 0) m_CacheSize = size;
  const int init = ZMP2P_IsInit();
  if (init != 1) {
    HLS_PRINT("DEBUG", "CHlsPrePushManager::ScheduleDownloadTask no init. ret:%d", init);
    return;
  }
  if (!m_bRunning.load()) return;
  CHlsPrePushTask* task = FrontTask();
  if (task == nullptr) return;

  // These checks apply only to a task that has not begun; one already under way goes on through
  // upload time or a full cache.
  if (task->Status() == TaskStatus_Init) {
    if (ZMP2P_IsP2PUploadTime() != 0) {
      printf(
          "\n[APP-Check]CHlsPrePushManager::ScheduleDownloadTask: IsP2PUploadTime=%d, "
          "NoPrepush. Return.\n",
          1);
      return;
    }
    printf(
        "\n[APP-Check]CHlsPrePushManager::ScheduleDownloadTask: IsP2PUploadTime=%d, "
        "prepushtask start.\n",
        0);
    if (NeedClearCache()) {
      int64_t newSize = 0;
      ClearCache(newSize);
      // Asked again because clearing may fail or free too little. If space is still short the
      // whole list is dropped, the front task included, so task is dangling after clearTask and
      // the step must return at once.
      if (NeedClearCache()) {
        HLS_PRINT("ERROR",
                  "No cache for video, Clear TaskList! m_CacheSize(%lld MB) "
                  "m_MaxCacheSize(%lld MB)",
                  static_cast<long long>(m_CacheSize.load() >> 20),
                  static_cast<long long>(m_MaxCacheSize.load() >> 20));
        clearTask();
        return;
      }
    }
  }

  // False means the task needs further steps and stays at the front for the next call.
  if (!task->Run()) return;
  {
    AutoLock lock(m_mutex);
    m_taskList.remove(task);
  }
  // Both records read the task, so it is deleted only after the report has gone out.
  const int status = GetDownloadStatus(*task);
  RecordPeriodReportData(*task, status);
  PrepushTaskFinishReportData data;
  data.errorCode = 0;
  RecordFinishReportData(data, *task, status);
  if (s_finishReport != nullptr) s_finishReport(&data);
  delete task;
}

void CHlsPrePushManager::StartAllTask() {
  int64_t size = 0;
  if (ZMP2P_GetTotalCacheSize(&size) == 0) m_CacheSize = size;
  if (!m_bRunning.load()) HLS_PRINT("DEBUG", "CHlsPrePushManager::StartAllTask");
  m_bRunning = true;
  AutoLock lock(m_mutex);
  if (!m_taskList.empty()) m_taskList.front()->StartDownload();
}

void CHlsPrePushManager::StopAllTask() {
  if (m_bRunning.load()) HLS_PRINT("DEBUG", "CHlsPrePushManager::StopAllTask");
  // Cleared before the front task is stopped, so that a later timer step returns without running
  // it again.
  m_bRunning = false;
  CHlsPrePushTask* task = FrontTask();
  // Outside m_mutex: stopping closes the task's links.
  if (task != nullptr) task->StopDownload();
}

bool CHlsPrePushManager::NeedClearCache() {
  if (s_refreshDiskFigures != nullptr) s_refreshDiskFigures();
  const int64_t cache = m_CacheSize.load();
  const int64_t limit = m_MaxCacheSize.load();
  if (cache > limit) return true;
  const int64_t freeMB = GlobalInfo::DiskFreeSum.load();
  // Free space is in MB and the cache in bytes, hence the division. Available is what would be
  // free with the cache emptied. Example: 1200 MB free and a 6 GiB cache give 7344, a fifth is
  // 1468, so clearing is due although 1200 is above the 1024 floor. With the cache at or below 4
  // GiB the floor alone decides.
  const int64_t available = freeMB + cache / (1LL << 20);
  if (freeMB < available / 5 || freeMB < kMinFreeDiskMB) {
    char text[1024];
    snprintf(text, sizeof(text),
             "[NeedClearCache] cache full, require clearing. (DiskFreeSum=%lld "
             "DiskAvailableSum=%lld m_CacheSize=%lld m_MaxCacheSize=%lld) \n",
             static_cast<long long>(freeMB), static_cast<long long>(available),
             static_cast<long long>(cache), static_cast<long long>(limit));
    ZMP2P_LogInfo(text, sizeof(text));
    fputs(text, stdout);
    fflush(stdout);
    return true;
  }
  return false;
}

int CHlsPrePushManager::ClearCache(int64_t& newSize) {
  HLS_PRINT("DEBUG", "CHlsPrePushManager::ClearCache");
  const int r = ZMP2P_ClearExpirePrepushResource(CHlsPrePushTask::s_clock(), &newSize);
  if (r != 0)
    HLS_PRINT("ERROR", "ZMP2P_ClearExpirePrepushResource ret:%d", r);
  else
    m_CacheSize = newSize;
  return r;
}

bool CHlsPrePushManager::IsStorageQuickFillPeriod() const {
  const int64_t cache = m_CacheSize.load();
  // A size of 0, also the value before the first successful query, does not count as quick fill.
  // With the default limit 1 GiB gives true and exactly 2 GiB false.
  return cache > 0 && cache < m_MaxCacheSize.load() / 2;
}

void CHlsPrePushManager::clearTask() {
  for (;;) {
    CHlsPrePushTask* task = nullptr;
    {
      AutoLock lock(m_mutex);
      if (m_taskList.empty()) return;
      task = m_taskList.front();
      // Taken off the list first, so nobody else can fetch the task while it is stopped and
      // deleted without the lock. Tasks added meanwhile are cleared too, as the loop ends only on
      // an empty list.
      m_taskList.pop_front();
    }
    task->StopDownload();
    delete task;
  }
}

bool CHlsPrePushManager::GetPrepushResourceInfoList(int& count,
                                                    zmp2p::_PREPUSH_RESOURCE_INFO*& list,
                                                    int64_t& x) {
  return ZMP2P_GetPrepushResourceInfoList(&count, &list, &x) == 0;
}

void CHlsPrePushManager::FreePrepushResourceInfoList(int count,
                                                     zmp2p::_PREPUSH_RESOURCE_INFO* list) {
  HLS_PRINT("DEBUG", "CHlsPrePushManager::FreePrepushResourceInfoList");
  ZMP2P_FreePrepushResourceInfoList(count, list);
}

// ---------------------------------------------------------------------------
// Reports

int GetDownloadStatus(const CHlsPrePushTask& task) {
  switch (task.Status()) {
    case TaskStatus_Finish:
      return PREPUSH_TASK_SUCCESS;
    case TaskStatus_VinfoTimeout:
      return PREPUSH_TASK_VINFO_TIMEOUT;
    case TaskStatus_VinfoFailed:
      return PREPUSH_TASK_VINFO_FAILED;
    case TaskStatus_Error:
      return PREPUSH_TASK_DOWNLOAD_FAILED;
    default:
      // The task has not ended; RecordPeriodReportData counts nothing for this value.
      return -1;
  }
}

void RecordPeriodReportData(const CHlsPrePushTask& task, int status) {
  switch (status) {
    case PREPUSH_TASK_VINFO_TIMEOUT:
      // Both video-information failures are counted under unknownVideo whatever the task's type;
      // only download failures are split by type.
      GlobalInfo::unknownVideo.requestVinfoFailTimes += 1;
      break;
    case PREPUSH_TASK_VINFO_FAILED:
      GlobalInfo::unknownVideo.parseVinfoFailTimes += 1;
      break;
    case PREPUSH_TASK_DOWNLOAD_FAILED: {
      const int type = task.VideoType();
      PeriodReportData& block = type == VIDEO_TYPE_FREE      ? GlobalInfo::freeVideo
                                : type == VIDEO_TYPE_PREPUSH ? GlobalInfo::prepushVideo
                                : type == VIDEO_TYPE_PAID    ? GlobalInfo::paidVideo
                                                             : GlobalInfo::unknownVideo;
      block.downloadFailTimes += 1;
      break;
    }
    default:
      break;
  }
}

void RecordFinishReportData(PrepushTaskFinishReportData& data, const CHlsPrePushTask& task,
                            int status) {
  data.videoType = task.VideoType();
  snprintf(data.vid, sizeof(data.vid), "%s", task.Vid().substr(0, 11).c_str());
  const std::string keyid = task.Vid() + "." + task.Format() + ".hls";
  // Cut to 23 characters: an 11-character vid leaves room for a 7-character format before the
  // ".hls" suffix starts to be lost.
  snprintf(data.keyid, sizeof(data.keyid), "%s", keyid.substr(0, 23).c_str());
  data.status = status;
  // For other statuses the field is left untouched, so the caller must set it beforehand, as
  // ScheduleDownloadTask does with 0.
  if (status == PREPUSH_TASK_DOWNLOAD_FAILED) data.errorCode = task.ErrorCode();
}

}  // namespace prepush
