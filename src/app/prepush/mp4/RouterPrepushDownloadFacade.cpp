/*
 * Hands a task's URL, file id and size to the download core with the facade itself as callback, so
 * finish and error calls land in the atomic status that PrepushDownloadStatus reads.
 */
#include "app/prepush/mp4/RouterPrepushDownloadFacade.h"

#include "log/LogService.h"

RouterPrepushDownloadFacade::StartFn RouterPrepushDownloadFacade::s_startDownload =
    &downloader::dmStartDownload;

bool RouterPrepushDownloadFacade::PrepushStartDownload(const char* url, PrePushDownLoadTask task) {
  LOG_AT(LOG_INFO, "[prepush] PrepushStartDownload 发起预推下载 %s.%s\n", task.vid.c_str(),
         task.format_name.c_str());
  const int r = s_startDownload(url, task.file_name.c_str(), static_cast<int64_t>(task.file_size),
                                static_cast<unsigned long>(task.resource_id), this);
  if (r < 0) {
    LOG_AT(LOG_INFO, "[prepush] PrepushStartDownload refused (%d) %s.%s\n", r, task.vid.c_str(),
           task.format_name.c_str());
    // The caller learns of the refusal at its next poll.
    m_downloadStatus.store(2);
  }
  LOG_AT(LOG_INFO, "[prepush] PrepushStartDownload 预推下载任务建立 %s.%s\n", task.vid.c_str(),
         task.format_name.c_str());
  return true;
}

// The arguments play no part: one status serves whichever download was started last.
int RouterPrepushDownloadFacade::PrepushDownloadStatus(const char*, PrePushDownLoadTask) {
  return m_downloadStatus.load();
}
