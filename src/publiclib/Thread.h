// A pthread with a stop flag, a counting signal, a timed wait and join.
// Start/Stop/Join may be called from any thread and serialise on the state
// lock; Wait is called by the thread itself; Signal from anywhere. Signals are
// counted: n Signal calls satisfy n Wait calls. ThreadT<T> runs a member
// procedure of its owner. The owner must Join before destroying the object.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

namespace publiclib {

class Thread {
 public:
  typedef void (*StartRoutine)(int64_t);
  static const unsigned kInfinite = 0xFFFFFFFFu;

  Thread();
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the thread unless it is already started; false when creation failed.
  virtual bool Start();
  // Sets the stop flag and signals the thread once.
  virtual void Stop();
  // Stops the thread and waits for it: kInfinite joins; any other value polls
  // the state for about ms milliseconds and detaches a thread that is still
  // running. The handle is 0 afterwards in both cases.
  virtual void Join(unsigned ms);
  // Consumes one pending signal: true when one was consumed, false on time-out.
  virtual bool Wait(unsigned ms);
  virtual void Signal();
  virtual bool IsStop() const { return m_stop.load(std::memory_order_acquire); }
  virtual bool IsRunning() const { return !IsStop(); }
  virtual pthread_t GetThreadID() const { return m_handle.load(); }
  virtual int GetState() const { return m_state.load(std::memory_order_acquire); }
  virtual int ThreadProc();

  static void* run(void* arg);

 protected:
  StartRoutine m_routine = nullptr;
  int64_t m_routineArg = 0;

 private:
  pthread_attr_t m_attr;
  pthread_mutex_t m_signalLock;
  pthread_cond_t m_signalCond;
  int m_pending = 0;
  pthread_mutex_t m_stateLock;
  std::atomic<pthread_t> m_handle{0};
  std::atomic<int> m_state{0};
  std::atomic<bool> m_stop{true};
};

template <class T>
class ThreadT : public Thread {
 public:
  typedef void (T::*Procedure)();
  ThreadT() = default;

  void SetOwner(T* owner, Procedure proc) {
    m_owner = owner;
    m_proc = proc;
  }

  int ThreadProc() override {
    if (m_owner != nullptr && m_proc != nullptr) (m_owner->*m_proc)();
    return 0;
  }

  T* m_owner = nullptr;
  Procedure m_proc = nullptr;
};

}  // namespace publiclib
