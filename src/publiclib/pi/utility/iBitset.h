// A fixed-size bit set held by reference count. Bit i lives in byte i / 8
// under the mask 0x80 >> (i % 8). The capacity (GetBitsCount) is the valid
// count rounded up to whole bytes; the spare bits beyond the valid count start
// at 0. Contents are not synchronised: the owner locks around them.
#pragma once

#include <stdint.h>

#include "publiclib/pi/utility/iRefObject.h"

namespace publiclib {

class iBitset : public virtual iRefObject {
 public:
  virtual uint8_t* Data() = 0;
  // Bytes in the array.
  virtual uint64_t Size() const = 0;
  virtual uint64_t ValidBitsCount() const = 0;
  // Out of range: piAssert line, nothing changes.
  virtual void Set(uint64_t i, bool value) = 0;
  // Out of range: piAssert line, false.
  virtual bool IsSet(uint64_t i) const = 0;
  // Capacity in bits.
  virtual uint64_t GetBitsCount() const = 0;
  // Number of 1 bits in the whole array, spare bits included.
  virtual uint64_t GetBitsSet() const = 0;
  // Length of the run of 1 bits from i up to the end of the array.
  virtual uint64_t GetBitsSetFrom(uint64_t i) const = 0;
  // Length of the run of 0 bits from i, limited to (valid count - i) in
  // unsigned arithmetic and by the end of the array.
  virtual uint64_t GetBitsZeroFrom(uint64_t i) const = 0;
  virtual void Clear() = 0;
};

}  // namespace publiclib
