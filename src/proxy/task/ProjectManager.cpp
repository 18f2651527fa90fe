/*
 * Keeps one process-wide task list under a static mutex and drives it from two sides: a ticking
 * thread calls startDownload on the listed tasks and removes the ended ones, and static HTTP
 * callbacks find a task by the id in their user word and pass the event on. createTask joins the
 * two, getting the virtual file, listing the task and running its first tick under one lock. A
 * callback whose task has left the list finds nothing and is dropped.
 */
#include "proxy/task/ProjectManager.h"

#include <stdint.h>

#include <new>

#include "GlobalInfo.h"
#include "log/LogService.h"
#include "p2p/p2pvfs/P2PTPTManager.h"
#include "p2p/p2pvfs/P2PVirtualFile.h"
#include "p2p/p2pvfs/P2PVirtualFileManager.h"
#include "p2p/p2pvfs/iP2PCache.h"
#include "proxy/task/SimpleTask.h"
#include "proxy/task/TaskFactory.h"
#include "proxy/task/iTask.h"
#include "publiclib/Singleton.h"

using publiclib::AutoLock;

namespace downloader {

namespace {
// Size of a virtual file whose size is not known before the first answer.
const int64_t kPlaceholderSize = 0xA00000;
}  // namespace

unsigned ProjectManager::TickMs = 1000;
std::list<iTask*> ProjectManager::mTaskList;
publiclib::Mutex ProjectManager::mMutex;

// Must run before a task sends a request: sendHttpRequest copies Routes into the request, and they
// are null until now. The counter is incremented before use, so the first id is 1 and -1 stays
// free for failure.
ProjectManager::ProjectManager() : taskIdCounter(0) {
  SimpleTask::Routes = {&OnHttpFileSize, &OnHttpDataRecv, &OnHttpComplete, &OnHttpFailed};
}

ProjectManager::~ProjectManager() { DeInit(); }

int ProjectManager::Init() {
  if (GetThreadID() != 0 && !IsStop()) return 0;
  return Start() ? 0 : 1;
}

int ProjectManager::DeInit() {
  // The join comes first so that no tick meets a task being destroyed. It is done without mMutex,
  // which the thread needs to end its current tick.
  if (GetThreadID() != 0) Join(publiclib::Thread::kInfinite);
  stopAllTask();
  return 0;
}

int ProjectManager::ThreadProc() {
  while (!IsStop()) {
    scheduleHttpTask();
    // Without tasks the thread sleeps until createTask or DeInit wakes it.
    Wait(getTaskCount() == 0 ? publiclib::Thread::kInfinite : TickMs);
  }
  return 0;
}

void ProjectManager::scheduleHttpTask() {
  AutoLock lock(mMutex);
  for (auto it = mTaskList.begin(); it != mTaskList.end();) {
    iTask* task = *it;
    // The state is read before the tick, so a task that finishes inside startDownload stays
    // listed, and its state readable, until the next pass.
    const int state = task->getDownloadState();
    if (state == eTaskState_Finished || state == eTaskState_Failed) {
      task->stopDownload();
      it = mTaskList.erase(it);
      delete task;
      continue;
    }
    task->startDownload();
    ++it;
  }
}

int ProjectManager::createTask(const TaskInitArg& arg, bool* cacheReleased) {
  if (cacheReleased != nullptr) *cacheReleased = false;
  if (arg.fileId == nullptr || arg.fileId[0] == '\0') return -1;
  AutoLock lock(mMutex);
  P2PVirtualFileConfig config;
  config.key = arg.fileId;
  config.tptFileId = 0;
  config.fileSize = arg.fileSize > 0 ? arg.fileSize : kPlaceholderSize;
  config.duration = arg.duration;
  config.blockMode = 1;
  config.p2pCache = arg.p2pCache;
  P2PVirtualFileManager* vfm = publiclib::Singleton<P2PVirtualFileManager>::GetInstance();
  P2PVirtualFile* file = nullptr;
  // A new virtual file that takes the disk copy clears config.p2pCache; a pointer still set
  // afterwards means that an existing file was reused.
  if (vfm == nullptr || vfm->getP2PVirtualFile(config, file, true) != 0 || file == nullptr) {
    LOG_AT(LOG_ERROR, "lpVirtualFile init failed");
    return -1;
  }
  // The key's file already had its data: a second handle on the same data
  // file must not live on.
  if (config.p2pCache != nullptr) delete config.p2pCache;
  // From here the disk copy is gone for the caller even when -1 is returned below, so the caller
  // must go by this flag and not by the result.
  if (cacheReleased != nullptr) *cacheReleased = arg.p2pCache != nullptr;
  if (P2PTPTManager* tpt = publiclib::Singleton<P2PTPTManager>::GetInstance())
    tpt->requestTPTInfo(config.key);
  iTask* task = TaskFactory::createTask(arg.taskType);
  bool listed = false;
  if (task != nullptr) {
    try {
      mTaskList.push_back(task);
      listed = true;
    } catch (...) {
    }
  }
  if (!listed) {
    // Init has not run, so the task's destructor does not know the file; the reference gained
    // above is given back here, in the same way as that destructor does it.
    delete task;
    file->decRefCounter();
    if (!GlobalInfo::MemoryMode.load()) vfm->releaseP2PVirtualFile(config.key);
    return -1;
  }
  // The task must be listed and know its id before its first tick: an error reported from inside
  // create_http_request re-enters OnHttpFailed on this thread and looks the task up by that id.
  const int id = ++taskIdCounter;
  task->Init(id, arg, file);
  task->startDownload();
  if (mTaskList.size() == 1) Signal();  // the thread may sleep without a deadline
  return id;
}

void ProjectManager::stopAllTask() {
  AutoLock lock(mMutex);
  while (!mTaskList.empty()) {
    iTask* task = mTaskList.front();
    mTaskList.pop_front();
    task->stopDownload();
    delete task;
  }
}

void ProjectManager::stopTask(int taskId) {
  AutoLock lock(mMutex);
  for (auto it = mTaskList.begin(); it != mTaskList.end(); ++it) {
    if ((*it)->getTaskID() != taskId) continue;
    iTask* task = *it;
    mTaskList.erase(it);
    task->stopDownload();
    delete task;
    return;
  }
}

// On 0 the list owns the task and will delete it; on 2 or 3 nothing was listed and ownership stays
// with the caller.
int ProjectManager::addTask(iTask* task) {
  if (task == nullptr) return 2;
  AutoLock lock(mMutex);
  try {
    mTaskList.push_back(task);
  } catch (...) {
    return 3;
  }
  return 0;
}

iTask* ProjectManager::getTask(int taskId) {
  AutoLock lock(mMutex);
  return findLocked(taskId);
}

// Draws from the same counter as createTask, so the two do not hand out the same id.
int ProjectManager::genTaskID() {
  AutoLock lock(mMutex);
  return ++taskIdCounter;
}

void ProjectManager::StopAllPlayTask(int) { AutoLock lock(mMutex); }

size_t ProjectManager::getTaskCount() {
  AutoLock lock(mMutex);
  return mTaskList.size();
}

iTask* ProjectManager::findLocked(int taskId) {
  for (iTask* task : mTaskList)
    if (task->getTaskID() == taskId) return task;
  return nullptr;
}

// The lock is held until the task has dealt with the event, so another thread cannot delete it
// between lookup and call.
void ProjectManager::OnHttpFileSize(void* user, int requestId, int64_t size) {
  AutoLock lock(mMutex);
  if (iTask* task = findLocked(int(intptr_t(user)))) task->OnHttpFileSize(requestId, size);
}

void ProjectManager::OnHttpDataRecv(void* user, int requestId, int64_t offset, const char* data,
                                    int len) {
  AutoLock lock(mMutex);
  if (iTask* task = findLocked(int(intptr_t(user))))
    task->OnHttpDataRecv(requestId, offset, data, len);
}

void ProjectManager::OnHttpComplete(void* user, int requestId) {
  AutoLock lock(mMutex);
  if (iTask* task = findLocked(int(intptr_t(user)))) task->OnHttpComplete(requestId, 0, 0);
}

void ProjectManager::OnHttpFailed(void* user, int requestId, int code) {
  AutoLock lock(mMutex);
  if (iTask* task = findLocked(int(intptr_t(user)))) task->OnDownloadFailed(requestId, code);
}

}  // namespace downloader
