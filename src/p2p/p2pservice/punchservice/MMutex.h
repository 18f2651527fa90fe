// The NAT layer's lock and counting semaphore. MMutex is a recursive POSIX
// mutex (any thread; every lock needs its unlock). MSemaphore counts posts:
// any thread posts; a waiter takes one count, waiting on the monotonic clock
// at most the given time. Nothing here throws.
#pragma once

#include <pthread.h>

#include "publiclib/Mutex.h"

namespace punchservice {

// The foundation's recursive mutex under the names this layer uses.
class CAPABILITY("mutex") MMutex : public publiclib::Mutex {
 public:
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }
  pthread_mutex_t* native() { return Native(); }
};

using MAutoLock = publiclib::AutoLock;

class MSemaphore {
 public:
  MSemaphore();
  ~MSemaphore();
  MSemaphore(const MSemaphore&) = delete;
  MSemaphore& operator=(const MSemaphore&) = delete;

  void post();
  // Takes one count, waiting up to ms for one to be posted. Spurious
  // wake-ups go back to waiting; true when a count was taken, false at the
  // deadline (the count is never taken below 0).
  bool wait(unsigned long ms);
  int count();

 private:
  MMutex m_mutex;
  pthread_cond_t m_cond;
  int m_count GUARDED_BY(m_mutex) = 0;
};

}  // namespace punchservice
