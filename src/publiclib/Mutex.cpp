/*
 * Sets the recursive type through a temporary attribute object, no longer needed once the mutex is
 * initialised; Lock and Unlock then forward to pthread.
 */
#include "publiclib/Mutex.h"

namespace publiclib {

Mutex::Mutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

Mutex::~Mutex() { pthread_mutex_destroy(&m_mutex); }

void Mutex::Lock() { pthread_mutex_lock(&m_mutex); }

void Mutex::Unlock() { pthread_mutex_unlock(&m_mutex); }

}  // namespace publiclib
