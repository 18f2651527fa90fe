// The exact precondition lines of the pi thread objects and the wall clock.
// The clock's failure is made with a gettimeofday of this binary that passes
// through to the real clock unless a test asks it to fail.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <string>

#include "publiclib/pi/cThread.h"
#include "publiclib/pi/cThreadEvent.h"
#include "publiclib/pi/cThreadSignal.h"
#include "publiclib/pi/utility/cSmartPtr.h"
#include "publiclib/pi/utility/piSystem.h"
#include "support/PiAssertCapture.h"

namespace {
std::atomic<bool> g_clockFails{false};
}

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
  if (g_clockFails.load()) return -1;
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

using namespace publiclib;
using testsupport::StderrOf;

namespace {
// Runs fn with the wall clock failing.
template <class Fn>
std::string WithoutClock(Fn fn) {
  return StderrOf([&] {
    g_clockFails = true;
    fn();
    g_clockFails = false;
  });
}
}  // namespace

TEST(PreconditionTexts, ThreadObjectsShowTheirFixedSourceAndLine) {
  cSmartPtr<iThreadEvent> event(piCreateThreadEvent());
  cSmartPtr<iThreadSignal> signal(piCreateThreadSignal());
  cSmartPtr<iThread> thread(piCreateThread("t"));
  ASSERT_FALSE(event.IsNull());
  ASSERT_FALSE(signal.IsNull());
  ASSERT_FALSE(thread.IsNull());

  struct Case {
    const char* what;
    std::string err;
    const char* line;
  } cases[] = {
      {"event TimedWait", WithoutClock([&] { EXPECT_FALSE(event->TimedWait(10)); }),
       "piAssert failed:gettimeofday(&now, NULL)==0, ../../src/publiclib/pi/Thread(417)\n"},
      {"signal TimedWait", WithoutClock([&] {
         signal->Lock();
         EXPECT_FALSE(signal->TimedWait(10));
         signal->Unlock();
       }),
       "piAssert failed:gettimeofday(&now, NULL)==0, ../../src/publiclib/pi/Thread(589)\n"},
      {"Start without job", StderrOf([&] { EXPECT_FALSE(thread->Start(nullptr)); }),
       "piAssert failed:pJob != NULL, ../../src/publiclib/pi/Thread(147)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err, c.line) << c.what;
}

TEST(PreconditionTexts, SystemTimeWithoutClockIsZeroWithTheUnspacedCondition) {
  int64_t ms = -1;
  const std::string err = WithoutClock([&] { ms = piGetSystemTimeMS(); });
  EXPECT_EQ(ms, 0);
  EXPECT_TRUE(testsupport::HasAssertLine(err, "gettimeofday(&now, NULL)==0")) << err;
  EXPECT_GT(piGetSystemTimeMS(), 0);  // the clock is back
}
