// Absolute wall-clock (gettimeofday) deadline `ms` milliseconds from now, in
// the form pthread_cond_timedwait takes for a condition with the default
// clock. Any thread; no lock. False (and *out untouched) when the clock cannot
// be read.
#pragma once

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

namespace publiclib {

inline bool WallDeadlineAfterMs(uint64_t ms, struct timespec* out) {
  struct timeval now;
  if (gettimeofday(&now, NULL) != 0) return false;
  const uint64_t ns = static_cast<uint64_t>(now.tv_usec) * 1000u + (ms % 1000u) * 1000000u;
  out->tv_sec =
      now.tv_sec + static_cast<time_t>(ms / 1000u) + static_cast<time_t>(ns / 1000000000u);
  out->tv_nsec = static_cast<long>(ns % 1000000000u);
  return true;
}

}  // namespace publiclib
