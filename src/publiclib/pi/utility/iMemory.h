// A heap memory block held by reference count. Its contents are not
// synchronised: the owner locks around them.
#pragma once

#include <stdint.h>

#include "publiclib/pi/utility/iRefObject.h"

namespace publiclib {

class iMemory : public virtual iRefObject {
 public:
  // The block; null after Detach.
  virtual void* Ptr() = 0;
  // Hands the block (from malloc, freed with free) to the caller and leaves
  // the object empty.
  virtual void* Detach() = 0;
  virtual uint64_t Size() const = 0;
  // Reallocates to luSize bytes (added bytes are not cleared); false with the
  // block unchanged on failure or for 0.
  virtual bool Resize(uint64_t luSize) = 0;
};

}  // namespace publiclib
