// Holder of one reference to an iRefObject (or null). Taking a new object
// retains it before the old one is released, so assigning an object to its
// own holder is safe. A holder is not synchronised: one thread uses it at a
// time, or its owner's lock guards it.
#pragma once

#include <stddef.h>

namespace publiclib {

template <class T>
class cSmartPtr {
 public:
  cSmartPtr() : mPtr(NULL) {}
  cSmartPtr(T* p) : mPtr(NULL) { Assign(p); }  // NOLINT: implicit by design
  cSmartPtr(const cSmartPtr& other) : mPtr(NULL) { Assign(other.mPtr); }
  ~cSmartPtr() {
    if (mPtr != NULL) mPtr->Release();
  }

  cSmartPtr& operator=(T* p) {
    Assign(p);
    return *this;
  }
  cSmartPtr& operator=(const cSmartPtr& other) {
    Assign(other.mPtr);
    return *this;
  }

  bool IsNull() const { return mPtr == NULL; }
  T* Get() const { return mPtr; }
  T* operator->() const { return mPtr; }
  T& operator*() const { return *mPtr; }

 private:
  void Assign(T* p) {
    if (p == mPtr) return;
    if (p != NULL) p->Retain();
    T* old = mPtr;
    mPtr = p;
    if (old != NULL) old->Release();
  }

  T* mPtr;
};

}  // namespace publiclib
