/*
 * Runs a Runnable target on a POSIX thread. start() keeps the argument and hands the object to
 * entry(), which publishes id and state around run(). The owner's calls work on the plain
 * m_started and m_joined flags, while the new thread reports through atomics that the timed join
 * polls. A join before start() returns at once.
 */
#include "p2p/p2pservice/punchservice/Thread.h"

#include <unistd.h>

namespace punchservice {

namespace {
std::atomic<int> threadInitNumber{1};
}

int Thread::getNextThreadNum() { return threadInitNumber.fetch_add(1); }

Thread::Thread() : m_num(getNextThreadNum()) { pthread_attr_init(&m_attr); }

Thread::Thread(Runnable* target) : m_num(getNextThreadNum()), m_target(target) {
  pthread_attr_init(&m_attr);
}

Thread::~Thread() {
  // A started thread that nobody joined is detached so its resources go.
  if (m_started && !m_joined) pthread_detach(m_handle);
  pthread_attr_destroy(&m_attr);
}

bool Thread::start(void* arg) {
  if (m_started) return false;
  // Stored first because entry() may read it before pthread_create returns. If creation fails,
  // m_started stays false, so start() can be tried again.
  m_arg = arg;
  if (pthread_create(&m_handle, &m_attr, &Thread::entry, this) != 0) return false;
  m_started = true;
  return true;
}

void* Thread::entry(void* p) {
  Thread* self = static_cast<Thread*>(p);
  self->m_id.store(pthread_self());
  self->m_state.store(STATE_RUNNING);
  self->run(self->m_arg);
  // The id is cleared before the state changes, so whoever sees STATE_FINISHED also reads id 0.
  self->m_id.store(0);
  self->m_state.store(STATE_FINISHED);
  return nullptr;
}

void Thread::run(void* arg) {
  if (m_target != nullptr) m_target->run(arg);
}

void Thread::join() {
  if (!m_started || m_joined) return;
  pthread_join(m_handle, nullptr);
  m_joined = true;
}

void Thread::join(unsigned long ms) {
  if (!m_started) return;
  if (ms == 0) {
    join();
    return;
  }
  for (unsigned long i = 0; i <= ms && m_state.load() != STATE_FINISHED; ++i) usleep(1000);
  // A finished thread is reaped so that deleting the object frees it.
  if (m_state.load() == STATE_FINISHED) join();
}

bool Thread::isEquals(Thread* other) const {
  return other != nullptr && other->m_started && pthread_equal(pthread_self(), other->m_handle);
}

void Thread::setThreadScope(bool system) {
  pthread_attr_setscope(&m_attr, system ? PTHREAD_SCOPE_SYSTEM : PTHREAD_SCOPE_PROCESS);
}

void Thread::setThreadPriority(int prio) {
  m_param.sched_priority = prio;
  pthread_attr_setschedparam(&m_attr, &m_param);
}

}  // namespace punchservice
