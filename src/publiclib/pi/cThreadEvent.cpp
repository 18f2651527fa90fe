/*
 * Implements an event as a counter guarded by a mutex and paired with a condition. Fire raises the
 * counter, and a wait that succeeds sets it back to 0, so several fires before a Wait release it
 * once.
 */
#include "publiclib/pi/cThreadEvent.h"

#include <stdint.h>
#include <time.h>

#include <new>

#include "publiclib/WallDeadline.h"
#include "publiclib/pi/utility/piAssert.h"

namespace publiclib {

cThreadEvent::cThreadEvent() : mValid(false), mCount(0) {}

cThreadEvent::~cThreadEvent() {
  if (mValid) pthread_cond_destroy(&mCond);
}

bool cThreadEvent::Init() {
  mptrLock = piCreateThreadMutex();
  piAssertAt(!mptrLock.IsNull(), "!mptrLock.IsNull()", kThreadAssertPath, 390, false);
  mValid = pthread_cond_init(&mCond, NULL) == 0;
  return mValid;
}

bool cThreadEvent::Wait() {
  if (!mValid || !mptrLock->Lock()) return false;
  // The loop absorbs spurious wake-ups. A Fire that came before the call has already raised the
  // counter, so Wait then returns without blocking.
  while (mCount == 0) {
    if (pthread_cond_wait(&mCond, mptrLock->Native()) != 0) {
      mptrLock->Unlock();
      return false;
    }
  }
  mCount = 0;
  mptrLock->Unlock();
  return true;
}

bool cThreadEvent::TimedWait(unsigned long ms) {
  struct timespec deadline;
  piAssertAt(WallDeadlineAfterMs(ms, &deadline), "gettimeofday(&now, NULL)==0", kThreadAssertPath,
             417, false);
  if (!mValid || !mptrLock->Lock()) return false;
  mCount = 0;  // fires from before the call do not count
  while (mCount == 0) {
    // The deadline is absolute, so a spurious wake-up does not lengthen the wait.
    if (pthread_cond_timedwait(&mCond, mptrLock->Native(), &deadline) != 0) break;
  }
  // The counter decides, not the wait's result: a Fire that lands just as the time runs out still
  // counts.
  const bool fired = mCount > 0;
  mCount = 0;
  mptrLock->Unlock();
  return fired;
}

bool cThreadEvent::Fire() {
  if (!mValid || !mptrLock->Lock()) return false;
  if (mCount < INT32_MAX) ++mCount;
  const bool ok = pthread_cond_signal(&mCond) == 0;
  mptrLock->Unlock();
  return ok;
}

void cThreadEvent::Reset() {
  if (!mValid || !mptrLock->Lock()) return;
  mCount = 0;
  mptrLock->Unlock();
}

iThreadEvent* piCreateThreadEvent() {
  return piCreateRefObject(new (std::nothrow) cThreadEvent(),
                           [](cThreadEvent* e) { return e->Init(); });
}

}  // namespace publiclib
