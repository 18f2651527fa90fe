// Bit set over a byte array (non-throwing new[]) and its factories. Factories
// return an object with a count of 0, or null: piCreateBitset prints a
// piAssert line for 0 bits; failed allocations return null silently.
#pragma once

#include <stdint.h>

#include "publiclib/pi/utility/cIRefObjectImpl.h"
#include "publiclib/pi/utility/iBitset.h"

namespace publiclib {

class cBitset : public cIRefObjectImpl<iBitset> {
 public:
  cBitset();
  ~cBitset() override;

  // Allocates zeroed bytes for luValid bits (capacity rounded up to bytes).
  bool Init(uint64_t luValid, uint64_t luBytes);

  uint8_t* Data() override { return mpData; }
  uint64_t Size() const override { return mluBits / 8; }
  uint64_t ValidBitsCount() const override { return mluValid; }
  void Set(uint64_t i, bool value) override;
  bool IsSet(uint64_t i) const override;
  uint64_t GetBitsCount() const override { return mluBits; }
  uint64_t GetBitsSet() const override;
  uint64_t GetBitsSetFrom(uint64_t i) const override;
  uint64_t GetBitsZeroFrom(uint64_t i) const override;
  void Clear() override;

 private:
  bool Bit(uint64_t i) const { return (mpData[i >> 3] & (0x80u >> (i & 7))) != 0; }

  uint8_t* mpData;
  uint64_t mluBits;
  uint64_t mluValid;
};

// A set of luBits valid bits, all 0.
cBitset* piCreateBitset(uint64_t luBits);
// A set of length * 8 valid bits copied from the length bytes at bytes.
cBitset* piCreateBitsetEx(const uint8_t* bytes, uint64_t length);
// A new set as long as the longer operand (all its bits valid); the shorter
// operand counts as zero bytes beyond its end. Null operands: piAssert, null.
cBitset* piBitsetAnd(iBitset* a, iBitset* b);
cBitset* piBitsetOr(iBitset* a, iBitset* b);
cBitset* piBitsetXor(iBitset* a, iBitset* b);

}  // namespace publiclib
