// Recursive POSIX mutex: the one lock type of the daemon's classes.
// Any thread may lock it; the same thread may lock it again, and every Lock
// needs its Unlock. AutoLock holds it for a scope.
//
// Both are capabilities of clang's thread-safety analysis (ThreadSafety.h):
// members GUARDED_BY a Mutex are checked at compile time. The analysis does
// not know recursion: a function that already holds the lock must not take
// it again in its own body (call a REQUIRES function instead).
//
// StaticMutex is a recursive mutex for the globals of plain-function
// modules: constant-initialised, so usable before any constructor runs, and
// never destroyed.
//
// CondMutex is the plain (non-recursive) mutex for condition-variable waits;
// CondLock holds it for a scope and gives the std::unique_lock a
// std::condition_variable waits on (the wait gives the lock back before it
// returns, so the analysis counts it as held throughout).
#pragma once

#include <pthread.h>

#include <mutex>

#include "publiclib/ThreadSafety.h"

namespace publiclib {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE();
  void Unlock() RELEASE();
  pthread_mutex_t* Native() { return &m_mutex; }

 private:
  pthread_mutex_t m_mutex;
};

class SCOPED_CAPABILITY AutoLock {
 public:
  explicit AutoLock(Mutex& m) ACQUIRE(m) : m_mutex(m) { m_mutex.Lock(); }
  ~AutoLock() RELEASE() { m_mutex.Unlock(); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;

 private:
  Mutex& m_mutex;
};

class CAPABILITY("mutex") StaticMutex {
 public:
  constexpr StaticMutex() = default;
  StaticMutex(const StaticMutex&) = delete;
  StaticMutex& operator=(const StaticMutex&) = delete;

  void Lock() ACQUIRE() { pthread_mutex_lock(&m_mutex); }
  void Unlock() RELEASE() { pthread_mutex_unlock(&m_mutex); }
  pthread_mutex_t* Native() { return &m_mutex; }

 private:
  pthread_mutex_t m_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

class CAPABILITY("mutex") CondMutex {
 public:
  CondMutex() = default;
  CondMutex(const CondMutex&) = delete;
  CondMutex& operator=(const CondMutex&) = delete;

  void Lock() ACQUIRE() { m_mutex.lock(); }
  void Unlock() RELEASE() { m_mutex.unlock(); }

 private:
  friend class CondLock;
  std::mutex m_mutex;
};

class SCOPED_CAPABILITY CondLock {
 public:
  explicit CondLock(CondMutex& m) ACQUIRE(m) : m_lock(m.m_mutex) {}
  ~CondLock() RELEASE() {}
  CondLock(const CondLock&) = delete;
  CondLock& operator=(const CondLock&) = delete;

  // Gives the lock up and takes it again within the scope.
  void Unlock() RELEASE() { m_lock.unlock(); }
  void Lock() ACQUIRE() { m_lock.lock(); }
  // For std::condition_variable::wait and its timed forms only.
  std::unique_lock<std::mutex>& Native() { return m_lock; }

 private:
  std::unique_lock<std::mutex> m_lock;
};

}  // namespace publiclib
