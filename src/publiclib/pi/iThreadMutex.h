// A recursive lock held by reference count. Any thread; every Lock needs its
// Unlock on the same thread.
#pragma once

#include "publiclib/pi/utility/iRefObject.h"

namespace publiclib {

class iThreadMutex : public virtual iRefObject {
 public:
  // True when the system call succeeded.
  virtual bool Lock() = 0;
  virtual bool Unlock() = 0;
};

}  // namespace publiclib
