/*
 * Exercises the worker thread wrapper and the lazily built singleton against real threads and real
 * time. The thread tests bind a worker object's Proc through SetOwner, call Start, then steer it
 * with Signal and Join while reading atomic counters the worker updates. Expected counts depend on
 * Join raising the stop flag and also delivering one signal, which a blocked worker sees as a
 * successful Wait. Elapsed-time checks leave slack for scheduling.
 */
#include "publiclib/Thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "publiclib/Singleton.h"

using publiclib::Thread;
using publiclib::ThreadT;
using Clock = std::chrono::steady_clock;

namespace {

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A worker that records what each Wait returned until it is stopped.
struct Waiter {
  ThreadT<Waiter> thread;
  std::atomic<int> trueCount{0};
  std::atomic<int> loops{0};
  // Not atomic, so change it before Start; the worker reads it on each loop.
  unsigned waitMs = Thread::kInfinite;
  void Proc() {
    while (!thread.IsStop()) {
      if (thread.Wait(waitMs)) trueCount++;
      loops++;
    }
  }
};

}  // namespace

TEST(Thread, SignalsAreCountedAndWaitZeroDoesNotBlock) {
  Thread t;  // never started: Wait consumes signals on the calling thread
  EXPECT_FALSE(t.Wait(0));
  t.Signal();
  t.Signal();
  t.Signal();
  // Three signals satisfy exactly three waits whatever their timeout, so the fourth has nothing to
  // consume and must run out its 50 ms.
  EXPECT_TRUE(t.Wait(0));
  EXPECT_TRUE(t.Wait(5));
  EXPECT_TRUE(t.Wait(Thread::kInfinite));
  auto start = Clock::now();
  EXPECT_FALSE(t.Wait(50));
  EXPECT_GE(ElapsedMs(start), 45);
}

TEST(Thread, StartTwiceCreatesOneThread) {
  Waiter w;
  w.thread.SetOwner(&w, &Waiter::Proc);
  ASSERT_TRUE(w.thread.Start());
  pthread_t first = w.thread.GetThreadID();
  EXPECT_NE(first, pthread_t(0));
  EXPECT_TRUE(w.thread.Start());
  EXPECT_EQ(first, w.thread.GetThreadID());
  EXPECT_TRUE(w.thread.IsRunning());
  w.thread.Join(Thread::kInfinite);
  EXPECT_EQ(w.thread.GetThreadID(), pthread_t(0));
  // GetState gives 0 before any start, 1 while Proc runs and -1 once it has ended.
  EXPECT_EQ(w.thread.GetState(), -1);
  EXPECT_TRUE(w.thread.IsStop());
}

TEST(Thread, StopWakesAnUnlimitedWaitWithTrue) {
  Waiter w;
  w.thread.SetOwner(&w, &Waiter::Proc);
  ASSERT_TRUE(w.thread.Start());
  usleep(50 * 1000);
  EXPECT_EQ(w.loops.load(), 0);  // blocked in Wait without limit
  auto start = Clock::now();
  w.thread.Join(Thread::kInfinite);
  EXPECT_LT(ElapsedMs(start), 1000);
  // Join's signal ends the one pending Wait with true, loops becomes 1, and the next IsStop check
  // leaves the loop.
  EXPECT_EQ(w.trueCount.load(), 1);
  EXPECT_EQ(w.loops.load(), 1);
}

TEST(Thread, SignalsFromAnotherThreadAreNotLost) {
  Waiter w;
  w.thread.SetOwner(&w, &Waiter::Proc);
  ASSERT_TRUE(w.thread.Start());
  for (int i = 0; i < 1000; ++i) w.thread.Signal();
  // Polls for at most about one second (200 times 5 ms), so a lost signal fails the check below
  // instead of hanging.
  for (int i = 0; i < 200 && w.trueCount.load() < 1000; ++i) usleep(5000);
  EXPECT_EQ(w.trueCount.load(), 1000);
  w.thread.Join(Thread::kInfinite);
  EXPECT_EQ(w.trueCount.load(), 1001);  // the stop signal
}

TEST(Thread, JoinOnNeverStartedThreadOnlySetsStop) {
  Thread t;
  t.Join(Thread::kInfinite);
  EXPECT_TRUE(t.IsStop());
  EXPECT_EQ(t.GetThreadID(), pthread_t(0));
  EXPECT_EQ(t.GetState(), 0);
}

namespace {
// Ignores the stop flag and signals, so a timed Join has to expire.
struct Stubborn {
  ThreadT<Stubborn> thread;
  std::atomic<bool> release{false};
  void Proc() {
    while (!release.load()) usleep(1000);
  }
};
}  // namespace

TEST(Thread, TimedJoinGivesUpOnARunningThread) {
  Stubborn s;
  s.thread.SetOwner(&s, &Stubborn::Proc);
  ASSERT_TRUE(s.thread.Start());
  usleep(10 * 1000);
  auto start = Clock::now();
  s.thread.Join(5);
  EXPECT_LT(ElapsedMs(start), 200);
  EXPECT_EQ(s.thread.GetThreadID(), pthread_t(0));
  EXPECT_EQ(s.thread.GetState(), 1);  // still running, detached
  s.release = true;
  // The detached worker still uses s, so wait for it to finish before s goes out of scope.
  for (int i = 0; i < 200 && s.thread.GetState() != -1; ++i) usleep(1000);
  EXPECT_EQ(s.thread.GetState(), -1);
}

TEST(Thread, RestartAfterJoin) {
  Waiter w;
  w.thread.SetOwner(&w, &Waiter::Proc);
  ASSERT_TRUE(w.thread.Start());
  // Lets the worker reach Wait; a stop already set at its first IsStop check would leave loops
  // unchanged and spoil the total of 2.
  usleep(30 * 1000);
  w.thread.Join(Thread::kInfinite);
  ASSERT_TRUE(w.thread.Start());
  EXPECT_FALSE(w.thread.IsStop());
  usleep(30 * 1000);
  w.thread.Join(Thread::kInfinite);
  EXPECT_EQ(w.loops.load(), 2);
}

TEST(Thread, ThreadTWithoutOwnerReturnsAtOnce) {
  ThreadT<Waiter> t;
  ASSERT_TRUE(t.Start());
  for (int i = 0; i < 500 && t.GetState() != -1; ++i) usleep(1000);
  EXPECT_EQ(t.GetState(), -1);
  t.Join(Thread::kInfinite);
}

namespace {
std::atomic<int> g_constructions{0};
struct Slow {
  Slow() {
    g_constructions++;
    usleep(20 * 1000);  // widen the window in which a second creator could race
  }
};
}  // namespace

TEST(Singleton, ConcurrentFirstUseMakesOneInstance) {
  std::vector<std::thread> threads;
  // Sized up front so each thread writes its own slot without a lock; the joins make the results
  // visible here.
  std::vector<Slow*> seen(16, nullptr);
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&seen, i] { seen[i] = publiclib::Singleton<Slow>::GetInstance(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_constructions.load(), 1);
  for (Slow* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0], nullptr);
  delete publiclib::Singleton<Slow>::m_pInstance.exchange(nullptr);
}
