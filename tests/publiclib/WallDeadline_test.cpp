#include "publiclib/WallDeadline.h"

#include <gtest/gtest.h>
#include <stdint.h>

namespace {

int64_t Ns(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

// The deadline is now + ms on the wall clock (read in microseconds), with its
// nanoseconds kept below one second whatever the milliseconds carry.
TEST(WallDeadline, NowPlusMillisecondsNormalised) {
  for (uint64_t ms : {0ull, 1ull, 999ull, 1000ull, 1001ull, 86400000ull + 999}) {
    struct timespec before, after, deadline;
    clock_gettime(CLOCK_REALTIME, &before);
    ASSERT_TRUE(publiclib::WallDeadlineAfterMs(ms, &deadline));
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_GE(deadline.tv_nsec, 0) << ms;
    EXPECT_LT(deadline.tv_nsec, 1000000000) << ms;
    const int64_t want = int64_t(ms) * 1000000;
    EXPECT_GE(Ns(deadline) - Ns(before), want - 1000) << ms;
    EXPECT_LE(Ns(deadline) - Ns(after), want) << ms;
  }
}
