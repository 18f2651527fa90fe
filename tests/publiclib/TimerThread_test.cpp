#include "publiclib/TimerThread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "support/WaitFor.h"

using publiclib::Singleton;
using publiclib::TimerT;
using publiclib::TimerThread;
using Clock = std::chrono::steady_clock;

using testsupport::WaitFor;

namespace {

long MsSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Starts the dispatcher for one test and takes it down afterwards.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Singleton<TimerThread>::GetInstance()->StartThread()); }
  void TearDown() override {
    Singleton<TimerThread>::GetInstance()->StopThread();
    delete Singleton<TimerThread>::m_pInstance.exchange(nullptr);
  }
};

struct Recorder {
  TimerT<Recorder> timer;
  std::vector<int> counts;
  std::vector<long> at;
  Clock::time_point start = Clock::now();
  void OnTimer(int id, int count) {
    EXPECT_EQ(id, timer.GetId());
    counts.push_back(count);
    at.push_back(MsSince(start));
  }
};

}  // namespace

TEST_F(TimerTest, PeriodZeroNeverFires) {
  Recorder r;
  r.timer.Start(&r, &Recorder::OnTimer, 0);
  usleep(400 * 1000);
  publiclib::AutoLock lock(Singleton<TimerThread>::GetInstance()->GetLock());
  EXPECT_TRUE(r.counts.empty());
}

TEST_F(TimerTest, FirstFiringOnePeriodAfterArmingThenCountsUp) {
  Recorder r;
  usleep(600 * 1000);  // constructed long before it is armed
  r.start = Clock::now();
  r.timer.Start(&r, &Recorder::OnTimer, 300);
  ASSERT_TRUE(WaitFor(
      [&] {
        publiclib::AutoLock lock(Singleton<TimerThread>::GetInstance()->GetLock());
        return r.counts.size() >= 3;
      },
      3000));
  publiclib::AutoLock lock(Singleton<TimerThread>::GetInstance()->GetLock());
  EXPECT_EQ(r.counts[0], 0);
  EXPECT_EQ(r.counts[1], 1);
  EXPECT_EQ(r.counts[2], 2);
  EXPECT_GE(r.at[0], 290);  // not at once, although construction was long ago
  EXPECT_LT(r.at[0], 300 + 250);
  EXPECT_GE(r.at[1] - r.at[0], 290);
}

TEST_F(TimerTest, StopKeepsCountAndRearmStartsAtZero) {
  Recorder r;
  r.timer.Start(&r, &Recorder::OnTimer, 100);
  ASSERT_TRUE(WaitFor([&] { return r.timer.GetCount() >= 2; }, 3000));
  r.timer.Stop();
  usleep(150 * 1000);
  int kept = r.timer.GetCount();
  size_t fired;
  {
    publiclib::AutoLock lock(Singleton<TimerThread>::GetInstance()->GetLock());
    fired = r.counts.size();
  }
  usleep(300 * 1000);
  EXPECT_EQ(r.timer.GetCount(), kept);
  {
    publiclib::AutoLock lock(Singleton<TimerThread>::GetInstance()->GetLock());
    EXPECT_EQ(r.counts.size(), fired);
  }
  r.timer.Start(&r, &Recorder::OnTimer, 100);
  ASSERT_TRUE(WaitFor(
      [&] {
        publiclib::AutoLock lock(Singleton<TimerThread>::GetInstance()->GetLock());
        return r.counts.size() > fired;
      },
      3000));
  publiclib::AutoLock lock(Singleton<TimerThread>::GetInstance()->GetLock());
  EXPECT_EQ(r.counts[fired], 0);
}

namespace {
// A callback that creates, arms, stops and destroys other timers, and at the
// end destroys its own timer.
struct Juggler {
  std::unique_ptr<TimerT<Juggler>> self;
  std::vector<std::unique_ptr<TimerT<Juggler>>> others;
  std::atomic<int> selfFirings{0};
  std::atomic<int> otherFirings{0};
  void OnSelf(int, int count) {
    selfFirings++;
    auto t = std::make_unique<TimerT<Juggler>>();
    t->Start(this, &Juggler::OnOther, 100);
    others.push_back(std::move(t));
    if (others.size() >= 2) {
      others.front()->Stop();
      others.erase(others.begin());
    }
    if (count == 3) self.reset();  // destroyed from inside its own callback
  }
  void OnOther(int, int) {
    otherFirings++;
    // Destroying a sibling from inside a callback must not break the pass.
    if (others.size() > 1) others.pop_back();
  }
};
}  // namespace

TEST_F(TimerTest, CallbacksMayCreateArmStopAndDestroyTimers) {
  Juggler j;
  j.self = std::make_unique<TimerT<Juggler>>();
  j.self->Start(&j, &Juggler::OnSelf, 100);
  ASSERT_TRUE(WaitFor([&] { return j.selfFirings.load() >= 4; }, 4000));
  usleep(400 * 1000);
  EXPECT_EQ(j.selfFirings.load(), 4);
  EXPECT_GT(j.otherFirings.load(), 0);
  publiclib::AutoLock lock(Singleton<TimerThread>::GetInstance()->GetLock());
  EXPECT_EQ(j.self, nullptr);
  j.others.clear();
}

namespace {
struct Slow {
  std::unique_ptr<TimerT<Slow>> timer = std::make_unique<TimerT<Slow>>();
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  void OnTimer(int, int) {
    inside = true;
    usleep(200 * 1000);
    finished = true;
  }
};
}  // namespace

TEST_F(TimerTest, DestroyingFromAnotherThreadWaitsForTheCallback) {
  Slow s;
  s.timer->Start(&s, &Slow::OnTimer, 100);
  ASSERT_TRUE(WaitFor([&] { return s.inside.load(); }, 3000));
  s.timer.reset();
  EXPECT_TRUE(s.finished.load());
}

TEST_F(TimerTest, IdsAreUniqueAndIncreasing) {
  TimerT<Recorder> a, b, c;
  EXPECT_LT(a.GetId(), b.GetId());
  EXPECT_LT(b.GetId(), c.GetId());
}

TEST(TimerThreadLifecycle, DestroyingATimerCreatesAnIdleDispatcher) {
  auto* t = new TimerT<Recorder>();
  delete Singleton<TimerThread>::m_pInstance.exchange(nullptr);
  delete t;  // unregisters from a dispatcher it has to create
  TimerThread* d = Singleton<TimerThread>::m_pInstance.load();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->GetThread().GetThreadID(), pthread_t(0));
  EXPECT_EQ(d->TimerCount(), 0u);
  delete Singleton<TimerThread>::m_pInstance.exchange(nullptr);
}

TEST(TimerThreadLifecycle, DispatcherSleepsWhileNoTimerAndWakesForANewOne) {
  TimerThread* d = Singleton<TimerThread>::GetInstance();
  ASSERT_TRUE(d->StartThread());
  usleep(100 * 1000);
  {
    Recorder r;
    r.timer.Start(&r, &Recorder::OnTimer, 100);
    ASSERT_TRUE(WaitFor([&] { return r.timer.GetCount() >= 1; }, 2000));
  }
  d->StopThread();
  delete Singleton<TimerThread>::m_pInstance.exchange(nullptr);
}

TEST(TimerThreadLifecycle, TimerArmedAfterTheDispatcherWasReplacedStillFires) {
  Recorder r;  // registered with the first dispatcher
  Singleton<TimerThread>::GetInstance()->StopThread();
  delete Singleton<TimerThread>::m_pInstance.exchange(nullptr);  // as shut-down does
  TimerThread* fresh = Singleton<TimerThread>::GetInstance();
  ASSERT_TRUE(fresh->StartThread());
  r.timer.Start(&r, &Recorder::OnTimer, 100);
  EXPECT_TRUE(WaitFor([&] { return r.timer.GetCount() >= 1; }, 2000));
  fresh->StopThread();
  r.timer.Stop();
}

namespace {
// A timer whose callback arms a timer later in the list after the pass's
// clock reading has gone by.
struct LateArmer {
  TimerT<LateArmer> first;
  TimerT<LateArmer> second;
  Clock::time_point armedAt;
  std::atomic<long> secondAfterArmMs{-1};
  void OnFirst(int, int count) {
    if (count != 0) return;
    usleep(20 * 1000);
    armedAt = Clock::now();
    second.Start(this, &LateArmer::OnSecond, 1000);
  }
  void OnSecond(int, int) {
    if (secondAfterArmMs.load() < 0) secondAfterArmMs = MsSince(armedAt);
  }
};
}  // namespace

TEST_F(TimerTest, TimerArmedInsideAPassWaitsOnePeriod) {
  LateArmer a;
  a.first.Start(&a, &LateArmer::OnFirst, 100);
  ASSERT_TRUE(WaitFor([&] { return a.secondAfterArmMs.load() >= 0; }, 3000));
  EXPECT_GE(a.secondAfterArmMs.load(), 900);
}

// The dispatcher sleeps until its next due timer: one armed meanwhile with a
// shorter period (from another thread) still fires at its own period, and a
// timer that is disarmed no longer keeps it awake.
TEST_F(TimerTest, TimerArmedWhileTheDispatcherSleepsLongFiresAtItsPeriod) {
  Recorder hourly, quick;
  hourly.timer.Start(&hourly, &Recorder::OnTimer, 3600000);
  usleep(150 * 1000);  // the dispatcher is now asleep until the hourly timer
  TimerThread* dispatcher = Singleton<TimerThread>::GetInstance();
  EXPECT_GT(dispatcher->NextDueInMs(TimerThread::NowMs()), 3500000u);
  quick.start = Clock::now();
  quick.timer.Start(&quick, &Recorder::OnTimer, 200);
  ASSERT_TRUE(WaitFor(
      [&] {
        publiclib::AutoLock lock(dispatcher->GetLock());
        return quick.counts.size() >= 2;
      },
      3000));
  {
    publiclib::AutoLock lock(dispatcher->GetLock());
    EXPECT_GE(quick.at[0], 190);
    EXPECT_LT(quick.at[0], 200 + 250);
    EXPECT_TRUE(hourly.counts.empty());
  }
  quick.timer.Stop();
  hourly.timer.Stop();
  EXPECT_EQ(dispatcher->NextDueInMs(TimerThread::NowMs()), +publiclib::Thread::kInfinite);
}

namespace {

// A clock the test moves by hand; the dispatcher's passes are run by the test
// at the times its thread would wake.
int64_t g_fakeNow = 0;
int64_t FakeClock() { return g_fakeNow; }

class TimerGridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fakeNow = 1700000000000;  // a wall-clock time, not on a whole second
    g_fakeNow += 337;
    TimerThread::SetClock(&FakeClock);
  }
  void TearDown() override {
    delete Singleton<TimerThread>::m_pInstance.exchange(nullptr);
    TimerThread::SetClock(nullptr);
  }
};

struct GridTimer {
  TimerT<GridTimer> timer;
  int64_t armedAt = 0;
  std::vector<int> counts;
  std::vector<int64_t> at;
  void OnTimer(int, int count) {
    counts.push_back(count);
    at.push_back(g_fakeNow);
  }
};

}  // namespace

// Timers of one period armed at different phases come onto one grid: each
// fires once per period, never before its period has passed and at most
// 50 ms after (plus the lateness of the wake-up itself), and after a while
// all of them fire in the same wake-up.
TEST_F(TimerGridTest, TimersArmedAtDifferentPhasesFireTogether) {
  const int kPeriod = 1000;
  const int kJitterMs = 3;  // how late the thread wakes after the wait it asked for
  struct Case {
    const char* name;
    std::vector<int> phases;  // ms after the first arming
  } cases[] = {
      {"start-up burst", {0, 3, 40, 95, 180, 260}},
      {"spread over the period", {0, 160, 330, 500, 640, 810, 990}},
      {"two halves", {0, 500}},
      {"just behind and ahead", {0, 20, 970}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimerThread* dispatcher = Singleton<TimerThread>::GetInstance();
    std::vector<std::unique_ptr<GridTimer>> timers;
    for (size_t i = 0; i < c.phases.size(); ++i) timers.push_back(std::make_unique<GridTimer>());
    GridTimer hourly;  // another period in the same dispatcher
    hourly.timer.Start(&hourly, &GridTimer::OnTimer, 3600000);

    const int64_t base = g_fakeNow;
    const int64_t end = base + 40 * kPeriod;
    size_t armed = 0;
    uint32_t rng = 12345;
    unsigned wait = dispatcher->RunPass(g_fakeNow);
    while (g_fakeNow < end) {
      int64_t wake = wait == publiclib::Thread::kInfinite ? end : g_fakeNow + wait;
      rng = rng * 1103515245u + 12345u;
      wake += (rng >> 16) % (kJitterMs + 1);
      // Arming signals the thread, which then runs a pass at once.
      if (armed < c.phases.size() && base + c.phases[armed] <= wake) wake = base + c.phases[armed];
      g_fakeNow = std::max(g_fakeNow, wake);
      while (armed < c.phases.size() && base + c.phases[armed] <= g_fakeNow) {
        GridTimer& t = *timers[armed++];
        t.armedAt = g_fakeNow;
        t.timer.Start(&t, &GridTimer::OnTimer, kPeriod);
      }
      wait = dispatcher->RunPass(g_fakeNow);
    }

    for (size_t i = 0; i < timers.size(); ++i) {
      const GridTimer& t = *timers[i];
      ASSERT_GE(t.at.size(), 35u) << "timer " << i;
      int64_t previous = t.armedAt;
      for (size_t k = 0; k < t.at.size(); ++k) {
        EXPECT_EQ(t.counts[k], static_cast<int>(k)) << "timer " << i;
        EXPECT_GE(t.at[k] - previous, kPeriod) << "timer " << i << " firing " << k;
        EXPECT_LE(t.at[k] - previous, kPeriod + TimerThread::kSlackMs + kJitterMs)
            << "timer " << i << " firing " << k;
        previous = t.at[k];
      }
    }
    // The last ten seconds: every timer fires at the same moments.
    const GridTimer& first = *timers[0];
    const std::vector<int64_t> lastTen(first.at.end() - 10, first.at.end());
    for (size_t i = 1; i < timers.size(); ++i) {
      const GridTimer& t = *timers[i];
      ASSERT_GE(t.at.size(), 10u);
      EXPECT_EQ(std::vector<int64_t>(t.at.end() - 10, t.at.end()), lastTen) << "timer " << i;
    }
    EXPECT_TRUE(hourly.at.empty());
    for (auto& t : timers) t->timer.Stop();
    hourly.timer.Stop();
  }
}
