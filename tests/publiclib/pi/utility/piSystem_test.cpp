/*
 * Tests the small system layer: name lookups, the error code, sleeping, clocks and the process id,
 * and then the C-style string copy and bounded number parsing helpers. The cases concentrate on
 * fallback values, null arguments and limits. The sleep test needs a second thread that sends
 * signals to the sleeping one.
 */
#include "publiclib/pi/utility/piSystem.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "publiclib/common_helper.h"

using namespace publiclib;

TEST(PiSystem, NameTables) {
  EXPECT_EQ(piExternalStorageStateName(1), "Available");
  EXPECT_EQ(piExternalStorageStateName(0), "Unavailable");
  EXPECT_EQ(piExternalStorageStateName(-7), "Unavailable");
  EXPECT_EQ(piNetworkTypeName(0), "Unavailable");
  EXPECT_EQ(piNetworkTypeName(1), "Unknown");
  EXPECT_EQ(piNetworkTypeName(2), "Mobile");
  EXPECT_EQ(piNetworkTypeName(3), "WIFI");
  // Numbers outside the table give "Unknown", which is a different answer from the "Unavailable"
  // of type 0.
  EXPECT_EQ(piNetworkTypeName(99), "Unknown");
}

// The library and platform setters write the same per-thread value: after piSetPlatformErrno(28),
// piGetErrno also returns 28. The other thread sees its own 0 and doesn't disturb this one.
TEST(PiSystem, ErrorCodeIsTheThreadsErrno) {
  piClearErrno();
  EXPECT_EQ(piGetErrno(), 0);
  piSetErrno(22);
  EXPECT_EQ(piGetErrno(), 22);
  piSetPlatformErrno(28);
  EXPECT_EQ(piGetPlatformErrno(), 28);
  EXPECT_EQ(piErrnoPlatformToLib(5), 5);
  std::thread other([] { EXPECT_EQ(piGetErrno(), 0); });
  other.join();
  EXPECT_EQ(piGetErrno(), 28);
}

namespace {
// Needed because the default action of SIGUSR1 would end the process. The handler is installed
// without SA_RESTART.
void NoopHandler(int) {}
}  // namespace

TEST(PiSystem, SleepLastsTheWholeSpanAcrossSignals) {
  struct sigaction sa {};
  sa.sa_handler = NoopHandler;
  sigaction(SIGUSR1, &sa, nullptr);
  pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  // Interrupts the 200 ms sleep about every 5 ms. A sleep that gave up at the first signal would
  // fail the lower bound, and one that began the full span again each time would fail the upper
  // bound.
  std::thread pinger([&] {
    while (!done.load()) {
      pthread_kill(self, SIGUSR1);
      usleep(5000);
    }
  });
  auto start = std::chrono::steady_clock::now();
  piSleepUS(200000);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start)
                .count();
  // Must come before the join, or the pinger would loop forever.
  done = true;
  pinger.join();
  EXPECT_GE(ms, 200);
  EXPECT_LT(ms, 1000);
}

TEST(PiSystem, Clocks) {
  uint64_t a = publiclib::piGetUpTimeUS();
  uint64_t b = publiclib::piGetUpTimeUS();
  EXPECT_GT(a, 0u);
  EXPECT_GE(b, a);
  // Compares whole seconds of the global function and the namespaced one, to show that they share
  // a time base.
  EXPECT_EQ(::piGetUpTimeUS() / 1000000u, a / 1000000u) << "same clock";
  int64_t ms = piGetSystemTimeMS();
  EXPECT_NEAR(static_cast<double>(ms / 1000), static_cast<double>(time(nullptr)), 2.0);
  EXPECT_EQ(piGetProcessId(), getpid());
}

TEST(CommonHelper, CopyAndFree) {
  char* copy = nullptr;
  EXPECT_EQ(common_helper_copy_str(nullptr, "x"), 2);
  EXPECT_EQ(common_helper_copy_str(&copy, nullptr), 2);
  ASSERT_EQ(common_helper_copy_str(&copy, "hello"), 0);
  EXPECT_STREQ(copy, "hello");
  EXPECT_EQ(common_helper_free_str(&copy), 0);
  EXPECT_EQ(copy, nullptr);
  // The first free set the pointer to null, and freeing a null string succeeds. A null address for
  // the pointer itself is an argument error, 2.
  EXPECT_EQ(common_helper_free_str(&copy), 0);
  EXPECT_EQ(common_helper_free_str(nullptr), 2);
}

TEST(CommonHelper, BoundedParses) {
  struct Case {
    const char* text;
    int length;
    int base;
    int64_t expected;
  } cases[] = {
      {"12x", 3, 10, 12},  {"ff", 2, 16, 255},     {"  -42", 5, 10, -42}, {"123456", 3, 10, 123},
      {"abc", 3, 10, 0},   {"7", 0, 10, 0},        {"7", -1, 10, 0},      {"9", 1, 10, 9},
      {"5", 127, 10, 5},  // shorter than the length: stops at the NUL
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StrToInt32(c.text, c.length, c.base), c.expected) << c.text << "/" << c.length;
    EXPECT_EQ(StrToInt64(c.text, c.length, c.base), c.expected) << c.text << "/" << c.length;
  }
  // The longest accepted length is 127, as in the table's last row; 128 gives 0 even though the
  // text is all digits.
  std::string longText(128, '1');
  EXPECT_EQ(StrToInt32(longText.c_str(), 128, 10), 0);
  EXPECT_EQ(StrToInt32(nullptr, 3, 10), 0);
  EXPECT_EQ(StrToInt64("9223372036854775807", 19, 10), INT64_MAX);
}
