// Listener of a download task. Called on the download thread, the socket
// thread or the thread that started the download, always with the task
// manager's lock held: a listener must not block and must not call back into
// the task manager from another thread while waiting on it.
#pragma once

#include "proxy/task/TaskInitArg.h"

class iTaskCallback {
 public:
  virtual ~iTaskCallback() {}
  virtual void OnTaskCallbackFileSize(const TaskCallbackArg& arg) = 0;
  virtual void OnTaskCallbackProgress(const TaskCallbackArg& arg) = 0;
  virtual void OnTaskCallbackFinish(const TaskCallbackArg& arg) = 0;
  virtual void OnTaskCallbackError(const TaskCallbackArg& arg) = 0;
};
