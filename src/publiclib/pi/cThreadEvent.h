// POSIX condition behind iThreadEvent, and its factory.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "publiclib/pi/cThreadMutex.h"
#include "publiclib/pi/iThreadEvent.h"
#include "publiclib/pi/utility/cIRefObjectImpl.h"
#include "publiclib/pi/utility/cSmartPtr.h"

namespace publiclib {

class cThreadEvent : public cIRefObjectImpl<iThreadEvent> {
 public:
  cThreadEvent();
  ~cThreadEvent() override;

  // Creates the lock and the condition; false (piAssert line when the lock
  // cannot be made) on failure.
  bool Init();
  bool Wait() override;
  bool TimedWait(unsigned long ms) override;
  bool Fire() override;
  void Reset() override;

 private:
  bool mValid;
  int32_t mCount;
  pthread_cond_t mCond;
  cSmartPtr<cThreadMutex> mptrLock;
};

// A ready event with a count of 0, or null.
iThreadEvent* piCreateThreadEvent();

}  // namespace publiclib
