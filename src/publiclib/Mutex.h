// Recursive POSIX mutex: the one lock type of the daemon's classes.
// Any thread may lock it; the same thread may lock it again, and every Lock
// needs its Unlock. AutoLock holds it for a scope.
#pragma once

#include <pthread.h>

namespace publiclib {

class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock();
  void Unlock();
  pthread_mutex_t* Native() { return &m_mutex; }

 private:
  pthread_mutex_t m_mutex;
};

class AutoLock {
 public:
  explicit AutoLock(Mutex& m) : m_mutex(m) { m_mutex.Lock(); }
  ~AutoLock() { m_mutex.Unlock(); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;

 private:
  Mutex& m_mutex;
};

}  // namespace publiclib
