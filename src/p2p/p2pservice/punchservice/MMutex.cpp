/*
 * Implements a counting semaphore from a mutex, a condition variable and a count: post raises the
 * count and wakes one waiter, and wait lowers it or gives up at a fixed deadline.
 */
#include "p2p/p2pservice/punchservice/MMutex.h"

#include <errno.h>
#include <time.h>

namespace punchservice {

MSemaphore::MSemaphore() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // This must match the clock read in wait; against the default real-time clock, a monotonic
  // deadline would already lie far in the past.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&m_cond, &attr);
  pthread_condattr_destroy(&attr);
}

MSemaphore::~MSemaphore() { pthread_cond_destroy(&m_cond); }

void MSemaphore::post() {
  MAutoLock lock(m_mutex);
  ++m_count;
  pthread_cond_signal(&m_cond);
}

bool MSemaphore::wait(unsigned long ms) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(ms / 1000);
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // One carry is enough, as both parts are below a second: 10.7 s plus 1500 ms gives 11 s and
  // 1200000000 ns, so 12.2 s.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  MAutoLock lock(m_mutex);
  while (m_count <= 0) {
    if (pthread_cond_timedwait(&m_cond, m_mutex.native(), &deadline) == ETIMEDOUT) break;
  }
  if (m_count <= 0) return false;
  --m_count;
  return true;
}

int MSemaphore::count() {
  MAutoLock lock(m_mutex);
  return m_count;
}

}  // namespace punchservice
