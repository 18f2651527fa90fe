// Heap memory block (calloc/realloc/free) and its factories. Factories return
// an object with a count of 0, or null (with a piAssert line for a size of 0,
// a null buffer or a failed allocation).
#pragma once

#include <stdint.h>

#include "publiclib/pi/utility/cIRefObjectImpl.h"
#include "publiclib/pi/utility/iMemory.h"

namespace publiclib {

class cMemory : public cIRefObjectImpl<iMemory> {
 public:
  cMemory();
  ~cMemory() override;

  // Allocates luSize zero bytes.
  bool Init(uint64_t luSize);
  // Takes ownership of buf (from the system allocator).
  void Bind(void* buf, uint64_t bufLen);

  void* Ptr() override { return mpBase; }
  void* Detach() override;
  uint64_t Size() const override { return mluSize; }
  bool Resize(uint64_t luSize) override;

 private:
  void* mpBase;
  uint64_t mluSize;
};

// A block of luSize bytes, all zero.
cMemory* piCreateMemory(uint64_t luSize);
// A memory object owning buf (no copy); buf must come from malloc, calloc or
// realloc because it is released with free.
cMemory* piCreateMemoryBind(void* buf, uint64_t bufLen);

}  // namespace publiclib
