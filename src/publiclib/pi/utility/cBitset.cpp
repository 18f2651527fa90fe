/*
 * Keeps bits in a zero-filled byte array, bit 0 being the top bit of byte 0. mluBits is the
 * storage in whole bytes and bounds the index checks; mluValid is the number of bits asked for and
 * limits GetBitsZeroFrom. New bitsets are made through NewBitset, which has Init allocate the
 * array, and the And, Or and Xor functions share Combine, which writes its result to a new bitset.
 */
#include "publiclib/pi/utility/cBitset.h"

#include <stdint.h>
#include <string.h>

#include <new>

#include "publiclib/pi/utility/piAssert.h"

namespace publiclib {

cBitset::cBitset() : mpData(NULL), mluBits(0), mluValid(0) {}

cBitset::~cBitset() { delete[] mpData; }

bool cBitset::Init(uint64_t luValid, uint64_t luBytes) {
  // The first test matters where size_t is narrower than 64 bits; the second keeps luBytes * 8
  // from overflowing.
  if (luBytes > SIZE_MAX || luBytes > UINT64_MAX / 8) return false;
  if (luBytes > 0) {
    mpData = new (std::nothrow) uint8_t[static_cast<size_t>(luBytes)];
    if (mpData == NULL) return false;
    memset(mpData, 0, static_cast<size_t>(luBytes));
  }
  mluBits = luBytes * 8;
  mluValid = luValid;
  return true;
}

void cBitset::Set(uint64_t i, bool value) {
  piAssertVoid(i < mluBits);
  // Bit 10 lies in byte 1 (10 >> 3) with mask 0x20 (0x80 >> 2).
  const uint8_t mask = static_cast<uint8_t>(0x80u >> (i & 7));
  if (value) {
    mpData[i >> 3] |= mask;
  } else {
    mpData[i >> 3] &= static_cast<uint8_t>(~mask);
  }
}

bool cBitset::IsSet(uint64_t i) const {
  piAssert(i < mluBits, false);
  return Bit(i);
}

uint64_t cBitset::GetBitsSet() const {
  uint64_t n = 0;
  const uint64_t bytes = Size();
  for (uint64_t k = 0; k < bytes; ++k) n += static_cast<uint64_t>(__builtin_popcount(mpData[k]));
  return n;
}

uint64_t cBitset::GetBitsSetFrom(uint64_t i) const {
  piAssert(i < mluBits, 0);
  uint64_t n = 0;
  // The run may continue into the spare bits, as only the storage size stops it.
  while (i < mluBits && Bit(i)) {
    ++n;
    ++i;
  }
  return n;
}

uint64_t cBitset::GetBitsZeroFrom(uint64_t i) const {
  piAssert(i < mluBits, 0);
  // With 10 valid bits in 16, a start at 8 gives a limit of 2. A start at 12 wraps to a huge
  // limit, and the test against mluBits ends the loop instead.
  const uint64_t limit = mluValid - i;  // wraps inside the spare bits
  uint64_t n = 0;
  while (n < limit && i < mluBits && !Bit(i)) {
    ++n;
    ++i;
  }
  return n;
}

void cBitset::Clear() {
  if (mpData != NULL) memset(mpData, 0, static_cast<size_t>(Size()));
}

namespace {

cBitset* NewBitset(uint64_t luValid, uint64_t luBytes) {
  return piCreateRefObject(new (std::nothrow) cBitset(),
                           [=](cBitset* b) { return b->Init(luValid, luBytes); });
}

enum BitOp { kAnd, kOr, kXor };

cBitset* Combine(iBitset* a, iBitset* b, BitOp op) {
  const uint64_t sa = a->Size();
  const uint64_t sb = b->Size();
  const uint64_t n = sa > sb ? sa : sb;
  if (n > UINT64_MAX / 8) return NULL;
  // The result is as long as the longer operand and all its bits count as valid, so two 10-bit
  // operands give 16 valid bits. Missing bytes of the shorter one read as 0 below.
  cBitset* out = NewBitset(n * 8, n);
  if (out == NULL) return NULL;
  const uint8_t* da = a->Data();
  const uint8_t* db = b->Data();
  uint8_t* d = out->Data();
  for (uint64_t k = 0; k < n; ++k) {
    const uint8_t x = k < sa ? da[k] : 0;
    const uint8_t y = k < sb ? db[k] : 0;
    d[k] = static_cast<uint8_t>(op == kAnd ? (x & y) : op == kOr ? (x | y) : (x ^ y));
  }
  return out;
}

}  // namespace

cBitset* piCreateBitset(uint64_t luBits) {
  piAssert(luBits > 0, NULL);
  if (luBits > UINT64_MAX - 7) return NULL;
  // Rounds up to whole bytes: 10 bits take 2 bytes, 16 bits also 2. The check above keeps the
  // addition from wrapping.
  return NewBitset(luBits, (luBits + 7) >> 3);
}

cBitset* piCreateBitsetEx(const uint8_t* bytes, uint64_t length) {
  // Null bytes are accepted only with length 0, which gives an empty bitset.
  if (length > 0 && bytes == NULL) return NULL;
  if (length > UINT64_MAX / 8) return NULL;
  cBitset* out = NewBitset(length * 8, length);
  if (out != NULL && length > 0) memcpy(out->Data(), bytes, static_cast<size_t>(length));
  return out;
}

cBitset* piBitsetAnd(iBitset* a, iBitset* b) {
  piAssert(a != NULL && b != NULL, NULL);
  return Combine(a, b, kAnd);
}

cBitset* piBitsetOr(iBitset* a, iBitset* b) {
  piAssert(a != NULL && b != NULL, NULL);
  return Combine(a, b, kOr);
}

cBitset* piBitsetXor(iBitset* a, iBitset* b) {
  piAssert(a != NULL && b != NULL, NULL);
  return Combine(a, b, kXor);
}

}  // namespace publiclib
