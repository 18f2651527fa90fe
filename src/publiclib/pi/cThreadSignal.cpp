/*
 * Pairs a condition with a lock that the caller controls. A waiter calls Lock, tests its own
 * state, waits and tests again, because a fire is not remembered and a wake-up may be spurious;
 * cThread does this with mStarted and mptrJob.
 */
#include "publiclib/pi/cThreadSignal.h"

#include <stdint.h>
#include <time.h>

#include <new>

#include "publiclib/WallDeadline.h"
#include "publiclib/pi/utility/piAssert.h"

namespace publiclib {

cThreadSignal::cThreadSignal() : mValid(false) {}

cThreadSignal::~cThreadSignal() {
  if (mValid) pthread_cond_destroy(&mCond);
}

bool cThreadSignal::Init() {
  mptrLock = piCreateThreadMutex();
  piAssertAt(!mptrLock.IsNull(), "!mptrLock.IsNull()", kThreadAssertPath, 565, false);
  mValid = pthread_cond_init(&mCond, NULL) == 0;
  return mValid;
}

bool cThreadSignal::Lock() { return !mptrLock.IsNull() && mptrLock->Lock(); }

bool cThreadSignal::Unlock() { return !mptrLock.IsNull() && mptrLock->Unlock(); }

// The caller must hold the lock exactly once: the wait gives up a single level of the recursive
// mutex, and a deeper hold would keep the firing thread out.
bool cThreadSignal::Wait() { return mValid && pthread_cond_wait(&mCond, mptrLock->Native()) == 0; }

bool cThreadSignal::TimedWait(unsigned long ms) {
  struct timespec deadline;
  piAssertAt(WallDeadlineAfterMs(ms, &deadline), "gettimeofday(&now, NULL)==0", kThreadAssertPath,
             589, false);
  if (!mValid) return false;
  // False covers both a time-out and a failure; in either case the caller should test its state
  // again.
  return pthread_cond_timedwait(&mCond, mptrLock->Native(), &deadline) == 0;
}

bool cThreadSignal::Fire() { return mValid && pthread_cond_signal(&mCond) == 0; }

iThreadSignal* piCreateThreadSignal() {
  return piCreateRefObject(new (std::nothrow) cThreadSignal(),
                           [](cThreadSignal* s) { return s->Init(); });
}

}  // namespace publiclib
