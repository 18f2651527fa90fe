/*
 * Performs block writes on one background thread, fed by a single queue under mQueueLock.
 * PostWrite only queues a write; WaitWrite and CancelWrite queue a request with an event and block
 * until the thread fires it. Requests enter and leave at the front, so the newest runs first: a
 * wait or cancel overtakes the writes queued before it, then picks its cache's writes out of the
 * queue itself. Exit ends the loop and drops what is still queued.
 */
#include "media_cache_system/CWriteFileThread.h"

#include <atomic>

#include "log/LogService.h"
#include "media_cache_system/CBlockData.h"
#include "media_cache_system/MCSError.h"
#include "publiclib/pi/cThreadEvent.h"
#include "publiclib/pi/utility/piSystem.h"

namespace NXMediaCacheSystem {

using publiclib::AutoLock;
using publiclib::cSmartPtr;

WriteBundle::WriteBundle(iAsyncBlockWriter* c, CBlockData* b)
    : MessageBundle(MSG_Write), cache(c), block(b) {
  // Counted before the request can reach the queue, so the release in the destructor never comes
  // first, and a request that Push refuses is balanced when it is freed.
  cache->OnWriteQueued();
}

WriteBundle::~WriteBundle() {
  // The block goes first, so the cache counts its buffer free when told.
  block = nullptr;
  cache->OnWriteReleased();
}

namespace {
std::atomic<CWriteFileThread::WriteObserver> g_writeObserver{nullptr};

// Fires the event of a wait or cancel request; nothing for other requests.
void FreeWaiter(MessageBundle* request) {
  if (request->GetId() == MSG_WaitWrite)
    static_cast<WaitWriteBundle*>(request)->event->Fire();
  else if (request->GetId() == MSG_CancelWrite)
    static_cast<CancelWriteBundle*>(request)->event->Fire();
}
}  // namespace

void CWriteFileThread::SetWriteObserver(WriteObserver observer) { g_writeObserver.store(observer); }

CWriteFileThread::CWriteFileThread() { mThread.SetOwner(this, &CWriteFileThread::Run); }

CWriteFileThread::~CWriteFileThread() {}

bool CWriteFileThread::Init() {
  // Held across the start, so the new thread's first pass cannot read mExit until it is settled. A
  // thread that already has an id is kept, and no second one starts.
  AutoLock lock(mQueueLock);
  mThread.SetOwner(this, &CWriteFileThread::Run);
  mExit = false;
  if (mThread.GetThreadID() == 0 && !mThread.Start()) {
    mExit = true;
    LOG_AT(LOG_ERROR, "thread start fail!");
    return false;
  }
  return true;
}

void CWriteFileThread::Exit() {
  LOG_AT(LOG_INFO, "Exit!!");
  {
    AutoLock lock(mQueueLock);
    mExit = true;
  }
  mThread.Stop();
  mThread.Join(publiclib::Thread::kInfinite);
}

bool CWriteFileThread::Push(MessageBundle* request) {
  {
    AutoLock lock(mQueueLock);
    // Tested under the lock Run holds when it empties the queue for exit: a request is either
    // refused here or seen by that last pass, so no waiter is left asleep.
    if (mExit) return false;
    mQueue.push_front(request);
  }
  mThread.Signal();
  return true;
}

bool CWriteFileThread::PostWrite(iAsyncBlockWriter* cache, CBlockData* block) {
  if (cache == nullptr || block == nullptr) return false;
  cSmartPtr<MessageBundle> request = new (std::nothrow) WriteBundle(cache, block);
  if (request.IsNull()) return false;
  return Push(request.Get());
}

int CWriteFileThread::PostAndWait(MessageBundle* request, publiclib::iThreadEvent* event) {
  // The caller's references keep the request and its event valid however
  // fast the thread answers.
  cSmartPtr<MessageBundle> keep(request);
  cSmartPtr<publiclib::iThreadEvent> keepEvent(event);
  // A refused request is not waited for, since nothing would fire its event. The result is errOK
  // then too, so it does not tell whether the writes were done.
  if (request != nullptr && Push(request)) event->Wait();
  return errOK;
}

int CWriteFileThread::WaitWrite(const char* cacheId, int timeoutMs) {
  if (cacheId == nullptr) return errParamInvalid;
  cSmartPtr<publiclib::iThreadEvent> event = publiclib::piCreateThreadEvent();
  if (event.IsNull()) return errOK;
  return PostAndWait(new (std::nothrow) WaitWriteBundle(cacheId, event.Get(), timeoutMs),
                     event.Get());
}

int CWriteFileThread::CancelWrite(const char* cacheId) {
  if (cacheId == nullptr) return errParamInvalid;
  cSmartPtr<publiclib::iThreadEvent> event = publiclib::piCreateThreadEvent();
  if (event.IsNull()) return errOK;
  return PostAndWait(new (std::nothrow) CancelWriteBundle(cacheId, event.Get()), event.Get());
}

void CWriteFileThread::Run() {
  for (;;) {
    cSmartPtr<MessageBundle> request;
    // Outlives the lock's scope, so dropped writes, which call back into their caches when freed,
    // go after mQueueLock is released.
    std::list<cSmartPtr<MessageBundle>> dropped;
    bool exiting;
    {
      AutoLock lock(mQueueLock);
      exiting = mExit;
      if (exiting) {
        LOG_AT(LOG_INFO, "thread ready exit.");
        dropped.swap(mQueue);
      } else if (!mQueue.empty()) {
        request = mQueue.front();
        mQueue.pop_front();
      }
    }
    if (exiting) {
      // Queued writes stay pending in their caches; waiters go free.
      for (auto& r : dropped) FreeWaiter(r.Get());
      dropped.clear();
      LOG_AT(LOG_INFO, "WriteThread Run Exit.");
      return;
    }
    if (request.IsNull()) {
      // Nothing to do: sleep until the next request or Exit signals.
      mThread.Wait(publiclib::Thread::kInfinite);
      continue;
    }
    switch (request->GetId()) {
      case MSG_Write:
        HandleWriteMsg(request.Get());
        break;
      case MSG_Exit: {
        AutoLock lock(mQueueLock);
        mExit = true;
        break;
      }
      case MSG_WaitWrite:
        HandleWaitWriteMsg(request.Get());
        break;
      case MSG_CancelWrite:
        HandleCancelWriteMsg(request.Get());
        break;
      default:
        break;
    }
  }
}

void CWriteFileThread::HandleWriteMsg(MessageBundle* request) {
  if (request->GetId() != MSG_Write) return;
  WriteBundle* write = static_cast<WriteBundle*>(request);
  if (WriteObserver observer = g_writeObserver.load())
    observer(write->cache->CacheId(), write->block->Index());
  // The queue lock is not held here, so callers can go on posting during the disk write. The
  // result is only logged and goes no further.
  const int r = write->cache->AsynWriteFile(write->block.Get());
  if (r != errOK) LOG_AT(LOG_ERROR, "HandleWriteMsg.AsynWriteFile.%d.", r);
}

// Keeps queue order, newest first. With A1, B1, A2 posted in that order the queue reads A2, B1,
// A1; taking cache A's writes moves A2, then A1, to out and leaves B1.
void CWriteFileThread::TakeWritesOf(const std::string& cacheId,
                                    std::list<cSmartPtr<MessageBundle>>* out) {
  AutoLock lock(mQueueLock);
  for (auto it = mQueue.begin(); it != mQueue.end();) {
    if ((*it)->GetId() == MSG_Write &&
        static_cast<WriteBundle*>(it->Get())->cache->CacheId() == cacheId) {
      out->push_back(*it);
      it = mQueue.erase(it);
    } else {
      ++it;
    }
  }
}

void CWriteFileThread::HandleWaitWriteMsg(MessageBundle* request) {
  if (request->GetId() != MSG_WaitWrite) return;
  WaitWriteBundle* wait = static_cast<WaitWriteBundle*>(request);
  std::list<cSmartPtr<MessageBundle>> writes;
  TakeWritesOf(wait->cacheId, &writes);
  int64_t spent = 0;
  while (!writes.empty()) {
    const int64_t before = publiclib::piGetSystemTimeMS();
    HandleWriteMsg(writes.front().Get());
    writes.pop_front();
    const int64_t took = publiclib::piGetSystemTimeMS() - before;
    // A system clock set back gives a negative time, which must not extend the budget.
    if (took > 0) spent += took;
    // Tested after the write, so at least one is done even with a timeout of 0. With 100 ms and
    // three writes of 60 ms each, the second brings spent to 120 and the third is dropped.
    if (spent >= wait->timeoutMs) break;
  }
  // The writes not performed are dropped: their blocks stay pending.
  writes.clear();
  wait->event->Fire();
}

void CWriteFileThread::HandleCancelWriteMsg(MessageBundle* request) {
  if (request->GetId() != MSG_CancelWrite) return;
  CancelWriteBundle* cancel = static_cast<CancelWriteBundle*>(request);
  std::list<cSmartPtr<MessageBundle>> writes;
  TakeWritesOf(cancel->cacheId, &writes);
  {
    AutoLock lock(mQueueLock);
    cancel->event->Fire();
  }
  // Released outside the lock: the last reference to a cache may go here.
  writes.clear();
}

}  // namespace NXMediaCacheSystem
