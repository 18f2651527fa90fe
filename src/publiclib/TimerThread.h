// The one timer dispatcher of the process and the timers it fires.
//
// TimerThread runs on its own thread, sleeps until its next wake-up (without
// limit while no timer is armed) and then calls OnTimer of every enabled timer
// whose period has passed since its last firing, holding its recursive lock. A
// callback may create, arm, disarm or destroy timers (its own included);
// the dispatcher re-checks the list after every callback. A timer destroyed
// on another thread waits for the lock, so never mid-callback.
//
// Timers of one period share a grid, so that they fire in one wake-up: a
// timer may wait up to kSlackMs past its due time for another of its period
// that is due within that slack, and a timer off the grid fires kSlackMs late
// each period until it meets it. So each timer still fires once per period,
// never before its period has passed and at most kSlackMs after.
//
// TimerT<T> calls a member of its owner with (timer id, count of earlier
// firings). Start arms it and resets the last-firing time, so the first
// firing comes one period after arming.
#pragma once

#include <stdint.h>

#include <atomic>
#include <vector>

#include "publiclib/Mutex.h"
#include "publiclib/Singleton.h"
#include "publiclib/Thread.h"

namespace publiclib {

class TimerBase;

class TimerThread {
 public:
  // How late a timer may fire so that it shares a wake-up with others.
  static constexpr int kSlackMs = 50;

  TimerThread();
  ~TimerThread();

  // Binds the dispatcher loop to the thread and starts it unless it runs.
  bool StartThread();
  // Stops and joins the thread without limit.
  void StopThread();
  int TimerProc();

  void Register(TimerBase* timer);
  void Unregister(TimerBase* timer);
  size_t TimerCount();
  // One pass at time `now` (the timer clock): when the wake-up is due, fires
  // every due timer; answers the milliseconds until the next wake-up
  // (Thread::kInfinite when no timer is armed). Takes the lock.
  unsigned RunPass(int64_t now);
  // Milliseconds from `now` until the next wake-up (0 when it is due);
  // Thread::kInfinite when no timer is armed. Takes the lock.
  unsigned NextDueInMs(int64_t now);

  Mutex& GetLock() RETURN_CAPABILITY(m_lock) { return m_lock; }
  // Differs for every dispatcher the process creates (an address may repeat).
  unsigned Generation() const { return m_generation; }
  ThreadT<TimerThread>& GetThread() { return m_thread; }

  // Wall-clock milliseconds, 0 when the clock cannot be read.
  static int64_t NowMs();
  // The clock of every timer: NowMs unless a test installed another (null
  // restores NowMs). Install it before timers exist.
  static int64_t ClockMs() { return s_clock.load()(); }
  static void SetClock(int64_t (*clock)());

 private:
  void RunProc() { TimerProc(); }
  // The time of the next wake-up; INT64_MAX when no timer is armed. Under
  // the lock.
  int64_t NextWakeAt(int64_t now) REQUIRES(m_lock);

  static std::atomic<int64_t (*)()> s_clock;
  static std::atomic<unsigned> s_generations;
  const unsigned m_generation;
  Mutex m_lock;
  ThreadT<TimerThread> m_thread;
  std::vector<TimerBase*> m_timers GUARDED_BY(m_lock);
  std::vector<std::pair<TimerBase*, int>> m_pass GUARDED_BY(m_lock);  // reused per pass
  struct Due {
    int period;
    int64_t at;  // the time its period has passed
  };
  std::vector<Due> m_due GUARDED_BY(m_lock);  // reused by NextWakeAt
  TimerBase* m_firing GUARDED_BY(m_lock) = nullptr;
  bool m_firingGone GUARDED_BY(m_lock) = false;
};

class TimerBase {
 public:
  TimerBase(int periodMs, int maxCount);
  virtual ~TimerBase();
  TimerBase(const TimerBase&) = delete;
  TimerBase& operator=(const TimerBase&) = delete;

  virtual void OnTimer() = 0;

  // Disarms the timer; it stays registered and keeps its count.
  void Stop() { m_enabled.store(false); }

  int GetId() const { return m_id; }
  int GetPeriod() const { return m_period.load(); }
  int GetCount() const { return m_count.load(); }
  bool IsEnabled() const { return m_enabled.load(); }

 protected:
  void Arm(int periodMs);
  // Removes the timer from the dispatcher; derived destructors call it first
  // so that no firing can reach a half-destroyed timer.
  void Detach();

 private:
  friend class TimerThread;
  static std::atomic<int> s_nextId;

  const int m_id;
  std::atomic<int> m_period;
  std::atomic<int64_t> m_lastFire;
  std::atomic<int> m_maxCount;
  std::atomic<int> m_count{0};
  std::atomic<bool> m_enabled{false};
  std::atomic<unsigned> m_armSeq{0};
  std::atomic<unsigned> m_dispatcherGen{0};  // generation of the one it is registered with
  bool m_detached = false;
};

template <class T>
class TimerT : public TimerBase {
 public:
  typedef void (T::*Callback)(int timerId, int count);

  TimerT() : TimerBase(0, 0) {}
  ~TimerT() override { Detach(); }

  // Arms the timer: owner and callback, period in ms, count 0, no limit.
  void Start(T* owner, Callback cb, int periodMs) {
    m_owner.store(owner);
    m_cb = cb;
    Arm(periodMs);
  }

  void OnTimer() override {
    T* owner = m_owner.load();
    if (owner != nullptr && m_cb != nullptr) (owner->*m_cb)(GetId(), GetCount());
  }

 private:
  std::atomic<T*> m_owner{nullptr};
  Callback m_cb = nullptr;
};

}  // namespace publiclib
