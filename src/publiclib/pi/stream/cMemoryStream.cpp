/*
 * Reads and writes a fixed window of a shared memory block. Both directions cut the request to the
 * bytes left after the position, ask WindowBase for the current address, copy, and then advance
 * the position that Seek in the base class also moves. The address is fetched anew for each
 * transfer because other holders can change the block between calls.
 */
#include "publiclib/pi/stream/cMemoryStream.h"

#include <string.h>

#include <new>

#include "publiclib/pi/utility/cMemory.h"
#include "publiclib/pi/utility/piAssert.h"

namespace publiclib {

// A reversed window becomes an empty one: start 10 and end 4 give end 10, so GetSize() is 0 and
// the subtraction cannot wrap.
cMemoryStream::cMemoryStream(iMemory* pMemory, uint64_t luStart, uint64_t luEnd)
    : mluStart(luStart), mluEnd(luEnd < luStart ? luStart : luEnd), mptrMemory(pMemory) {}

cMemoryStream::~cMemoryStream() {}

int64_t cMemoryStream::GetSize() { return static_cast<int64_t>(mluEnd - mluStart); }

uint8_t* cMemoryStream::WindowBase() {
  if (mptrMemory.IsNull()) return NULL;
  uint8_t* base = static_cast<uint8_t*>(mptrMemory->Ptr());
  // The block is shared: a holder may have shrunk or detached it since.
  if (base == NULL || mptrMemory->Size() < mluEnd) return NULL;
  return base + mluStart;
}

int64_t cMemoryStream::Read(void* pBuffer, uint64_t size) {
  piAssert(pBuffer != NULL, -1);
  if (size == 0) return 0;
  // The position never exceeds the size, so the difference is not negative. With size 10 and
  // position 7, a request for 8 bytes is cut to 3.
  const uint64_t left = static_cast<uint64_t>(GetSize() - mldPosition);
  const uint64_t n = size < left ? size : left;
  if (n == 0) return 0;
  uint8_t* base = WindowBase();
  piAssert(base != NULL, -1);
  memcpy(pBuffer, base + mldPosition, n);
  mldPosition += static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

int64_t cMemoryStream::Write(const void* pData, uint64_t size) {
  const uint64_t left = static_cast<uint64_t>(GetSize() - mldPosition);
  const uint64_t n = size < left ? size : left;
  // Unlike Read, which reports 0 at the end, a write that can place no byte is a failure.
  if (n == 0) return -1;
  piAssert(pData != NULL, -1);
  uint8_t* base = WindowBase();
  piAssert(base != NULL, -1);
  memcpy(base + mldPosition, pData, n);
  mldPosition += static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

cMemoryStream* piCreateMemoryStream(uint64_t luSize) {
  piAssert(luSize > 0, NULL);
  cSmartPtr<iMemory> ptrMem(piCreateMemory(luSize));
  piAssert(!ptrMem.IsNull(), NULL);
  return new (std::nothrow) cMemoryStream(ptrMem.Get(), 0, luSize);
}

cMemoryStream* piCreateMemoryStreamEx(iMemory* pMemory, uint64_t luStart, uint64_t luEnd) {
  piAssert(pMemory != NULL, NULL);
  // The two comparisons together also prove that luStart lies within the block.
  piAssert(luStart <= luEnd && luEnd <= pMemory->Size(), NULL);
  return new (std::nothrow) cMemoryStream(pMemory, luStart, luEnd);
}

cMemoryStream* piCreateMemoryStreamCopy(const void* pszData, uint64_t luSize) {
  piAssert(pszData != NULL, NULL);
  piAssert(luSize > 0, NULL);
  cSmartPtr<iMemory> ptrMem(piCreateMemory(luSize));
  if (ptrMem.IsNull()) return NULL;
  memcpy(ptrMem->Ptr(), pszData, luSize);
  return new (std::nothrow) cMemoryStream(ptrMem.Get(), 0, luSize);
}

}  // namespace publiclib
