// A thread that runs one job object at a time, held by reference count.
// Any thread may call it; the run signal's lock guards the job.
#pragma once

#include <string>

#include "publiclib/pi/iThreadRunnable.h"
#include "publiclib/pi/utility/iRefObject.h"

namespace publiclib {

class iThread : public virtual iRefObject {
 public:
  // True while a job runs.
  virtual bool IsAlive() = 0;
  // Runs pJob on a new thread and returns once it has started; false (with a
  // piAssert line) for a null job or while a job runs, false with the error
  // number in piGetErrno when the thread cannot be created.
  virtual bool Start(iThreadRunnable* pJob) = 0;
  // Waits up to ms for the running job to end: true when none runs (any
  // more), false on time-out. The thread is never cancelled; the job's owner
  // tells the job to end through the job's own stop flag.
  virtual bool Stop(unsigned long ms) = 0;
  virtual std::string GetName() = 0;
  virtual unsigned long GetAffinity() = 0;
  virtual bool SetAffinity(unsigned long mask) = 0;
  virtual bool SetPriority(int priority) = 0;
  virtual int GetPriority() = 0;
};

}  // namespace publiclib
