// Intrusive reference count shared by every object of the pi layer and by
// the media cache classes. Interfaces derive from iRefObject virtually so
// that a class implementing two of them keeps one count. Objects are born
// with a count of 0; the first cSmartPtr holder takes the first reference.
#pragma once

#include <stdint.h>

namespace publiclib {

class iRefObject {
 public:
  virtual ~iRefObject() {}
  // Adds one reference. Any thread.
  virtual void Retain() = 0;
  // Drops one reference; the release that takes the count from 1 to 0
  // destroys the object. Any thread.
  virtual void Release() = 0;
  // Drops one reference without ever destroying the object.
  virtual void Reduce() = 0;
  virtual int32_t GetRefCount() const = 0;
  // Empty text for every class.
  virtual const char* GetClassName() const = 0;
};

// Empty interfaces filling the unused base slots of cIRefObjectImpl.
class iPlaceHolder1 {};
class iPlaceHolder2 {};
class iPlaceHolder3 {};

}  // namespace publiclib
