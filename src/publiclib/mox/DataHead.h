// Mox field head: an 8-bit type code and an 8-bit tag. Tags 0..14 take one
// byte, (tag << 4) | type; tags 15..255 take two, 0xF0 | type and the tag.
// A first byte whose high four bits are all ones is always the two-byte form.
// The stream templates reach the bytes through their buffer(); a head cut
// short by the end of the bytes throws MoxDecodeException.
#pragma once

#include <stdint.h>

namespace loam {

enum MoxType : uint8_t {
  MOX_TYPE_INT8 = 0,
  MOX_TYPE_INT16 = 1,
  MOX_TYPE_INT32 = 2,
  MOX_TYPE_INT64 = 3,
  MOX_TYPE_FLOAT = 4,
  MOX_TYPE_DOUBLE = 5,
  MOX_TYPE_STRING_SHORT = 6,
  MOX_TYPE_STRING_LONG = 7,
  MOX_TYPE_MAP = 8,
  MOX_TYPE_LIST = 9,
  MOX_TYPE_STRUCT_BEGIN = 10,
  MOX_TYPE_STRUCT_END = 11,
  MOX_TYPE_ZERO = 12,
  MOX_TYPE_BYTES = 13,
};

// Longest string the codec writes or reads (104857600 bytes).
constexpr uint32_t MOX_MAX_STRING_LEN = 0x6400000;

struct DataHead {
  uint8_t type = 0;
  uint8_t tag = 0;

  // Appends one head to the stream's buffer.
  template <class Stream>
  static void writeTo(Stream& os, uint8_t type, uint8_t tag) {
    if (tag < 15) {
      os.buffer().writeByte(static_cast<uint8_t>((tag << 4) | (type & 0x0F)));
    } else {
      uint8_t* b = os.buffer().extend(2);
      b[0] = static_cast<uint8_t>(0xF0 | (type & 0x0F));
      b[1] = tag;
    }
  }

  // Decodes the head at the position without consuming it; returns its
  // length, 1 or 2.
  template <class Stream>
  uint32_t peekFrom(Stream& is) {
    const uint8_t b = is.buffer().peekByte(0);
    type = b & 0x0F;
    tag = b >> 4;
    if (tag == 15) {
      tag = is.buffer().peekByte(1);
      return 2;
    }
    return 1;
  }

  // Decodes and consumes the head at the position.
  template <class Stream>
  uint32_t readFrom(Stream& is) {
    uint32_t n = peekFrom(is);
    is.buffer().skip(n);
    return n;
  }
};

}  // namespace loam
