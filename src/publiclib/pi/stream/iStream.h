// A positioned sequence of bytes with raw reads and writes and typed reads
// and writes of 8- to 64-bit integers in either byte order and of IEEE reals.
// Not synchronised: one thread uses a stream at a time; only its reference
// count is atomic.
#pragma once

#include <stdint.h>

#include "publiclib/pi/utility/iRefObject.h"

namespace publiclib {

// Origins of iStream::Seek (they differ from iFile::Seek's).
enum { PI_STREAM_SEEK_BEGIN = 1, PI_STREAM_SEEK_CURRENT = 2, PI_STREAM_SEEK_END = 3 };

class iStream : public virtual iRefObject {
 public:
  virtual int64_t GetSize() = 0;
  // The new position, or -1 (position unchanged) for an unknown origin.
  virtual int64_t Seek(int64_t offset, int origin) = 0;
  virtual int64_t GetOffset() = 0;
  // True when the position is at (or past) the end.
  virtual bool End() = 0;
  // Bytes read (0 at the end), or -1 on failure.
  virtual int64_t Read(void* pBuffer, uint64_t size) = 0;
  // Bytes written (possibly short), or -1 on failure.
  virtual int64_t Write(const void* pData, uint64_t size) = 0;

  // Typed reads return the caller's default unless exactly the width was
  // read; the bytes of a short read stay consumed. Typed writes return the
  // raw Write's result.
  virtual int8_t ReadI8(int8_t def) = 0;
  virtual int64_t WriteI8(int8_t value) = 0;
  virtual uint8_t ReadU8(uint8_t def) = 0;
  virtual int64_t WriteU8(uint8_t value) = 0;
  virtual int16_t ReadI16LE(int16_t def) = 0;
  virtual int64_t WriteI16LE(int16_t value) = 0;
  virtual int16_t ReadI16BE(int16_t def) = 0;
  virtual int64_t WriteI16BE(int16_t value) = 0;
  virtual uint16_t ReadU16LE(uint16_t def) = 0;
  virtual int64_t WriteU16LE(uint16_t value) = 0;
  virtual uint16_t ReadU16BE(uint16_t def) = 0;
  virtual int64_t WriteU16BE(uint16_t value) = 0;
  virtual int32_t ReadI32LE(int32_t def) = 0;
  virtual int64_t WriteI32LE(int32_t value) = 0;
  virtual int32_t ReadI32BE(int32_t def) = 0;
  virtual int64_t WriteI32BE(int32_t value) = 0;
  virtual uint32_t ReadU32LE(uint32_t def) = 0;
  virtual int64_t WriteU32LE(uint32_t value) = 0;
  virtual uint32_t ReadU32BE(uint32_t def) = 0;
  virtual int64_t WriteU32BE(uint32_t value) = 0;
  virtual int64_t ReadI64LE(int64_t def) = 0;
  virtual int64_t WriteI64LE(int64_t value) = 0;
  virtual int64_t ReadI64BE(int64_t def) = 0;
  virtual int64_t WriteI64BE(int64_t value) = 0;
  virtual uint64_t ReadU64LE(uint64_t def) = 0;
  virtual int64_t WriteU64LE(uint64_t value) = 0;
  virtual uint64_t ReadU64BE(uint64_t def) = 0;
  virtual int64_t WriteU64BE(uint64_t value) = 0;
  // Reals travel as their bit pattern, least significant byte first.
  virtual float ReadF32(float def) = 0;
  virtual int64_t WriteF32(float value) = 0;
  virtual double ReadF64(double def) = 0;
  virtual int64_t WriteF64(double value) = 0;

  virtual bool Flush() = 0;
};

}  // namespace publiclib
