// Shared part of every stream: a position (0..GetSize()) with Seek, GetOffset
// and End over it, and the typed operations written once on top of the
// stream's own virtual Read and Write. Not synchronised (see iStream).
#pragma once

#include <stdint.h>
#include <string.h>

#include "publiclib/pi/stream/iStream.h"
#include "publiclib/pi/utility/cIRefObjectImpl.h"

namespace publiclib {

// Base for streams that supply GetSize, Read and Write: it holds a position and builds the
// remaining operations on those calls. A typed operation moves its bytes through a small local
// array with a single Read or Write, and the derived class must advance mldPosition there, since
// nothing here does so after a transfer. Signed values pass through the unsigned type of the same
// width and reals through their bit pattern, so four private templates cover both byte orders. A
// derived class that keeps its position elsewhere has to override Seek, GetOffset and End
// together.
template <class I>
class cStreamImpl : public cIRefObjectImpl<I> {
 public:
  cStreamImpl() : mldPosition(0) {}
  ~cStreamImpl() override {}

  int64_t GetOffset() override { return mldPosition; }
  bool End() override { return mldPosition == this->GetSize(); }
  bool Flush() override { return true; }

  // Origin 1 from the start, 2 from the current position, 3 from the end
  // (offset 0 is the last byte). The result is kept inside [0, GetSize()]:
  // arithmetic past the end lands on the end, below 0 lands on 0.
  int64_t Seek(int64_t offset, int origin) override {
    // The base class depends on I, so GetSize() is found only when called through this->.
    const int64_t size = this->GetSize();
    int64_t pos = mldPosition;
    // GetSize() is virtual and may change between calls, so the old position is clamped first; the
    // tests for a relative seek rely on 0 <= pos <= size.
    if (pos < 0) pos = 0;
    if (pos > size) pos = size;
    switch (origin) {
      case PI_STREAM_SEEK_BEGIN:
        pos = offset < 0 ? 0 : (offset < size ? offset : size);
        break;
      case PI_STREAM_SEEK_CURRENT:
        // Comparing with the room left on either side, before any addition, keeps a huge offset
        // from overflowing. With size 10 and pos 4, offset 6 or more gives 10, -5 gives 0 and -3
        // gives 1.
        if (offset >= size - pos) {
          pos = size;
        } else if (offset < -pos) {
          pos = 0;
        } else {
          pos += offset;
        }
        break;
      case PI_STREAM_SEEK_END:
        // Offsets count backwards from the last byte. With size 10, offset 0 gives 9, offset 9
        // gives 0 and anything larger stays at 0, while a negative offset gives 10, the position
        // after the last byte.
        if (offset < 0) {
          pos = size;
        } else if (offset >= size) {
          pos = 0;
        } else {
          pos = size - offset - 1;
        }
        break;
      default:
        return -1;
    }
    mldPosition = pos;
    return pos;
  }

  // The default makes the same trip through the unsigned type: -1 becomes 0xFF and is cast back to
  // -1 when the read falls short.
  int8_t ReadI8(int8_t def) override { return static_cast<int8_t>(ReadLE<uint8_t>(def)); }
  int64_t WriteI8(int8_t value) override { return WriteLE<uint8_t>(value); }
  uint8_t ReadU8(uint8_t def) override { return ReadLE<uint8_t>(def); }
  int64_t WriteU8(uint8_t value) override { return WriteLE<uint8_t>(value); }

  int16_t ReadI16LE(int16_t def) override { return static_cast<int16_t>(ReadLE<uint16_t>(def)); }
  int64_t WriteI16LE(int16_t value) override { return WriteLE<uint16_t>(value); }
  int16_t ReadI16BE(int16_t def) override { return static_cast<int16_t>(ReadBE<uint16_t>(def)); }
  int64_t WriteI16BE(int16_t value) override { return WriteBE<uint16_t>(value); }
  uint16_t ReadU16LE(uint16_t def) override { return ReadLE<uint16_t>(def); }
  int64_t WriteU16LE(uint16_t value) override { return WriteLE<uint16_t>(value); }
  uint16_t ReadU16BE(uint16_t def) override { return ReadBE<uint16_t>(def); }
  int64_t WriteU16BE(uint16_t value) override { return WriteBE<uint16_t>(value); }

  int32_t ReadI32LE(int32_t def) override { return static_cast<int32_t>(ReadLE<uint32_t>(def)); }
  int64_t WriteI32LE(int32_t value) override { return WriteLE<uint32_t>(value); }
  int32_t ReadI32BE(int32_t def) override { return static_cast<int32_t>(ReadBE<uint32_t>(def)); }
  int64_t WriteI32BE(int32_t value) override { return WriteBE<uint32_t>(value); }
  uint32_t ReadU32LE(uint32_t def) override { return ReadLE<uint32_t>(def); }
  int64_t WriteU32LE(uint32_t value) override { return WriteLE<uint32_t>(value); }
  uint32_t ReadU32BE(uint32_t def) override { return ReadBE<uint32_t>(def); }
  int64_t WriteU32BE(uint32_t value) override { return WriteBE<uint32_t>(value); }

  int64_t ReadI64LE(int64_t def) override { return static_cast<int64_t>(ReadLE<uint64_t>(def)); }
  int64_t WriteI64LE(int64_t value) override { return WriteLE<uint64_t>(value); }
  int64_t ReadI64BE(int64_t def) override { return static_cast<int64_t>(ReadBE<uint64_t>(def)); }
  int64_t WriteI64BE(int64_t value) override { return WriteBE<uint64_t>(value); }
  uint64_t ReadU64LE(uint64_t def) override { return ReadLE<uint64_t>(def); }
  int64_t WriteU64LE(uint64_t value) override { return WriteLE<uint64_t>(value); }
  uint64_t ReadU64BE(uint64_t def) override { return ReadBE<uint64_t>(def); }
  int64_t WriteU64BE(uint64_t value) override { return WriteBE<uint64_t>(value); }

  float ReadF32(float def) override {
    uint32_t bits;
    // memcpy takes the bit pattern without a numeric conversion. The default travels as bits too,
    // so ReadU32LE can return it unchanged after a short read.
    memcpy(&bits, &def, sizeof(bits));
    bits = this->ReadU32LE(bits);
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
  }
  int64_t WriteF32(float value) override {
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return this->WriteU32LE(bits);
  }
  double ReadF64(double def) override {
    uint64_t bits;
    memcpy(&bits, &def, sizeof(bits));
    bits = this->ReadU64LE(bits);
    double value;
    memcpy(&value, &bits, sizeof(value));
    return value;
  }
  int64_t WriteF64(double value) override {
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return this->WriteU64LE(bits);
  }

 protected:
  // Position counted from the start of the stream; used by streams that do
  // not override Seek.
  int64_t mldPosition;

 private:
  template <class U>
  U ReadLE(U def) {
    uint8_t b[sizeof(U)];
    // A failed read returns -1, which differs from the width as well, so b is used only when it is
    // completely filled.
    if (this->Read(b, sizeof(U)) != static_cast<int64_t>(sizeof(U))) return def;
    U v = 0;
    // Byte i supplies bits 8*i and up: 34 12 becomes 0x1234. Each byte is widened to U before the
    // shift, as a shift by 32 or more would not fit an int.
    for (size_t i = 0; i < sizeof(U); ++i)
      v = static_cast<U>(v | (static_cast<U>(b[i]) << (8 * i)));
    return v;
  }
  template <class U>
  U ReadBE(U def) {
    uint8_t b[sizeof(U)];
    if (this->Read(b, sizeof(U)) != static_cast<int64_t>(sizeof(U))) return def;
    U v = 0;
    // Each step moves the earlier bytes up by one place: 12 34 gives 0x12, then 0x1234.
    for (size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | b[i]);
    return v;
  }
  template <class U>
  int64_t WriteLE(U v) {
    uint8_t b[sizeof(U)];
    // The lowest byte goes first, so 0x1234 is stored as 34 12 whatever the byte order of the
    // machine.
    for (size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return this->Write(b, sizeof(U));
  }
  template <class U>
  int64_t WriteBE(U v) {
    uint8_t b[sizeof(U)];
    for (size_t i = 0; i < sizeof(U); ++i) {
      // The lowest byte goes into the last slot, so 0x1234 is stored as 12 34.
      b[sizeof(U) - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
    }
    return this->Write(b, sizeof(U));
  }
};

}  // namespace publiclib
