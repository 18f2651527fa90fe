/*
 * Runs ThreadProc on a pthread that other threads can stop, wake and reap. Start stores the handle
 * and Join sets it back to 0, after which Start can launch a new thread. The state goes from 0 to
 * 1 to -1, and a timed Join polls for the -1. The state lock covers starting, stopping and
 * joining, the signal lock only the pending count.
 */
#include "publiclib/Thread.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include "publiclib/WallDeadline.h"

namespace publiclib {

Thread::Thread() {
  pthread_attr_init(&m_attr);
  pthread_mutex_init(&m_signalLock, nullptr);
  pthread_cond_init(&m_signalCond, nullptr);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m_stateLock, &attr);
  pthread_mutexattr_destroy(&attr);
}

Thread::~Thread() {
  pthread_attr_destroy(&m_attr);
  pthread_mutex_destroy(&m_signalLock);
  pthread_cond_destroy(&m_signalCond);
  pthread_mutex_destroy(&m_stateLock);
}

bool Thread::Start() {
  pthread_mutex_lock(&m_stateLock);
  // A thread whose procedure has returned still counts as started until Join clears the handle.
  if (m_handle.load() != 0) {
    pthread_mutex_unlock(&m_stateLock);
    return true;
  }
  // Both resets precede pthread_create: later ones could hide the new thread's state 1 or leave it
  // seeing the old stop flag.
  m_stop.store(false, std::memory_order_release);
  m_state.store(0, std::memory_order_release);
  pthread_t handle = 0;
  int rc = pthread_create(&handle, &m_attr, &Thread::run, this);
  if (rc == 0) m_handle.store(handle);
  pthread_mutex_unlock(&m_stateLock);
  return rc == 0;
}

void* Thread::run(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  self->m_state.store(1, std::memory_order_release);
  self->ThreadProc();
  self->m_state.store(-1, std::memory_order_release);
  return nullptr;
}

void Thread::Stop() {
  pthread_mutex_lock(&m_stateLock);
  m_stop.store(true, std::memory_order_release);
  Signal();
  pthread_mutex_unlock(&m_stateLock);
}

void Thread::Signal() {
  pthread_mutex_lock(&m_signalLock);
  ++m_pending;
  pthread_cond_signal(&m_signalCond);
  pthread_mutex_unlock(&m_signalLock);
}

bool Thread::Wait(unsigned ms) {
  pthread_mutex_lock(&m_signalLock);
  for (;;) {
    // Checked before each sleep, so an earlier Signal is not lost and a spurious wake-up just
    // sleeps again.
    if (m_pending > 0) {
      --m_pending;
      pthread_mutex_unlock(&m_signalLock);
      return true;
    }
    int rc;
    if (ms == kInfinite) {
      rc = pthread_cond_wait(&m_signalCond, &m_signalLock);
    } else {
      // Wall-clock deadline, computed afresh after every wake-up.
      struct timespec deadline;
      if (!WallDeadlineAfterMs(ms, &deadline)) {
        pthread_mutex_unlock(&m_signalLock);
        return false;
      }
      rc = pthread_cond_timedwait(&m_signalCond, &m_signalLock, &deadline);
    }
    if (rc != 0) {
      pthread_mutex_unlock(&m_signalLock);
      return false;
    }
  }
}

void Thread::Join(unsigned ms) {
  // Comes first so that a thread blocked in Wait wakes and can see the stop flag.
  Stop();
  pthread_mutex_lock(&m_stateLock);
  pthread_t handle = m_handle.load();
  if (handle != 0) {
    if (ms == kInfinite) {
      pthread_join(handle, nullptr);
    } else {
      // One poll sleeps about 1 ms; Join(0) still allows one.
      for (unsigned polls = 0; m_state.load() != -1 && polls < ms + 1u; ++polls) usleep(1000);
      // A thread that has ended is reaped; one that still runs is detached so
      // that its resources go back when it ends.
      if (m_state.load() == -1)
        pthread_join(handle, nullptr);
      else
        pthread_detach(handle);
    }
    m_handle.store(0);
  }
  pthread_mutex_unlock(&m_stateLock);
}

int Thread::ThreadProc() {
  if (m_routine != nullptr) m_routine(m_routineArg);
  return 0;
}

}  // namespace publiclib
