// The seam between the MP4 prepush task list and the download core: starts
// one download through downloader::dmStartDownload and keeps its outcome
// (0 none or running, 1 finished, 2 failed) for the task list to poll.
//
// PrepushStartDownload, PrepushDownloadStatus and ResetDownloadStatus run on
// the task list's threads (never under a lock the download core's listener
// calls could wait for); the iTaskCallback calls run on the download core's
// threads, or inside dmStartDownload, and take no lock.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

#include "proxy/api/downloader.h"
#include "proxy/task/iTaskCallback.h"

// One download request of the MP4 prepush (copied by value).
struct PrePushDownLoadTask {
  std::string vid;
  int format = 0;
  int64_t valid_time = 0;
  std::string format_name;
  int is_clip = 0;
  int index = 0;  // 0-based clip number, 0 for a whole file
  int downtype = 0;
  std::string file_name;  // the file id under which the download core caches it
  int64_t file_size = 0;
  int64_t resource_id = 0;
};

class iPrepushDownloadFacade {
 public:
  virtual ~iPrepushDownloadFacade() {}
  virtual int PrepushDownloadStatus(const char* url, PrePushDownLoadTask task) = 0;
  virtual bool PrepushStartDownload(const char* url, PrePushDownLoadTask task) = 0;
  virtual void SetPrePushDownloadType(int type) = 0;
  virtual void ResetDownloadStatus() = 0;
};

class RouterPrepushDownloadFacade : public iPrepushDownloadFacade, public iTaskCallback {
 public:
  typedef int (*StartFn)(const char* cdnUrls, const char* fileId, int64_t fileSize,
                         unsigned long resourceId, iTaskCallback* callback);
  // The download entry (downloader::dmStartDownload; tests may replace it).
  static StartFn s_startDownload;

  // Hands the task to the download core; a download it refuses (a negative
  // result) counts as failed (status 2). Always true.
  bool PrepushStartDownload(const char* url, PrePushDownLoadTask task) override;
  int PrepushDownloadStatus(const char* url, PrePushDownLoadTask task) override;
  void SetPrePushDownloadType(int type) override { m_downloadType = type; }
  void ResetDownloadStatus() override { m_downloadStatus.store(0); }

  void OnTaskCallbackFileSize(const TaskCallbackArg&) override {}
  void OnTaskCallbackProgress(const TaskCallbackArg&) override {}
  void OnTaskCallbackFinish(const TaskCallbackArg&) override { m_downloadStatus.store(1); }
  void OnTaskCallbackError(const TaskCallbackArg&) override { m_downloadStatus.store(2); }

  int DownloadType() const { return m_downloadType; }

 private:
  int m_downloadType = 0;
  std::atomic<int> m_downloadStatus{0};
};

// A download listener that ignores every call (no user in the daemon).
class OfflineDownloadScheduler : public iTaskCallback {
 public:
  void OnTaskCallbackFileSize(const TaskCallbackArg&) override {}
  void OnTaskCallbackProgress(const TaskCallbackArg&) override {}
  void OnTaskCallbackFinish(const TaskCallbackArg&) override {}
  void OnTaskCallbackError(const TaskCallbackArg&) override {}
};
