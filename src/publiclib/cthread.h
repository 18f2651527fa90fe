// Plain-function threads of the plain-function modules: a monotonic clock,
// recursive mutexes, a counting event and a joinable thread with a stop flag,
// on records the caller owns. Functions taking a pointer return -1 (or do
// nothing) for a null pointer. Thread-safe as POSIX makes them.
#pragma once

#include <pthread.h>

#include <atomic>

struct cthread_event_t {
  pthread_mutex_t lock;
  pthread_cond_t cond;
  int count;
};

struct cthread_t {
  pthread_t handle;
  cthread_event_t event;
  std::atomic<int> stop;  // 0 running, 1 stop requested; read by the body
  bool started;           // set by a successful create_thread
};

typedef void* (*cthread_routine_t)(void*);

extern "C" {
long get_tick_count(void);
int init_mutex(pthread_mutex_t* mutex);
int lock_mutex(pthread_mutex_t* mutex);
int unlock_mutex(pthread_mutex_t* mutex);
void destroy_mutex(pthread_mutex_t* mutex);

int init_event(cthread_event_t* event);
int signal_event(cthread_event_t* event);
// -1: a signal was pending when the call began; 0: woken by a signal;
// ETIMEDOUT or another error number otherwise. ms -1 waits without limit.
// Every pending signal is consumed.
int wait_event(cthread_event_t* event, int ms);
void destroy_event(cthread_event_t* event);

int create_thread(cthread_routine_t routine, void* arg, cthread_t* thread);
// Sets the stop flag, signals, joins and destroys the event. Does nothing on
// a record whose thread was never started or was already joined.
void join_thread(cthread_t* thread);
int signal_thread(cthread_t* thread);
int wait_thread(cthread_t* thread, int ms);
}
