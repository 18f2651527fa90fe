/*
 * Wraps POSIX clocks, mutexes, condition variables and threads. Each thread record embeds an
 * event: create_thread prepares it before the body can run, signal_thread and wait_thread pass
 * through it, and join_thread destroys it once the body has ended. An event's count changes under
 * its lock after initialization.
 */
#include "publiclib/cthread.h"

#include <errno.h>
#include <time.h>

#include "publiclib/WallDeadline.h"

extern "C" {

long get_tick_count(void) {
  struct timespec ts;
  // A reading of 12 s and 345678901 ns gives 12345; a failed read, or one below a full second,
  // gives 0.
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0 || ts.tv_sec <= 0) return 0;
  return static_cast<long>(ts.tv_sec) * 1000L + ts.tv_nsec / 1000000L;
}

int init_mutex(pthread_mutex_t* mutex) {
  if (mutex == nullptr) return -1;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return 0;
}

int lock_mutex(pthread_mutex_t* mutex) {
  if (mutex == nullptr) return -1;
  return pthread_mutex_lock(mutex);
}

int unlock_mutex(pthread_mutex_t* mutex) {
  if (mutex == nullptr) return -1;
  return pthread_mutex_unlock(mutex);
}

void destroy_mutex(pthread_mutex_t* mutex) {
  if (mutex != nullptr) pthread_mutex_destroy(mutex);
}

int init_event(cthread_event_t* event) {
  if (event == nullptr) return -1;
  int rc = pthread_mutex_init(&event->lock, nullptr);
  if (rc != 0) return rc;
  rc = pthread_cond_init(&event->cond, nullptr);
  if (rc != 0) {
    pthread_mutex_destroy(&event->lock);
    return rc;
  }
  event->count = 0;
  return 0;
}

int signal_event(cthread_event_t* event) {
  if (event == nullptr) return -1;
  pthread_mutex_lock(&event->lock);
  // The count remembers a signal sent while nobody waits, so the next wait returns at once.
  event->count += 1;
  pthread_cond_signal(&event->cond);
  pthread_mutex_unlock(&event->lock);
  return 0;
}

int wait_event(cthread_event_t* event, int ms) {
  if (event == nullptr) return -1;
  pthread_mutex_lock(&event->lock);
  int result = -1;
  if (ms == -1) {
    // Loops because a wake-up can be spurious, or another waiter may have zeroed the count first.
    while (event->count <= 0) {
      int rc = pthread_cond_wait(&event->cond, &event->lock);
      if (rc != 0) {
        pthread_mutex_unlock(&event->lock);
        return rc;
      }
      result = 0;
    }
  } else {
    struct timespec deadline;
    // The condition variable has default attributes and so measures against the realtime clock,
    // hence a wall-time deadline. Negative values other than -1 count as 0.
    if (!publiclib::WallDeadlineAfterMs(static_cast<uint64_t>(ms < 0 ? 0 : ms), &deadline)) {
      pthread_mutex_unlock(&event->lock);
      return EINVAL;
    }
    while (event->count <= 0) {
      result = pthread_cond_timedwait(&event->cond, &event->lock, &deadline);
      if (result != 0) break;
    }
  }
  // Three signals before a wait release one wait, not three.
  event->count = 0;
  pthread_mutex_unlock(&event->lock);
  return result;
}

void destroy_event(cthread_event_t* event) {
  if (event == nullptr) return;
  pthread_cond_destroy(&event->cond);
  pthread_mutex_destroy(&event->lock);
}

int create_thread(cthread_routine_t routine, void* arg, cthread_t* thread) {
  if (thread == nullptr || routine == nullptr) return -1;
  thread->started = false;
  thread->stop.store(0);
  int rc = init_event(&thread->event);
  if (rc != 0) return rc;
  rc = pthread_create(&thread->handle, nullptr, routine, arg);
  if (rc != 0) {
    // With started still false, a later join_thread leaves this destroyed event alone.
    destroy_event(&thread->event);
    return rc;
  }
  thread->started = true;
  return 0;
}

void join_thread(cthread_t* thread) {
  if (thread == nullptr) return;
  // Set before the signal, so a body woken by it already sees the stop request.
  thread->stop.store(1);
  if (!thread->started) return;
  signal_event(&thread->event);
  pthread_join(thread->handle, nullptr);
  thread->started = false;
  destroy_event(&thread->event);
}

int signal_thread(cthread_t* thread) {
  if (thread == nullptr) return -1;
  return signal_event(&thread->event);
}

int wait_thread(cthread_t* thread, int ms) {
  if (thread == nullptr) return -1;
  return wait_event(&thread->event, ms);
}

}  // extern "C"
