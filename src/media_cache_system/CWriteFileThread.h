// The background writer of one media cache system: it writes full cache
// blocks to their data files so that a cache's Write does not wait for the
// disk. Requests are served newest first (each is put at the head of the
// queue and the thread takes the head); a wait or cancel request handles the
// older writes of its cache itself.
//
// PostWrite, WaitWrite and CancelWrite may be called from any thread; the
// queue lock is held only while the queue changes. The thread never takes a
// cache's main lock (CNormalCache::AsynWriteFile takes only its write,
// bitset and block-map locks), so a cache may wait here while holding its
// main lock, but never while holding one of those.
#pragma once

#include <list>
#include <string>

#include "publiclib/Mutex.h"
#include "publiclib/Thread.h"
#include "publiclib/pi/iThreadEvent.h"
#include "publiclib/pi/utility/cIRefObjectImpl.h"
#include "publiclib/pi/utility/cSmartPtr.h"

namespace NXMediaCacheSystem {

class CBlockData;

// What the thread needs of a cache: its id (for wait and cancel requests) and
// the write of one posted block. CNormalCache implements it. A write request
// tells its cache when it is made and when it is gone (performed or dropped,
// its block reference released first), so the cache knows how many of its
// writes are still in the thread's hands; both run on any thread and must
// take no lock but the cache's own innermost one.
class iAsyncBlockWriter : public virtual publiclib::iRefObject {
 public:
  virtual std::string CacheId() const = 0;
  virtual int AsynWriteFile(CBlockData* block) = 0;
  virtual void OnWriteQueued() = 0;
  virtual void OnWriteReleased() = 0;
};

enum { MSG_Write = 1, MSG_Exit = 2, MSG_WaitWrite = 3, MSG_CancelWrite = 4 };

class MessageBundle : public publiclib::cIRefObjectImpl<publiclib::iRefObject> {
 public:
  explicit MessageBundle(int id) : mId(id) {}
  int GetId() const { return mId; }

 private:
  int mId;
};

// Keeps its cache and its block alive until it is done or dropped.
class WriteBundle : public MessageBundle {
 public:
  WriteBundle(iAsyncBlockWriter* cache, CBlockData* block);
  ~WriteBundle() override;
  publiclib::cSmartPtr<iAsyncBlockWriter> cache;
  publiclib::cSmartPtr<CBlockData> block;
};

class WaitWriteBundle : public MessageBundle {
 public:
  WaitWriteBundle(const char* id, publiclib::iThreadEvent* ev, int budgetMs)
      : MessageBundle(MSG_WaitWrite), cacheId(id), event(ev), timeoutMs(budgetMs) {}
  std::string cacheId;
  publiclib::cSmartPtr<publiclib::iThreadEvent> event;
  int timeoutMs;
};

class CancelWriteBundle : public MessageBundle {
 public:
  CancelWriteBundle(const char* id, publiclib::iThreadEvent* ev)
      : MessageBundle(MSG_CancelWrite), cacheId(id), event(ev) {}
  std::string cacheId;
  publiclib::cSmartPtr<publiclib::iThreadEvent> event;
};

class CWriteFileThread : public publiclib::cIRefObjectImpl<publiclib::iRefObject> {
 public:
  CWriteFileThread();
  // Exit must have been called (the thread is joined).
  ~CWriteFileThread() override;

  // Starts the thread unless it runs and clears the exit flag; false (logged
  // "thread start fail!") when it cannot start.
  bool Init();
  // Sets the exit flag, wakes the thread and joins it. The thread drops what
  // is still queued: writes stay pending in their caches (which write them
  // on their own thread when they close), waiters and cancellers are
  // released. Afterwards PostWrite is false and the waits return 0 at once.
  void Exit();
  // Queues a write of a full block; false after Exit.
  bool PostWrite(iAsyncBlockWriter* cache, CBlockData* block);
  // Performs the queued writes of cacheId, newest first, until their time
  // adds up to timeoutMs (at least one); drops the rest. Blocks the caller
  // until then. 25 for a null id; 0 otherwise.
  int WaitWrite(const char* cacheId, int timeoutMs);
  // Drops the queued writes of cacheId; blocks until the thread has done so
  // (so no write of that cache is in progress when it returns). 25 for a
  // null id; 0 otherwise.
  int CancelWrite(const char* cacheId);

  // Test seam: called on the write thread before each block write.
  typedef void (*WriteObserver)(const std::string& cacheId, int blockIndex);
  static void SetWriteObserver(WriteObserver observer);

  virtual void Run();
  virtual void OnTimeout(unsigned int, unsigned long) {}

 private:
  // Puts a request at the head and wakes the thread; false after Exit.
  bool Push(MessageBundle* request);
  // Posts request and waits for its event; 0.
  int PostAndWait(MessageBundle* request, publiclib::iThreadEvent* event);
  void HandleWriteMsg(MessageBundle* request);
  void HandleWaitWriteMsg(MessageBundle* request);
  void HandleCancelWriteMsg(MessageBundle* request);
  // Moves the queued writes of cacheId into out, head to tail.
  void TakeWritesOf(const std::string& cacheId,
                    std::list<publiclib::cSmartPtr<MessageBundle>>* out);

  bool mExit = false;  // under mQueueLock
  std::list<publiclib::cSmartPtr<MessageBundle>> mQueue;
  publiclib::ThreadT<CWriteFileThread> mThread;
  publiclib::Mutex mQueueLock;
};

}  // namespace NXMediaCacheSystem
