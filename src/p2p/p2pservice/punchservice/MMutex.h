// The NAT layer's lock and counting semaphore. MMutex is a recursive POSIX
// mutex (any thread; every lock needs its unlock). MSemaphore counts posts:
// any thread posts; a waiter takes one count, waiting on the monotonic clock
// at most the given time. Nothing here throws.
#pragma once

#include <pthread.h>

namespace punchservice {

class MMutex {
 public:
  MMutex();
  ~MMutex();
  MMutex(const MMutex&) = delete;
  MMutex& operator=(const MMutex&) = delete;
  void lock();
  void unlock();
  pthread_mutex_t* native() { return &m_mutex; }

 private:
  pthread_mutex_t m_mutex;
};

class MAutoLock {
 public:
  explicit MAutoLock(MMutex& m) : m_mutex(m) { m_mutex.lock(); }
  ~MAutoLock() { m_mutex.unlock(); }
  MAutoLock(const MAutoLock&) = delete;
  MAutoLock& operator=(const MAutoLock&) = delete;

 private:
  MMutex& m_mutex;
};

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
  int m_count = 0;
};

}  // namespace punchservice
