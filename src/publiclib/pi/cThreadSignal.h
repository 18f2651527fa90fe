// POSIX condition plus recursive lock behind iThreadSignal, and its factory.
#pragma once

#include <pthread.h>

#include "publiclib/pi/cThreadMutex.h"
#include "publiclib/pi/iThreadSignal.h"
#include "publiclib/pi/utility/cIRefObjectImpl.h"
#include "publiclib/pi/utility/cSmartPtr.h"

namespace publiclib {

class cThreadSignal : public cIRefObjectImpl<iThreadSignal> {
 public:
  cThreadSignal();
  ~cThreadSignal() override;

  // Creates the lock and the condition; false (piAssert line when the lock
  // cannot be made) on failure.
  bool Init();
  bool Lock() override;
  bool Unlock() override;
  bool Wait() override;
  bool TimedWait(unsigned long ms) override;
  bool Fire() override;

 private:
  bool mValid;
  pthread_cond_t mCond;
  cSmartPtr<cThreadMutex> mptrLock;
};

// A ready signal with a count of 0, or null.
iThreadSignal* piCreateThreadSignal();

}  // namespace publiclib
