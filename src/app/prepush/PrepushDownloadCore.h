// What the MP4 prepush road uses of the download core: the listener of a
// download and the entry that starts one. This is the one place the prepush
// side names them, so that it can point at the download core's own
// declarations without further edits.
//
// dmStartDownload may call the listener (a file already complete) before it
// returns; the listener's calls run on the download core's threads.
#pragma once

#include <stdint.h>

struct TaskCallbackArg {
  int taskId = -1;
  const char* fileId = nullptr;
  int reserved1 = -1;
  int64_t fileSize = 0;
  int64_t downloadOffset = 0;
  int speed = 0;
  int reserved2 = 0;
};

class iTaskCallback {
 public:
  virtual ~iTaskCallback() {}
  virtual void OnTaskCallbackFileSize(const TaskCallbackArg& arg) = 0;
  virtual void OnTaskCallbackProgress(const TaskCallbackArg& arg) = 0;
  virtual void OnTaskCallbackFinish(const TaskCallbackArg& arg) = 0;
  virtual void OnTaskCallbackError(const TaskCallbackArg& arg) = 0;
};

namespace downloader {
// Starts the download of fileId from cdnUrls (";"-separated): a task id, 0
// for a file already complete, -1 when no task could be created, 2 for a
// missing argument.
int dmStartDownload(const char* cdnUrls, const char* fileId, long fileSize,
                    unsigned long resourceId, iTaskCallback* callback);
}  // namespace downloader
