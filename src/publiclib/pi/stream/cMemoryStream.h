// Stream over the window [start, end) of a memory block. The window never
// grows: writes past its end are cut. The position stays inside
// [0, GetSize()], so no read or write leaves the window. Holds one reference
// to the block; several streams may share a block with different windows.
// Not synchronised (see iStream).
#pragma once

#include <stdint.h>

#include "publiclib/pi/stream/cStreamImpl.h"
#include "publiclib/pi/stream/iStream.h"
#include "publiclib/pi/utility/cSmartPtr.h"
#include "publiclib/pi/utility/iMemory.h"

namespace publiclib {

class cMemoryStream : public cStreamImpl<iStream> {
 public:
  cMemoryStream(iMemory* pMemory, uint64_t luStart, uint64_t luEnd);
  ~cMemoryStream() override;

  // Window end - window start.
  int64_t GetSize() override;
  // Up to size bytes from the position: the count, 0 at the end or for size
  // 0, -1 (piAssert line) for a null buffer or a block that no longer holds
  // the window.
  int64_t Read(void* pBuffer, uint64_t size) override;
  // Up to size bytes at the position: the count, or -1 when nothing can be
  // written (full stream, size 0, null data, block no longer holds the
  // window).
  int64_t Write(const void* pData, uint64_t size) override;
  bool Flush() override { return true; }

 private:
  // Start of the window in the block, or null when the block is gone or has
  // shrunk below the window end.
  uint8_t* WindowBase();

  uint64_t mluStart;
  uint64_t mluEnd;
  cSmartPtr<iMemory> mptrMemory;
};

// A new zero-filled block of luSize bytes and a stream over all of it; null
// (piAssert line) for size 0 or when the block cannot be made.
cMemoryStream* piCreateMemoryStream(uint64_t luSize);
// A stream over bytes luStart..luEnd of pMemory, taking a reference; null
// (piAssert line) for a null block or a window that is reversed or ends past
// the block.
cMemoryStream* piCreateMemoryStreamEx(iMemory* pMemory, uint64_t luStart, uint64_t luEnd);
// A new block holding a copy of luSize bytes and a stream over it; null
// (piAssert line) for null bytes or size 0, null when the block cannot be
// made.
cMemoryStream* piCreateMemoryStreamCopy(const void* pszData, uint64_t luSize);

}  // namespace publiclib
