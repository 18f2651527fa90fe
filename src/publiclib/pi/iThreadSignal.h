// A lock with a condition, held by reference count. The caller holds the
// lock (Lock/Unlock) around Wait and TimedWait; Fire wakes one waiter.
#pragma once

#include "publiclib/pi/utility/iRefObject.h"

namespace publiclib {

class iThreadSignal : public virtual iRefObject {
 public:
  virtual bool Lock() = 0;
  virtual bool Unlock() = 0;
  // True when woken (spurious wake-ups included); false on error.
  virtual bool Wait() = 0;
  // Waits up to ms (wall clock): true when woken, false on time-out or error.
  virtual bool TimedWait(unsigned long ms) = 0;
  virtual bool Fire() = 0;
};

}  // namespace publiclib
