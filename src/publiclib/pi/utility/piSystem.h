// Time, process and error helpers of the pi layer. All are thread-safe; the
// error code is the calling thread's errno.
#pragma once

#include <stdint.h>

#include <string>

namespace publiclib {

// Monotonic microseconds; 0 when the clock cannot be read.
uint64_t piGetUpTimeUS();
// Sleeps the whole span, resuming after signals.
void piSleepUS(uint64_t microseconds);
// Wall-clock milliseconds since the epoch; 0 (with a piAssert line) on failure.
int64_t piGetSystemTimeMS();

int piGetProcessId();
// Hands the pages the allocator holds free back to the system, also those
// between blocks still in use (glibc's malloc_trim); a freed buffer otherwise
// stays resident in the process. Nothing where the C library has no such
// call. Any thread; it takes the allocator's locks, so call it seldom.
void piReturnFreeMemory();
std::string piExternalStorageStateName(int state);
std::string piNetworkTypeName(int type);

int piGetErrno();
int piGetPlatformErrno();
void piClearErrno();
void piSetPlatformErrno(int number);
// Sets the calling thread's error number.
void piSetErrno(int code);
void piSetErrnoFromPlatform();
int piErrnoPlatformToLib(int number);
bool piInitErrno();

}  // namespace publiclib
