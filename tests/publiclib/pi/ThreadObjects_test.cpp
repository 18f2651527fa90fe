/*
 * Runs events, a recursive mutex, signals and threads against real threads and a steady clock.
 * Most cases pair a blocking call with a second thread: a sleep gives one side time to block, an
 * atomic flag shows whether it got through, and join comes before the final check. Elapsed times
 * are compared with loose bounds. The thread cases share a job that spins until its stop flag is
 * set, so each case decides when the job ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "publiclib/pi/cThread.h"
#include "publiclib/pi/cThreadEvent.h"
#include "publiclib/pi/cThreadMutex.h"
#include "publiclib/pi/cThreadSignal.h"
#include "publiclib/pi/utility/cIRefObjectImpl.h"
#include "publiclib/pi/utility/cSmartPtr.h"

using namespace publiclib;
using Clock = std::chrono::steady_clock;

namespace {

// Whole milliseconds, rounded down: 45.9 ms elapsed gives 45. The steady clock keeps wall clock
// changes out of the result.
int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Shared by the cases, so those that use it set it to 0 first. Atomic because the last reference
// may be dropped on either thread.
std::atomic<int> g_jobsDestroyed{0};

// A job that runs until its own stop flag is set (or at most 5 s).
class LoopJob : public cIRefObjectImpl<iThreadRunnable> {
 public:
  ~LoopJob() override { g_jobsDestroyed.fetch_add(1); }
  void Run() override {
    started = true;
    const auto t0 = Clock::now();
    // The 5 s limit ends the job even when a failed assertion leaves the case before stop is set.
    while (!stop.load() && MsSince(t0) < 5000)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    finished = true;
  }
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
};

}  // namespace

TEST(ThreadEventTest, WaitConsumesAllEarlierFires) {
  cSmartPtr<iThreadEvent> ev(piCreateThreadEvent());
  ASSERT_FALSE(ev.IsNull());
  // The smart pointer holds the only reference; a count of 2 here would keep the event alive after
  // ev is gone.
  EXPECT_EQ(1, ev->GetRefCount());
  EXPECT_TRUE(ev->Fire());
  EXPECT_TRUE(ev->Fire());
  const auto t0 = Clock::now();
  EXPECT_TRUE(ev->Wait());
  EXPECT_LT(MsSince(t0), 100);

  // Both fires were consumed: the next Wait blocks until a new Fire.
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    ev->Wait();
    woke = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(woke.load());
  EXPECT_TRUE(ev->Fire());
  waiter.join();
  EXPECT_TRUE(woke.load());
}

TEST(ThreadEventTest, TimedWaitDiscardsEarlierFiresAndWakesOnNewOnes) {
  cSmartPtr<iThreadEvent> ev(piCreateThreadEvent());
  ASSERT_FALSE(ev.IsNull());
  ev->Fire();
  auto t0 = Clock::now();
  EXPECT_FALSE(ev->TimedWait(50));
  // 45 rather than 50 leaves room for rounding and timer granularity.
  EXPECT_GE(MsSince(t0), 45);

  std::thread firer([&] {
    // The delay lets TimedWait begin first. A fire that came earlier would be discarded, and the
    // wait would run its full 3000 ms and fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ev->Fire();
  });
  t0 = Clock::now();
  EXPECT_TRUE(ev->TimedWait(3000));
  EXPECT_LT(MsSince(t0), 2000);
  firer.join();

  ev->Fire();
  ev->Reset();
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = ev->Wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(woke.load());  // Reset dropped the pending fire
  ev->Fire();
  waiter.join();
  EXPECT_TRUE(woke.load());
}

TEST(ThreadMutexSignalTest, RecursiveLockAndSignalWaits) {
  cSmartPtr<cThreadMutex> m(piCreateThreadMutex());
  ASSERT_FALSE(m.IsNull());
  EXPECT_TRUE(m->Lock());
  EXPECT_TRUE(m->Lock());
  std::atomic<bool> got{false};
  std::thread other([&] {
    m->Lock();
    got = true;
    m->Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  // Two locks need two unlocks: after this one the count is still 1 and the other thread stays
  // blocked.
  EXPECT_TRUE(m->Unlock());
  EXPECT_TRUE(m->Unlock());
  other.join();
  EXPECT_TRUE(got.load());

  cSmartPtr<iThreadSignal> sig(piCreateThreadSignal());
  ASSERT_FALSE(sig.IsNull());
  ASSERT_TRUE(sig->Lock());
  auto t0 = Clock::now();
  EXPECT_FALSE(sig->TimedWait(50));
  EXPECT_GE(MsSince(t0), 45);
  // This thread still holds the signal's lock, so the firer blocks in Lock until TimedWait
  // releases it. The fire therefore cannot come before the wait.
  std::thread firer([&] {
    sig->Lock();
    sig->Fire();
    sig->Unlock();
  });
  t0 = Clock::now();
  EXPECT_TRUE(sig->TimedWait(3000));
  EXPECT_TRUE(sig->Unlock());
  firer.join();
}

TEST(PiThreadTest, RunsJobAndStopWaitsForItsEnd) {
  g_jobsDestroyed = 0;
  cSmartPtr<iThread> th(piCreateThread("worker"));
  ASSERT_FALSE(th.IsNull());
  EXPECT_EQ("worker", th->GetName());
  EXPECT_EQ(4, th->GetPriority());
  EXPECT_EQ(0u, th->GetAffinity());
  EXPECT_FALSE(th->SetAffinity(1));
  EXPECT_FALSE(th->SetPriority(1));
  EXPECT_FALSE(th->IsAlive());
  EXPECT_TRUE(th->Stop(10));  // no job

  cSmartPtr<LoopJob> job(new LoopJob());
  ASSERT_TRUE(th->Start(job.Get()));
  EXPECT_TRUE(th->IsAlive());

  testing::internal::CaptureStderr();
  EXPECT_FALSE(th->Start(job.Get()));  // one job at a time
  EXPECT_FALSE(th->Start(nullptr));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("piAssert failed:pJob != NULL, ")) << err;
  EXPECT_NE(std::string::npos, err.find("piAssert failed:mptrJob.IsNull(), ")) << err;

  // Time-out: failure reported, the job keeps running and is not cancelled.
  auto t0 = Clock::now();
  EXPECT_FALSE(th->Stop(10));
  EXPECT_LT(MsSince(t0), 1000);
  EXPECT_TRUE(th->IsAlive());
  EXPECT_FALSE(job->finished.load());

  // Stop only waits and does not end the job, so the flag has to be set first.
  job->stop = true;
  EXPECT_TRUE(th->Stop(3000));
  EXPECT_TRUE(job->finished.load());
  EXPECT_FALSE(th->IsAlive());

  // The thread object can run a new job.
  job->stop = false;
  job->finished = false;
  ASSERT_TRUE(th->Start(job.Get()));
  job->stop = true;
  EXPECT_TRUE(th->Stop(3000));
  // Only the local pointer is left: the thread object gave up its job reference after both runs.
  EXPECT_EQ(1, job->GetRefCount());
}

TEST(PiThreadTest, ThreadOutlivesItsLastHolder) {
  g_jobsDestroyed = 0;
  LoopJob* job = new LoopJob();
  cSmartPtr<LoopJob> jobHolder(job);
  {
    cSmartPtr<iThread> th(piCreateThread("short-lived"));
    ASSERT_FALSE(th.IsNull());
    ASSERT_TRUE(th->Start(job));
    EXPECT_EQ(2, th->GetRefCount());  // the holder and the running thread
  }                                   // the holder goes while the job runs
  job->stop = true;
  const auto t0 = Clock::now();
  // No thread object is left to call Stop on, so the job's count is polled until it falls from 2
  // to 1. jobHolder keeps the job valid for these reads.
  while (job->GetRefCount() > 1 && MsSince(t0) < 3000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(1, job->GetRefCount());  // the thread dropped its job reference
  EXPECT_TRUE(job->finished.load());
  EXPECT_EQ(0, g_jobsDestroyed.load());
}
