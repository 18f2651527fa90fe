// Implementation of the iRefObject operations for the interface I, with up to
// three further interfaces P1..P3 sharing the one count. The count is changed
// only by atomic read-modify-write operations, so any thread may retain and
// release; exactly one thread sees the old value 1 and destroys the object.
#pragma once

#include <errno.h>
#include <stdint.h>

#include <atomic>

#include "publiclib/pi/utility/iRefObject.h"

namespace publiclib {

template <class I, class P1 = iPlaceHolder1, class P2 = iPlaceHolder2, class P3 = iPlaceHolder3>
class cIRefObjectImpl : public virtual I, public P1, public P2, public P3 {
 public:
  cIRefObjectImpl() : mRefCount(0) {}
  ~cIRefObjectImpl() override {}
  cIRefObjectImpl(const cIRefObjectImpl&) = delete;
  cIRefObjectImpl& operator=(const cIRefObjectImpl&) = delete;

  void Retain() override { mRefCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() override {
    if (mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  void Reduce() override { mRefCount.fetch_sub(1, std::memory_order_acq_rel); }
  int32_t GetRefCount() const override { return mRefCount.load(std::memory_order_acquire); }
  const char* GetClassName() const override { return ""; }

 private:
  std::atomic<int32_t> mRefCount;
};

// The factory pattern of the pi objects: allocate without throwing, hold a
// temporary reference while init(raw) sets the object up (a failed set-up
// releases it, keeping errno), then drop to the count of 0 the first holder
// starts from. Null on failure.
template <class T, class Init>
T* piCreateRefObject(T* raw, Init init) {
  if (raw == nullptr) return nullptr;
  raw->Retain();
  if (!init(raw)) {
    const int saved = errno;
    raw->Release();
    errno = saved;
    return nullptr;
  }
  raw->Reduce();
  return raw;
}

}  // namespace publiclib
