#include "publiclib/TimerThread.h"

#include <sys/time.h>

#include <algorithm>
#include <limits>

namespace publiclib {

std::atomic<int> TimerBase::s_nextId{0};
std::atomic<int64_t (*)()> TimerThread::s_clock{&TimerThread::NowMs};

void TimerThread::SetClock(int64_t (*clock)()) {
  s_clock.store(clock != nullptr ? clock : &TimerThread::NowMs);
}

int64_t TimerThread::NowMs() {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

std::atomic<unsigned> TimerThread::s_generations{0};

TimerThread::TimerThread() : m_generation(s_generations.fetch_add(1) + 1) {
  m_thread.SetOwner(this, &TimerThread::RunProc);
}

TimerThread::~TimerThread() {
  AutoLock lock(m_lock);
  m_timers.clear();
}

bool TimerThread::StartThread() {
  m_thread.SetOwner(this, &TimerThread::RunProc);
  return m_thread.Start();
}

void TimerThread::StopThread() {
  m_thread.Stop();
  m_thread.Join(Thread::kInfinite);
}

void TimerThread::Register(TimerBase* timer) {
  {
    AutoLock lock(m_lock);
    if (std::find(m_timers.begin(), m_timers.end(), timer) == m_timers.end())
      m_timers.push_back(timer);
  }
  // Wakes a dispatcher that sleeps without limit on an empty list.
  m_thread.Signal();
}

void TimerThread::Unregister(TimerBase* timer) {
  AutoLock lock(m_lock);
  m_timers.erase(std::remove(m_timers.begin(), m_timers.end(), timer), m_timers.end());
  if (m_firing == timer) m_firingGone = true;
}

size_t TimerThread::TimerCount() {
  AutoLock lock(m_lock);
  return m_timers.size();
}

int TimerThread::TimerProc() {
  do {
    // Sleeps until the next wake-up; Register and Arm signal the thread, so a
    // timer added or re-armed meanwhile is taken into account at once.
    m_thread.Wait(RunPass(ClockMs()));
  } while (!m_thread.IsStop());
  return 0;
}

namespace {

// Milliseconds until the wake-up at `wake` as seen at `now`.
unsigned WaitUntil(int64_t wake, int64_t now) {
  if (wake == std::numeric_limits<int64_t>::max()) return Thread::kInfinite;
  if (wake <= now) return 0;
  const int64_t ms = wake - now;
  return ms >= static_cast<int64_t>(Thread::kInfinite) ? Thread::kInfinite - 1
                                                       : static_cast<unsigned>(ms);
}

}  // namespace

unsigned TimerThread::RunPass(int64_t now) {
  AutoLock lock(m_lock);
  if (NextWakeAt(now) <= now) {
    // Walk a copy of the list: callbacks may add or remove timers. Each entry
    // is checked against the live list (by address and id) before it fires.
    // Every timer that is due fires, also those that would have waited for
    // a later wake-up of the grid.
    m_pass.clear();
    for (TimerBase* t : m_timers) m_pass.emplace_back(t, t->m_id);
    for (auto& entry : m_pass) {
      TimerBase* t = entry.first;
      if (std::find(m_timers.begin(), m_timers.end(), t) == m_timers.end() ||
          t->m_id != entry.second)
        continue;
      const int period = t->m_period.load();
      const int maxCount = t->m_maxCount.load();
      if (!t->m_enabled.load() || period == 0) continue;
      if (maxCount != 0 && t->m_count.load() >= maxCount) continue;
      // A timer armed after this pass read the clock (by an earlier callback
      // or another thread) is measured against the clock now, so it is not
      // mistaken for a backwards clock step and fired at once.
      const int64_t last = t->m_lastFire.load();
      const int64_t at = last > now ? std::max(now, ClockMs()) : now;
      if (static_cast<uint64_t>(at - last) < static_cast<uint64_t>(period)) continue;
      const unsigned seq = t->m_armSeq.load();
      m_firing = t;
      m_firingGone = false;
      t->OnTimer();
      m_firing = nullptr;
      // A timer destroyed or re-armed by its own callback is left as it is.
      if (m_firingGone || t->m_armSeq.load() != seq) continue;
      t->m_count.fetch_add(1);
      t->m_lastFire.store(now);
    }
    m_pass.clear();
  }
  const int64_t after = std::max(now, ClockMs());
  return WaitUntil(NextWakeAt(after), after);
}

unsigned TimerThread::NextDueInMs(int64_t now) {
  AutoLock lock(m_lock);
  return WaitUntil(NextWakeAt(now), now);
}

int64_t TimerThread::NextWakeAt(int64_t now) {
  m_due.clear();
  for (TimerBase* t : m_timers) {
    const int period = t->m_period.load();
    const int maxCount = t->m_maxCount.load();
    if (!t->m_enabled.load() || period <= 0) continue;
    if (maxCount != 0 && t->m_count.load() >= maxCount) continue;
    const int64_t last = t->m_lastFire.load();
    // A clock that stepped back makes the timer due at once, as in the pass.
    const int64_t at = last > std::max(now, ClockMs()) ? now : last + period;
    m_due.push_back(Due{period, at});
  }
  if (m_due.empty()) return std::numeric_limits<int64_t>::max();

  // Timers of one period that are due at the same time form a group. The
  // anchor of a period is the group followed by the longest stretch of the
  // period without another group; the others fire kSlackMs late each period
  // until they reach it. Choosing it so keeps every other group within one
  // period minus that stretch behind it (the stretch only grows as they
  // move), which is the shortest way for all of them to meet.
  auto phase = [](int64_t at, int period) { return ((at % period) + period) % period; };
  auto anchorPhase = [&](int period) REQUIRES(m_lock) {
    int64_t best = -1, bestGap = -1;
    for (const Due& g : m_due) {
      if (g.period != period) continue;
      const int64_t from = phase(g.at, period);
      int64_t gap = period;  // alone in its period: the whole period
      for (const Due& h : m_due) {
        if (h.period != period) continue;
        const int64_t d = phase(phase(h.at, period) - from, period);
        if (d != 0) gap = std::min(gap, d);
      }
      // Ties go to the earliest phase, so that the choice does not flip.
      if (gap > bestGap || (gap == bestGap && from < best)) {
        bestGap = gap;
        best = from;
      }
    }
    return best;
  };

  int64_t wake = std::numeric_limits<int64_t>::max();
  for (const Due& e : m_due) {
    // Waits for the latest group of its period due within the slack.
    int64_t target = e.at;
    for (const Due& f : m_due)
      if (f.period == e.period && f.at > target && f.at - e.at <= kSlackMs) target = f.at;
    if (target == e.at && phase(e.at, e.period) != anchorPhase(e.period)) target = e.at + kSlackMs;
    wake = std::min(wake, target);
  }
  return wake;
}

TimerBase::TimerBase(int periodMs, int maxCount)
    : m_id(s_nextId.fetch_add(1)),
      m_period(periodMs),
      m_lastFire(TimerThread::ClockMs()),
      m_maxCount(maxCount) {
  TimerThread* dispatcher = Singleton<TimerThread>::GetInstance();
  if (dispatcher != nullptr) {
    m_dispatcherGen.store(dispatcher->Generation());
    dispatcher->Register(this);
  }
}

TimerBase::~TimerBase() { Detach(); }

void TimerBase::Detach() {
  if (m_detached) return;
  m_detached = true;
  TimerThread* dispatcher = Singleton<TimerThread>::GetInstance();
  if (dispatcher != nullptr) dispatcher->Unregister(this);
}

void TimerBase::Arm(int periodMs) {
  // Shut-down replaces the dispatcher; a timer armed after a new start-up
  // joins the current one (the lock is taken only in that case).
  TimerThread* dispatcher = Singleton<TimerThread>::GetInstance();
  if (dispatcher != nullptr &&
      m_dispatcherGen.exchange(dispatcher->Generation()) != dispatcher->Generation())
    dispatcher->Register(this);
  m_armSeq.fetch_add(1);
  m_enabled.store(false);
  m_period.store(periodMs);
  m_count.store(0);
  m_maxCount.store(0);
  m_lastFire.store(TimerThread::ClockMs());
  m_enabled.store(true);
  // The dispatcher may sleep until a later timer: let it recompute.
  if (dispatcher != nullptr) dispatcher->GetThread().Signal();
}

}  // namespace publiclib
