/*
 * Runs one job at a time on a detached thread and tracks it through mptrJob, which is set from
 * Start until the job has returned. mptrEvRun guards that state and signals both ends: Start waits
 * on it for mStarted, Stop for mptrJob to become null. Stop only waits and does not ask the job to
 * finish.
 */
#include "publiclib/pi/cThread.h"

#include <new>

#include "publiclib/pi/cThreadSignal.h"
#include "publiclib/pi/utility/piAssert.h"
#include "publiclib/pi/utility/piSystem.h"

namespace publiclib {

cThread::cThread(const char* name) : mName(name != NULL ? name : ""), mThread(), mStarted(false) {}

cThread::~cThread() {
  // A running job holds a reference, so no job runs by now.
  Stop(100);
}

bool cThread::Init() {
  mptrEvRun = piCreateThreadSignal();
  piAssertAt(!mptrEvRun.IsNull(), "!mptrEvRun.IsNull()", kThreadAssertPath, 140, false);
  return true;
}

bool cThread::IsAlive() {
  if (mptrEvRun.IsNull()) return false;
  mptrEvRun->Lock();
  const bool alive = !mptrJob.IsNull();
  mptrEvRun->Unlock();
  return alive;
}

bool cThread::Start(iThreadRunnable* pJob) {
  piAssertAt(pJob != NULL, "pJob != NULL", kThreadAssertPath, 147, false);
  if (mptrEvRun.IsNull()) return false;
  mptrEvRun->Lock();
  if (!mptrJob.IsNull()) {
    mptrEvRun->Unlock();
    piAssertFailed("mptrJob.IsNull()", kThreadAssertPath, __LINE__);
    return false;
  }
  mptrJob = pJob;
  // The object can be started again after a job, so the flag of the previous run must be cleared
  // before the new thread exists.
  mStarted = false;
  Retain();  // the thread's own reference, dropped when it ends
  // The lock is still held here, so the new thread cannot announce itself before Start is waiting.
  const int rc = pthread_create(&mThread, NULL, _ThreadProc, this);
  if (rc != 0) {
    mptrJob = NULL;
    mptrEvRun->Unlock();
    Release();
    // pthread_create returns its error instead of setting errno. It is stored last, so that the
    // clean-up cannot overwrite it.
    piSetPlatformErrno(rc);
    return false;
  }
  pthread_detach(mThread);
  while (!mStarted) mptrEvRun->Wait();
  mptrEvRun->Unlock();
  return true;
}

void* cThread::_ThreadProc(void* pArg) {
  cThread* pThread = static_cast<cThread*>(pArg);
  piAssertAt(pThread != NULL, "pThread != NULL", kThreadAssertPath, 211, NULL);
  pThread->mptrEvRun->Lock();
  pThread->mStarted = true;
  pThread->mptrEvRun->Fire();
  // A reference of its own keeps the job alive during Run, which executes without the lock so that
  // IsAlive and Stop stay usable.
  cSmartPtr<iThreadRunnable> job = pThread->mptrJob;
  pThread->mptrEvRun->Unlock();

  job->Run();

  pThread->mptrEvRun->Lock();
  pThread->mptrJob = NULL;
  job = NULL;  // once Stop sees the end, the thread holds the job no more
  pThread->mptrEvRun->Fire();
  pThread->mptrEvRun->Unlock();
  pThread->Release();  // may destroy the object
  return NULL;
}

bool cThread::Stop(unsigned long ms) {
  if (mptrEvRun.IsNull()) return true;
  mptrEvRun->Lock();
  const uint64_t deadline = piGetUpTimeUS() + static_cast<uint64_t>(ms) * 1000u;
  while (!mptrJob.IsNull()) {
    const uint64_t now = piGetUpTimeUS();
    if (now >= deadline) break;
    // Rounding up avoids a wait of 0 ms that would spin: 1 us left gives 1 ms, 1500 us give 2 ms.
    mptrEvRun->TimedWait(static_cast<unsigned long>((deadline - now + 999u) / 1000u));
  }
  const bool ended = mptrJob.IsNull();
  mptrEvRun->Unlock();
  return ended;
}

iThread* piCreateThread(const char* name) {
  cThread* raw = new (std::nothrow) cThread(name);
  if (raw == NULL) return NULL;
  if (!raw->Init()) {
    delete raw;
    return NULL;
  }
  return raw;
}

pthread_t piGetThreadId() { return pthread_self(); }

}  // namespace publiclib
