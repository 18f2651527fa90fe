// An auto-reset event held by reference count: Fire adds one pending fire,
// a wait consumes all of them. Any thread; all state changes under the
// event's own lock.
#pragma once

#include "publiclib/pi/utility/iRefObject.h"

namespace publiclib {

class iThreadEvent : public virtual iRefObject {
 public:
  // Blocks until at least one fire is pending, then clears them; false on a
  // system error.
  virtual bool Wait() = 0;
  // Discards earlier fires, then waits up to ms (wall clock) for a new one:
  // true when one came, false on time-out or error.
  virtual bool TimedWait(unsigned long ms) = 0;
  virtual bool Fire() = 0;
  // Clears pending fires.
  virtual void Reset() = 0;
};

}  // namespace publiclib
