// One block of a cached file in memory while it is filled: a buffer of the
// block size and one bit per 1 KiB unit recording which units hold data.
// Knows nothing of files or of the index.
//
// No lock of its own: the cache file's locks guard it (see CNormalCache).
// A block built or Reset with a block size that is not positive or a data
// size outside 0..block size has no buffer (piAssert line); every operation
// on it then answers 0 or false. Negative positions and lengths give 0.
#pragma once

#include <stdint.h>

#include "publiclib/pi/utility/cIRefObjectImpl.h"
#include "publiclib/pi/utility/cSmartPtr.h"
#include "publiclib/pi/utility/iBitset.h"
#include "publiclib/pi/utility/iMemory.h"

namespace NXMediaCacheSystem {

enum BlockWriteState {
  BLOCK_WRITE_NONE = 0,
  BLOCK_WRITE_PENDING = 1,  // handed to the disk writer, not yet done
  BLOCK_WRITE_DONE = 2,
  BLOCK_WRITE_FAILED = 3,
};

class CBlockData : public publiclib::cIRefObjectImpl<publiclib::iRefObject> {
 public:
  static const int kUnit = 1024;

  CBlockData(int index, int blockSize, int dataSize);
  // As above, on reuse when it holds at least blockSize bytes (a buffer an
  // earlier block gave back; its bytes are not cleared: only units written
  // since are ever read), else on a new buffer.
  CBlockData(int index, int blockSize, int dataSize, publiclib::iMemory* reuse);
  ~CBlockData() override;

  // Reuses the buffer for another block: index and data size change, every
  // unit becomes missing, write state and result 0; contents stay.
  void Reset(int index, int dataSize);

  // Copies from src at pos (a multiple of 1024 below the data size): whole
  // units, or up to the data end; bytes taken.
  int Write(int pos, const char* src, int len);
  // Copies the run of present units from pos, up to len bytes, ending on a
  // unit boundary unless it ends at the data end; bytes copied.
  int Read(int pos, char* dst, int len);
  // Length of the run of present (data) or missing bytes from pos.
  int GetLenFrom(int pos, bool data) const;
  int DataLenFrom(int pos) const { return GetLenFrom(pos, true); }
  int EmptyLenFrom(int pos) const { return GetLenFrom(pos, false); }
  // Bytes present wherever they lie.
  int AllDataLen() const;
  // Every unit of the data size is present (false for an empty block).
  bool IsFull() const;

  int Index() const { return index; }
  int BlockSize() const { return _blockSize; }
  int DataSize() const { return _dataSize; }
  char* Data() { return buffer.IsNull() ? nullptr : static_cast<char*>(buffer->Ptr()); }
  bool IsValid() const { return !buffer.IsNull() && !unitBits.IsNull(); }

  // Set by the cache file and its write thread, under the cache's locks.
  int writeState = BLOCK_WRITE_NONE;
  int writeResult = 0;

 protected:
  // Hands the buffer over for reuse; the block has none afterwards.
  publiclib::cSmartPtr<publiclib::iMemory> TakeBuffer();

 private:
  bool Usable(int64_t pos) const;

  publiclib::cSmartPtr<publiclib::iMemory> buffer;
  publiclib::cSmartPtr<publiclib::iBitset> unitBits;
  int index;
  int _blockSize;
  int _dataSize;
};

}  // namespace NXMediaCacheSystem
