// A download task as the task manager drives it. Every call is made with the
// manager's lock held, so a task runs on one thread at a time.
#pragma once

#include <stdint.h>

#include "proxy/task/TaskInitArg.h"

class P2PVirtualFile;

// Task states.
enum eTaskState {
  eTaskState_Created = 0,   // downloading
  eTaskState_Resumed = 1,   // downloading
  eTaskState_Paused = 2,    // no new requests
  eTaskState_Finished = 3,  // finished or stopped
  eTaskState_Failed = 4,
};

class iTask {
 public:
  virtual ~iTask() {}
  virtual int getTaskID() = 0;
  // Takes a reference of file (released by the destructor).
  virtual int Init(int taskId, const TaskInitArg& arg, P2PVirtualFile* file) = 0;
  // The one-second tick; -1 for a failed task.
  virtual int startDownload() = 0;
  virtual int pauseDownload() = 0;
  virtual int resumeDownload() = 0;
  virtual int stopDownload() = 0;
  virtual int getDownloadState() const = 0;
  virtual void OnHttpFileSize(int requestId, int64_t fileSize) = 0;
  virtual void OnHttpDataRecv(int requestId, int64_t offset, const char* data, int len) = 0;
  virtual void OnHttpComplete(int requestId, int, int) = 0;
  virtual void OnDownloadFailed(int requestId, int errorCode) = 0;
};
