// Detached POSIX thread behind iThread, and its factory. A running thread
// holds a reference to its cThread, so the object outlives its job even when
// the last outside holder lets go first.
#pragma once

#include <pthread.h>

#include <string>

#include "publiclib/pi/iThread.h"
#include "publiclib/pi/iThreadSignal.h"
#include "publiclib/pi/utility/cIRefObjectImpl.h"
#include "publiclib/pi/utility/cSmartPtr.h"

namespace publiclib {

class cThread : public cIRefObjectImpl<iThread> {
 public:
  explicit cThread(const char* name);
  ~cThread() override;

  // Creates the run signal; false (piAssert line) on failure.
  bool Init();
  bool IsAlive() override;
  bool Start(iThreadRunnable* pJob) override;
  bool Stop(unsigned long ms) override;
  std::string GetName() override { return mName; }
  unsigned long GetAffinity() override { return 0; }
  bool SetAffinity(unsigned long /*mask*/) override { return false; }
  bool SetPriority(int /*priority*/) override { return false; }
  int GetPriority() override { return 4; }

 private:
  // Entry of the new thread: start handshake, the job's Run, end signal.
  static void* _ThreadProc(void* pArg);

  std::string mName;
  cSmartPtr<iThreadSignal> mptrEvRun;
  cSmartPtr<iThreadRunnable> mptrJob;
  pthread_t mThread;
  bool mStarted;
};

// A thread object (no job yet) with a count of 0, or null.
iThread* piCreateThread(const char* name);
// The calling thread's POSIX handle.
pthread_t piGetThreadId();

}  // namespace publiclib
