// A job object run by a cThread: Run is called once on the new thread. A job
// that must end early watches a stop flag of its own.
#pragma once

#include "publiclib/pi/utility/iRefObject.h"

namespace publiclib {

class iThreadRunnable : public virtual iRefObject {
 public:
  virtual void Run() = 0;
};

}  // namespace publiclib
