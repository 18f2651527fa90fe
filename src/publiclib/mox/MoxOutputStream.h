// Mox writer: appends tagged fields to its buffer (only instance:
// MoxOutputStream<BufferWriter>). Integers of every width take the smallest
// form that holds the value (0 as a bare ZERO head); unsigned values are
// written as the value they denote (so 0x80000000 takes the INT64 form); booleans are INT8 1 or
// ZERO. Strings up to 255 bytes use the short form, up to 0x6400000 the long form; a longer one
// throws MoxDecodeInvalidValue. Records (MoxStructBase) are STRUCT_BEGIN, their fields, STRUCT_END;
// vectors are a LIST head, the count at tag 0 and each element at tag 0. Allocation failure throws
// std::bad_alloc; after any throw the stream's bytes are undefined (they may be gone). One thread
// at a time.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "publiclib/mox/BufferWriter.h"
#include "publiclib/mox/DataHead.h"
#include "publiclib/mox/MoxDecodeException.h"
#include "publiclib/mox/MoxStructBase.h"

namespace loam {

template <class W>
class MoxOutputStream {
 public:
  W& buffer() { return m_buf; }
  const W& buffer() const { return m_buf; }

  // Any integer type: bool, char (as signed 8-bit), signed integers, and
  // unsigned ones as the value they denote (a uint64_t as its bit pattern).
  template <class T>
  __attribute__((always_inline)) typename std::enable_if<std::is_integral<T>::value>::type write(
      T v, uint8_t tag) {
    if constexpr (std::is_same<T, bool>::value) {
      writeInt(v ? 1 : 0, tag);
    } else if constexpr (std::is_same<T, char>::value) {
      writeInt(static_cast<signed char>(v), tag);
    } else {
      writeInt(static_cast<int64_t>(v), tag);
    }
  }

  // Enumerations as their underlying integer.
  template <class T>
  typename std::enable_if<std::is_enum<T>::value>::type write(T v, uint8_t tag) {
    write(static_cast<typename std::underlying_type<T>::type>(v), tag);
  }

  // Always the full 4 bytes, also for 0.
  void write(float v, uint8_t tag) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    DataHead::writeTo(*this, MOX_TYPE_FLOAT, tag);
    writeBE(bits, 4);
  }

  void write(double v, uint8_t tag) {
    uint64_t bits;
    memcpy(&bits, &v, 8);
    DataHead::writeTo(*this, MOX_TYPE_DOUBLE, tag);
    writeBE(bits, 8);
  }

  __attribute__((always_inline)) void write(const std::string& v, uint8_t tag) {
    writeString(v.data(), v.size(), tag);
  }

  template <class T>
  typename std::enable_if<std::is_base_of<MoxStructBase, T>::value>::type write(const T& v,
                                                                                uint8_t tag) {
    DataHead::writeTo(*this, MOX_TYPE_STRUCT_BEGIN, tag);
    writeRecord(v);
    DataHead::writeTo(*this, MOX_TYPE_STRUCT_END, 0);
  }

  // A list of records, numbers or strings.
  template <class T, class A>
  __attribute__((always_inline)) void write(const std::vector<T, A>& v, uint8_t tag) {
    DataHead::writeTo(*this, MOX_TYPE_LIST, tag);
    writeInt(static_cast<int64_t>(v.size()), 0);
    for (size_t i = 0; i < v.size(); ++i) {
      if constexpr (std::is_same<T, bool>::value) {
        write(static_cast<bool>(v[i]), 0);
      } else {
        write(static_cast<const T&>(v[i]), 0);
      }
    }
  }

  // A byte array: BYTES head, an INT8 head byte 0x00, the count at tag 0, the
  // raw bytes.
  void writeBytes(const void* data, uint32_t len, uint8_t tag) {
    DataHead::writeTo(*this, MOX_TYPE_BYTES, tag);
    DataHead::writeTo(*this, MOX_TYPE_INT8, 0);
    writeInt(len, 0);
    m_buf.writeBuf(data, len);
  }

  // An integer in its smallest form.
  __attribute__((always_inline)) void writeInt(int64_t v, uint8_t tag) {
    if (v == 0) {
      DataHead::writeTo(*this, MOX_TYPE_ZERO, tag);
    } else if (v >= -128 && v <= 127) {
      DataHead::writeTo(*this, MOX_TYPE_INT8, tag);
      writeBE(static_cast<uint64_t>(v), 1);
    } else if (v >= -32768 && v <= 32767) {
      DataHead::writeTo(*this, MOX_TYPE_INT16, tag);
      writeBE(static_cast<uint64_t>(v), 2);
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
      DataHead::writeTo(*this, MOX_TYPE_INT32, tag);
      writeBE(static_cast<uint64_t>(v), 4);
    } else {
      DataHead::writeTo(*this, MOX_TYPE_INT64, tag);
      writeBE(static_cast<uint64_t>(v), 8);
    }
  }

  __attribute__((always_inline)) void writeString(const char* s, uint64_t len, uint8_t tag) {
    if (len <= 255) {
      DataHead::writeTo(*this, MOX_TYPE_STRING_SHORT, tag);
      m_buf.writeByte(static_cast<uint8_t>(len));
    } else if (len <= MOX_MAX_STRING_LEN) {
      DataHead::writeTo(*this, MOX_TYPE_STRING_LONG, tag);
      writeBE(len, 4);
    } else {
      throw MoxDecodeInvalidValue(moxFormat(128, "invalid string size, tag: %d, size: %u", tag,
                                            static_cast<unsigned>(len)));
    }
    m_buf.writeBuf(s, len);
  }

 private:
  void writeBE(uint64_t v, unsigned n) { m_buf.writeBE(v, n); }

  // The record's fields, written through a stream moved out and back: a
  // record writer the compiler does not inline never sees this stream, so
  // its length can stay in a register here.
  template <class T>
  __attribute__((always_inline)) void writeRecord(const T& v) {
    MoxOutputStream s(std::move(*this));
    v.writeTo(s);
    *this = std::move(s);
  }

  W m_buf;
};

}  // namespace loam
