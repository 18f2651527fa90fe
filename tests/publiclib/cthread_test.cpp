/*
 * Checks thread, mutex and event wrappers with real threads and short waits. An event remembers
 * signals, so wait_event tells three cases apart: -1 when a signal was already pending, 0 when
 * woken during the wait and ETIMEDOUT when the time ran out. The worker thread polls a stop flag
 * in its record, which join_thread sets.
 */
#include "publiclib/cthread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using Clock = std::chrono::steady_clock;

namespace {
long MsSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}
}  // namespace

TEST(CThread, WaitEventResults) {
  cthread_event_t ev;
  ASSERT_EQ(init_event(&ev), 0);

  // Pending signals: -1 at once, all of them consumed.
  signal_event(&ev);
  signal_event(&ev);
  EXPECT_EQ(wait_event(&ev, 10), -1);
  EXPECT_EQ(ev.count, 0);

  // Nothing pending: time-out after about the given span.
  auto start = Clock::now();
  EXPECT_EQ(wait_event(&ev, 50), ETIMEDOUT);
  // The 5 ms of slack allow for clock rounding; no upper limit is checked, since a busy machine
  // may wake the thread late.
  EXPECT_GE(MsSince(start), 45);

  // A signal during the wait: 0.
  std::thread signaller([&ev] {
    // The delay lets the main thread enter its wait first; a signal sent earlier would give -1
    // instead of 0.
    usleep(50 * 1000);
    signal_event(&ev);
  });
  EXPECT_EQ(wait_event(&ev, 2000), 0);
  signaller.join();

  // Without limit: -1 when pending, 0 when woken.
  signal_event(&ev);
  EXPECT_EQ(wait_event(&ev, -1), -1);
  std::thread late([&ev] {
    usleep(30 * 1000);
    signal_event(&ev);
  });
  EXPECT_EQ(wait_event(&ev, -1), 0);
  late.join();
  destroy_event(&ev);
}

TEST(CThread, NullPointersGiveMinusOne) {
  EXPECT_EQ(init_mutex(nullptr), -1);
  EXPECT_EQ(lock_mutex(nullptr), -1);
  EXPECT_EQ(unlock_mutex(nullptr), -1);
  EXPECT_EQ(init_event(nullptr), -1);
  EXPECT_EQ(signal_event(nullptr), -1);
  EXPECT_EQ(wait_event(nullptr, 0), -1);
  EXPECT_EQ(signal_thread(nullptr), -1);
  EXPECT_EQ(wait_thread(nullptr, 0), -1);
  cthread_t t{};
  EXPECT_EQ(create_thread(nullptr, nullptr, &t), -1);
  EXPECT_EQ(create_thread([](void*) -> void* { return nullptr; }, nullptr, nullptr), -1);
  destroy_mutex(nullptr);
  join_thread(nullptr);
}

TEST(CThread, MutexIsRecursive) {
  pthread_mutex_t m;
  ASSERT_EQ(init_mutex(&m), 0);
  EXPECT_EQ(lock_mutex(&m), 0);
  // A non-recursive mutex would not grant its owner this second lock. Each lock is paired with its
  // own unlock.
  EXPECT_EQ(lock_mutex(&m), 0);
  EXPECT_EQ(unlock_mutex(&m), 0);
  EXPECT_EQ(unlock_mutex(&m), 0);
  destroy_mutex(&m);
}

namespace {
struct Worker {
  cthread_t thread{};
  std::atomic<int> loops{0};
};
void* WorkerProc(void* arg) {
  Worker* w = static_cast<Worker*>(arg);
  while (w->thread.stop.load() == 0) {
    w->loops++;
    // The wait is bounded, so the stop flag is looked at again after about 10 ms even if no signal
    // comes.
    wait_thread(&w->thread, 10);
  }
  return nullptr;
}
}  // namespace

TEST(CThread, ThreadRunsUntilJoinAndJoinIsIdempotent) {
  Worker w;
  ASSERT_EQ(create_thread(&WorkerProc, &w, &w.thread), 0);
  usleep(50 * 1000);
  EXPECT_GT(w.loops.load(), 0);
  join_thread(&w.thread);
  int after = w.loops.load();
  usleep(30 * 1000);
  // An unchanged count shows that the loop had ended when join_thread returned.
  EXPECT_EQ(w.loops.load(), after);
  join_thread(&w.thread);  // a second join must not touch the old handle
}

TEST(CThread, JoinOnARecordThatNeverStartedIsHarmless) {
  cthread_t t{};
  join_thread(&t);
  EXPECT_EQ(t.stop.load(), 1);
}

TEST(CThread, TickCountIsMonotonic) {
  long last = get_tick_count();
  EXPECT_GT(last, 0);
  for (int i = 0; i < 1000; ++i) {
    long now = get_tick_count();
    EXPECT_GE(now, last);
    last = now;
  }
}
