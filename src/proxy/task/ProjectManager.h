// Owner of the download tasks: creates them, ticks each once a second on its
// own thread (which sleeps without a deadline while there is no task) (a task in state 3 or 4 is
// stopped and destroyed at the next tick) and routes the HTTP client's callbacks to them by task id
// (the callbacks' user word).
//
// Threads: Init/DeInit from start-up and shut-down; createTask from the
// thread that starts downloads; the callbacks on the socket thread (errors
// of create_http_request on the calling thread, inside the call). mMutex
// (recursive) is held around the task list and every call into a task, and
// so around every listener call. Lock order: mMutex, the HTTP client's
// table lock, the virtual-file locks.
#pragma once

#include <stdint.h>

#include <list>

#include "proxy/task/TaskInitArg.h"
#include "publiclib/Mutex.h"
#include "publiclib/Thread.h"

class iTask;

namespace downloader {

class ProjectManager : public publiclib::ThreadT<ProjectManager> {
 public:
  // Period of the tick in ms (1000); a seam for tests.
  static unsigned TickMs;

  ProjectManager();
  // Stops the thread and every task.
  ~ProjectManager() override;

  // Starts the thread unless it runs: 0, or 1 when it cannot be created.
  int Init();
  // Stops and joins the thread, then stops and destroys every task. 0.
  int DeInit();
  int ThreadProc() override;

  // Makes the file's virtual file (or reuses the one held under the key),
  // asks for its TPT record, creates the task and runs its first tick. The
  // task id, or -1 (no key, the virtual file cannot be had, no memory).
  // arg.p2pCache: when *cacheReleased comes back true the disk copy is no
  // longer the caller's (taken by the new virtual file, or destroyed because
  // the key's existing file keeps its own); otherwise it still is.
  int createTask(const TaskInitArg& arg, bool* cacheReleased = nullptr);

  // One tick of every task (the thread's body; public for tests).
  void scheduleHttpTask();
  void stopAllTask();
  void stopTask(int taskId);
  int addTask(iTask* task);    // 2 for null
  iTask* getTask(int taskId);  // under mMutex: use only while holding it
  int genTaskID();
  void StopAllPlayTask(int);
  size_t getTaskCount();

  // The HTTP client's callbacks; user is the task id.
  static void OnHttpFileSize(void* user, int requestId, int64_t size);
  static void OnHttpDataRecv(void* user, int requestId, int64_t offset, const char* data, int len);
  static void OnHttpComplete(void* user, int requestId);
  static void OnHttpFailed(void* user, int requestId, int code);

  static publiclib::Mutex mMutex;
  static std::list<iTask*> mTaskList GUARDED_BY(mMutex);

 private:
  static iTask* findLocked(int taskId) REQUIRES(mMutex);

  int taskIdCounter GUARDED_BY(mMutex);
};

}  // namespace downloader
