// Recursive POSIX mutex behind iThreadMutex, and its factory.
#pragma once

#include <pthread.h>

#include "publiclib/pi/iThreadMutex.h"
#include "publiclib/pi/utility/cIRefObjectImpl.h"

namespace publiclib {

// Source path that the precondition lines of the thread objects show.
constexpr char kThreadAssertPath[] = "../../src/publiclib/pi/Thread";

class cThreadMutex : public cIRefObjectImpl<iThreadMutex> {
 public:
  cThreadMutex();
  ~cThreadMutex() override;

  // Creates the recursive mutex; true when it exists.
  bool Init();
  // False when not initialised or the system call fails.
  bool Lock() override;
  bool Unlock() override;
  // For condition waits of the event and signal objects; valid after Init.
  pthread_mutex_t* Native() { return &mMutex; }

 private:
  pthread_mutex_t mMutex;
  bool mInitialised;
};

// An initialised mutex with a count of 0, or null.
cThreadMutex* piCreateThreadMutex();

}  // namespace publiclib
