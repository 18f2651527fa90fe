/*
 * Wraps a recursive pthread mutex whose calls fail instead of touching an uninitialised one. The
 * owning thread may lock it again, and needs one Unlock for each Lock.
 */
#include "publiclib/pi/cThreadMutex.h"

#include <new>

namespace publiclib {

cThreadMutex::cThreadMutex() : mInitialised(false) {}

cThreadMutex::~cThreadMutex() {
  if (mInitialised) pthread_mutex_destroy(&mMutex);
}

bool cThreadMutex::Init() {
  if (mInitialised) return true;
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  mInitialised = pthread_mutex_init(&mMutex, &attr) == 0;
  // The attributes are needed only while the mutex is created, so they are released whether or not
  // that worked.
  pthread_mutexattr_destroy(&attr);
  return mInitialised;
}

bool cThreadMutex::Lock() { return mInitialised && pthread_mutex_lock(&mMutex) == 0; }

bool cThreadMutex::Unlock() { return mInitialised && pthread_mutex_unlock(&mMutex) == 0; }

cThreadMutex* piCreateThreadMutex() {
  cThreadMutex* raw = new (std::nothrow) cThreadMutex();
  if (raw == NULL) return NULL;
  if (!raw->Init()) {
    delete raw;
    return NULL;
  }
  return raw;
}

}  // namespace publiclib
