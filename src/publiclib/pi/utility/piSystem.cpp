/*
 * Wraps the clocks, sleep, process id, errno and allocator trimming of the platform, and names two
 * kinds of state code. The error helpers work directly on errno, so library and platform codes are
 * the same numbers and converting between them changes nothing.
 */
#include "publiclib/pi/utility/piSystem.h"

#include <errno.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "publiclib/pi/utility/piAssert.h"

namespace publiclib {

void piAssertFailed(const char* condition, const char* file, int line) {
  fprintf(stderr, "piAssert failed:%s, %s(%d)\n", condition, file, line);
}

uint64_t piGetUpTimeUS() {
  struct timespec ts;
  // A reading below one full second also counts as 0; 12 s and 345678000 ns give 12345678.
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0 || ts.tv_sec <= 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void piReturnFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void piSleepUS(uint64_t microseconds) {
  struct timespec req;
  req.tv_sec = static_cast<time_t>(microseconds / 1000000u);
  // The remainder keeps tv_nsec below one billion, as nanosleep requires: 2500000 becomes 2 s and
  // 500000000 ns. After a signal the loop continues with the time left, not the whole span.
  req.tv_nsec = static_cast<long>(microseconds % 1000000u) * 1000L;
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

int64_t piGetSystemTimeMS() {
  struct timeval now;
  piAssertAt(gettimeofday(&now, NULL) == 0, "gettimeofday(&now, NULL)==0", __FILE__, __LINE__, 0);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

int piGetProcessId() { return static_cast<int>(getpid()); }

std::string piExternalStorageStateName(int state) {
  return state == 1 ? "Available" : "Unavailable";
}

std::string piNetworkTypeName(int type) {
  // Type 1 has no case of its own and falls to "Unknown" with the other unlisted values.
  switch (type) {
    case 0:
      return "Unavailable";
    case 2:
      return "Mobile";
    case 3:
      return "WIFI";
    default:
      return "Unknown";
  }
}

int piGetErrno() { return errno; }
int piGetPlatformErrno() { return errno; }
void piClearErrno() { errno = 0; }
void piSetPlatformErrno(int number) { errno = number; }
void piSetErrno(int code) { errno = code; }
void piSetErrnoFromPlatform() {}
int piErrnoPlatformToLib(int number) { return number; }

namespace {
pthread_key_t g_Key;
void ThreadLocalDestructor(void* value) { delete static_cast<int*>(value); }
}  // namespace

bool piInitErrno() {
  piAssert(pthread_key_create(&g_Key, ThreadLocalDestructor) == 0, false);
  return true;
}

}  // namespace publiclib
