// Mox reader over received bytes (only instance: MoxInputStream<BufferReader>).
// Fields are found by tag in ascending order (skipToTag); read(value, tag,
// required) leaves the value untouched when an optional field is absent.
// Every fault is thrown: MoxDecodeException (read past the end),
// MoxDecodeMismatch (wrong type code), MoxDecodeRequireNotExist (required field
// absent), MoxDecodeInvalidValue (bad length or count, nesting deeper than
// MAX_SKIP_DEPTH); after a throw the position is undefined. Counts and lengths
// are checked against the bytes left before anything is allocated, and a
// failed allocation is thrown as MoxDecodeInvalidValue. What the reader
// allocates (list elements, string bytes) is accounted as it grows: past
// decodeLimit() (DECODE_MEMORY_FACTOR times the input, at least
// DECODE_MEMORY_FLOOR bytes) the read throws MoxDecodeInvalidValue before it
// allocates, so a hostile message cannot take more memory than a small
// multiple of its own size. One thread at a time.
#pragma once

#include <stdint.h>
#include <string.h>

#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "publiclib/mox/BufferReader.h"
#include "publiclib/mox/DataHead.h"
#include "publiclib/mox/MoxDecodeException.h"
#include "publiclib/mox/MoxStructBase.h"

namespace loam {

template <class R>
class MoxInputStream {
 public:
  // Deepest nesting of records, lists and maps that skipping follows.
  static constexpr int MAX_SKIP_DEPTH = 64;
  // Memory a decode may allocate, relative to the bytes it reads.
  static constexpr uint64_t DECODE_MEMORY_FACTOR = 8;
  static constexpr uint64_t DECODE_MEMORY_FLOOR = 65536;

  MoxInputStream() : m_limit(DECODE_MEMORY_FLOOR), m_left(DECODE_MEMORY_FLOOR) {}
  MoxInputStream(const void* data, uint64_t len)
      : m_buf(data, len), m_limit(limitFor(m_buf.length())), m_left(m_limit) {}

  R& buffer() { return m_buf; }
  const R& buffer() const { return m_buf; }

  // Finds the field with `tag` at or after the position. Stops without
  // consuming on the field, on the first field with a larger tag or on a struct
  // end; true only in the first case. A malformed field on the way, or the end
  // of the bytes, ends the search with false.
  bool skipToTag(uint8_t tag) {
    DataHead h;
    uint32_t n = 0;
    return seekTag(tag, h, n);
  }

  // Bytes the reader may allocate for this input (fixed when the stream is
  // made from its bytes), and what it has so far.
  uint64_t decodeLimit() const { return m_limit; }
  uint64_t decodedBytes() const { return m_limit - m_left; }
  // Makes this stream part of a larger decode: its allocations count
  // against `limit`, `charged` (at most `limit`) of which are taken already.
  void setDecodeBudget(uint64_t limit, uint64_t charged) {
    m_limit = limit;
    m_left = charged < limit ? limit - charged : 0;
  }

  // A string field's bytes in place, without copying; false when an optional
  // field is absent. The view lives as long as the input bytes.
  __attribute__((always_inline)) bool readStringView(uint8_t tag, bool required,
                                                     const uint8_t*& data, uint64_t& len) {
    uint8_t type;
    if (!takeField(tag, required, false, type)) return false;
    if (type == MOX_TYPE_STRING_SHORT) {
      len = m_buf.readByte();
    } else if (type == MOX_TYPE_STRING_LONG) {
      len = readBE32();
      if (len > MOX_MAX_STRING_LEN) throwStringSize(tag, len);
    } else {
      throwMismatch("string", tag, type);
    }
    m_buf.require(len);
    data = m_buf.current();
    m_buf.advance(len);
    return true;
  }

  // Skips one value of `type` whose head has been consumed.
  void skipField(uint8_t type) {
    switch (type) {
      case MOX_TYPE_INT8:
        m_buf.skip(1);
        break;
      case MOX_TYPE_INT16:
        m_buf.skip(2);
        break;
      case MOX_TYPE_INT32:
      case MOX_TYPE_FLOAT:
        m_buf.skip(4);
        break;
      case MOX_TYPE_INT64:
      case MOX_TYPE_DOUBLE:
        m_buf.skip(8);
        break;
      case MOX_TYPE_STRUCT_END:
      case MOX_TYPE_ZERO:
        break;
      case MOX_TYPE_STRING_SHORT:
        m_buf.skip(m_buf.readByte());
        break;
      case MOX_TYPE_STRING_LONG: {
        m_buf.skip(readBE32());
        break;
      }
      case MOX_TYPE_MAP:
      case MOX_TYPE_LIST: {
        DepthGuard guard(*this);
        int32_t count = readCount(0, type);
        // Every field is at least one byte.
        uint64_t fields = static_cast<uint64_t>(count) * (type == MOX_TYPE_MAP ? 2 : 1);
        m_buf.require(fields);
        for (uint64_t i = 0; i < fields; ++i) {
          DataHead h;
          h.readFrom(*this);
          skipField(h.type);
        }
        break;
      }
      case MOX_TYPE_STRUCT_BEGIN: {
        DepthGuard guard(*this);
        skipToStructEnd();
        break;
      }
      case MOX_TYPE_BYTES: {
        DataHead h;
        h.readFrom(*this);
        if (h.type != MOX_TYPE_INT8) {
          throw MoxDecodeMismatch(moxFormat(64, "skipField with invalid type, type value: %d, %d.",
                                            MOX_TYPE_BYTES, h.type));
        }
        int32_t count = readCount(0, type);
        m_buf.skip(static_cast<uint64_t>(count));
        break;
      }
      default:
        throw MoxDecodeMismatch(moxFormat(64, "skipField with invalid type, type value:%d.", type));
    }
  }

  // Skips fields up to and including the next struct-end head.
  __attribute__((always_inline)) void skipToStructEnd() {
    // Usually the record's own fields were all read and its end comes next.
    if (!m_buf.atEnd() && *m_buf.current() == 0x0B) {
      m_buf.advance(1);
      return;
    }
    m_buf.setCurrent(skipToStructEndIn(m_buf.begin(), m_buf.current(), m_buf.end(), m_depth));
  }

  // Integers: bool and char/int8 (8-bit reader), int16, int32, int64. An
  // unsigned member uses the next wider reader (uint32_t the 64-bit one) and
  // keeps its low bits. Narrow wire forms are sign-extended; ZERO is 0; any
  // non-zero byte is a true boolean.
  template <class T>
  __attribute__((always_inline)) typename std::enable_if<std::is_integral<T>::value>::type read(
      T& v, uint8_t tag, bool required) {
    constexpr bool isUnsigned = std::is_unsigned<T>::value && !std::is_same<T, bool>::value &&
                                !std::is_same<T, char>::value;
    constexpr int width = isUnsigned && sizeof(T) < 8 ? 2 * sizeof(T) : sizeof(T);
    int64_t x = 0;
    if (!readInt(width, tag, required, x)) return;
    if constexpr (std::is_same<T, bool>::value) {
      v = x != 0;
    } else {
      v = static_cast<T>(x);
    }
  }

  // Enumerations through their underlying integer.
  template <class T>
  typename std::enable_if<std::is_enum<T>::value>::type read(T& v, uint8_t tag, bool required) {
    typename std::underlying_type<T>::type x =
        static_cast<typename std::underlying_type<T>::type>(v);
    read(x, tag, required);
    v = static_cast<T>(x);
  }

  // FLOAT (widened), DOUBLE or ZERO.
  void read(double& v, uint8_t tag, bool required) {
    uint8_t type;
    if (!takeField(tag, required, false, type)) return;
    if (type == MOX_TYPE_ZERO) {
      v = 0;
    } else if (type == MOX_TYPE_FLOAT) {
      uint32_t bits = static_cast<uint32_t>(m_buf.readBE(4));
      float f;
      memcpy(&f, &bits, 4);
      v = f;
    } else if (type == MOX_TYPE_DOUBLE) {
      uint64_t bits = m_buf.readBE(8);
      memcpy(&v, &bits, 8);
    } else {
      throwMismatch("Double", tag, type);
    }
  }

  // The string is replaced, not appended to.
  __attribute__((always_inline)) void read(std::string& v, uint8_t tag, bool required) {
    const uint8_t* data = nullptr;
    uint64_t len = 0;
    if (!readStringView(tag, required, data, len)) return;
    charge(len, tag);
    // An empty string (a fresh record's, the usual case) is rebuilt in place
    // from the bytes, far cheaper than assign's general replace; one with
    // contents, which the bytes may lie in, gets a fresh string moved in.
    // An empty field needs no call at all.
    if (len == 0) {
      v.clear();
      return;
    }
    const char* chars = reinterpret_cast<const char*>(data);
    if (v.empty()) {
      v.~basic_string();
      try {
        ::new (static_cast<void*>(&v)) std::string(chars, static_cast<size_t>(len));
      } catch (...) {
        // The string stays a valid, empty object for its owner.
        ::new (static_cast<void*>(&v)) std::string();
        throwStringSize(tag, len);
      }
      return;
    }
    try {
      v = std::string(chars, static_cast<size_t>(len));
    } catch (const std::bad_alloc&) {
      throwStringSize(tag, len);
    }
  }

  // A record: reset to its defaults, its own fields read, then everything up
  // to its struct end skipped.
  template <class T>
  typename std::enable_if<std::is_base_of<MoxStructBase, T>::value>::type read(T& v, uint8_t tag,
                                                                               bool required) {
    uint8_t type;
    if (!takeField(tag, required, false, type)) return;
    if (type != MOX_TYPE_STRUCT_BEGIN) throwMismatch("struct", tag, type);
    resetRecord(v);
    readRecord(v);
    skipToStructEnd();
  }

  // A list of records, integers, doubles or strings. A list that is present
  // replaces the vector's contents: it is resized to the count, then each
  // element (at tag 0) is read in place.
  template <class T, class A>
  __attribute__((always_inline)) void read(std::vector<T, A>& v, uint8_t tag, bool required) {
    uint8_t type;
    if (!takeField(tag, required, false, type)) return;
    if (type != MOX_TYPE_LIST) throwMismatch("vector", tag, type);
    int32_t count = readCount(tag, MOX_TYPE_LIST);
    // Smallest element on the wire: a ZERO head for numbers, an empty record
    // (0x0A 0x0B) or an empty string (0x06 0x00) otherwise.
    constexpr uint64_t minSize = std::is_arithmetic<T>::value ? 1 : 2;
    m_buf.require(static_cast<uint64_t>(count) * minSize);
    charge(static_cast<uint64_t>(count) * sizeof(T), tag);
    try {
      // Fresh elements hold their defaults already: records are read
      // without a second reset.
      v.clear();
      v.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
      v.clear();
      throw MoxDecodeInvalidValue(
          moxFormat(128, "invalid size, tag: %d, type: %d, size: %d", tag, MOX_TYPE_LIST, count));
    }
    for (size_t i = 0; i < v.size(); ++i) {
      if constexpr (std::is_same<T, bool>::value) {
        bool b = false;
        read(b, 0, true);
        v[i] = b;
      } else if constexpr (std::is_base_of<MoxStructBase, T>::value) {
        uint8_t type;
        takeField(0, true, false, type);
        if (type != MOX_TYPE_STRUCT_BEGIN) throwMismatch("struct", 0, type);
        readRecord(v[i]);
        skipToStructEnd();
      } else {
        read(v[i], 0, true);
      }
    }
  }

 private:
  // Back to the record's defaults. One with members that own memory is
  // rebuilt in place, which costs far less than assigning a fresh one.
  template <class T>
  static void resetRecord(T& v) {
    if constexpr (std::is_trivially_copyable<T>::value ||
                  !std::is_nothrow_default_constructible<T>::value) {
      v = T();
    } else {
      v.~T();
      ::new (static_cast<void*>(&v)) T();
    }
  }

  // The record's own fields, read on a copy of the stream whose position and
  // budget are then taken over: a record reader the compiler does not inline
  // never sees this stream, so its position can stay in registers here.
  template <class T>
  __attribute__((always_inline)) void readRecord(T& v) {
    MoxInputStream s(*this);
    v.readFrom(s);
    *this = s;
  }

  struct DepthGuard {
    explicit DepthGuard(MoxInputStream& s) : s(s) {
      if (++s.m_depth > MAX_SKIP_DEPTH) {
        --s.m_depth;
        throw MoxDecodeInvalidValue(
            moxFormat(64, "nesting too deep, depth: %d", MAX_SKIP_DEPTH + 1));
      }
    }
    ~DepthGuard() { --s.m_depth; }
    MoxInputStream& s;
  };

  // The search of skipToTag; on true the found head is in h and n.
  __attribute__((always_inline)) bool seekTag(uint8_t tag, DataHead& h, uint32_t& n) {
    Seek found;
    m_buf.setCurrent(seekTagIn(m_buf.begin(), m_buf.current(), m_buf.end(), m_depth, tag, found));
    h = found.h;
    n = found.n;
    return found.n != 0;
  }

  // A head found by seekTagIn; n (its length) is 0 when the tag is absent.
  struct Seek {
    DataHead h;
    uint32_t n = 0;
  };

  // A reader over [begin, end) at `cur`, for the skipping paths.
  MoxInputStream(const uint8_t* begin, const uint8_t* cur, const uint8_t* end, int depth)
      : m_buf(begin, static_cast<uint64_t>(end - begin)), m_depth(depth), m_limit(0), m_left(0) {
    m_buf.setCurrent(cur);
  }

  // The skipping paths run out of line on a reader of their own and return
  // where they stopped: the stream itself is never handed to a call, so the
  // compiler keeps it in registers on the usual paths.
  __attribute__((noinline)) static const uint8_t* seekTagIn(const uint8_t* begin,
                                                            const uint8_t* cur, const uint8_t* end,
                                                            int depth, uint8_t tag, Seek& out) {
    MoxInputStream s(begin, cur, end, depth);
    try {
      DataHead h;
      while (!s.m_buf.atEnd()) {
        const uint32_t n = h.peekFrom(s);
        if (h.type == MOX_TYPE_STRUCT_END || h.tag >= tag) {
          if (h.type != MOX_TYPE_STRUCT_END && h.tag == tag) {
            out.h = h;
            out.n = n;
          }
          break;
        }
        s.m_buf.skip(n);
        s.skipField(h.type);
      }
    } catch (const MoxDecodeException&) {
    }
    return s.m_buf.current();
  }

  __attribute__((noinline)) static const uint8_t* skipToStructEndIn(const uint8_t* begin,
                                                                    const uint8_t* cur,
                                                                    const uint8_t* end, int depth) {
    MoxInputStream s(begin, cur, end, depth);
    for (;;) {
      DataHead h;
      h.readFrom(s);
      if (h.type == MOX_TYPE_STRUCT_END) return s.m_buf.current();
      s.skipField(h.type);
    }
  }

  // Finds the field with `tag` and consumes its head, whose type goes to
  // `type`; false when an optional field is absent, a throw when a required
  // one is. The usual case, the wanted field or a later one right at the
  // position, is decided here; skipping goes through seekTag.
  __attribute__((always_inline)) bool takeField(uint8_t tag, bool required, bool charReader,
                                                uint8_t& type) {
    const uint8_t* p = m_buf.current();
    const uint64_t left = m_buf.remaining();
    if (left > 0) {
      const uint8_t t0 = p[0];
      const uint8_t found = static_cast<uint8_t>(t0 & 0x0F);
      // The wanted field next in its one-byte form: the common case.
      if (tag < 15 && (t0 >> 4) == tag && found != MOX_TYPE_STRUCT_END) {
        m_buf.advance(1);
        type = found;
        return true;
      }
      uint8_t at = static_cast<uint8_t>(t0 >> 4);
      uint32_t n = 1;
      if (at == 15 && left >= 2) {
        at = p[1];
        n = 2;
      }
      if (at != 15 || n == 2) {
        if (found == MOX_TYPE_STRUCT_END || at > tag) return absent(tag, required, charReader);
        if (at == tag) {
          m_buf.advance(n);  // n <= left
          type = found;
          return true;
        }
      }
    }
    DataHead h;
    uint32_t n = 0;
    if (seekTag(tag, h, n)) {
      m_buf.skip(n);
      type = h.type;
      return true;
    }
    return absent(tag, required, charReader);
  }

  bool absent(uint8_t tag, bool required, bool charReader) {
    if (required) throwRequired(tag, charReader);
    return false;
  }

  [[noreturn]] static void throwRequired(uint8_t tag, bool charReader) {
    throw MoxDecodeRequireNotExist(moxFormat(
        64, charReader ? "require field not exist, tag: %d." : "require field not exist, tag: %d",
        tag));
  }

  // Accounts `bytes` the decode is about to allocate.
  void charge(uint64_t bytes, uint8_t tag) {
    if (bytes > m_left) throwOverLimit(bytes, tag);
    m_left -= bytes;
  }

  [[noreturn]] static void throwOverLimit(uint64_t bytes, uint8_t tag) {
    throw MoxDecodeInvalidValue(moxFormat(128, "decoded size over limit, tag: %d, size: %llu", tag,
                                          static_cast<unsigned long long>(bytes)));
  }

  static uint64_t limitFor(uint64_t len) {
    const uint64_t scaled =
        len > UINT64_MAX / DECODE_MEMORY_FACTOR ? UINT64_MAX : len * DECODE_MEMORY_FACTOR;
    return scaled > DECODE_MEMORY_FLOOR ? scaled : DECODE_MEMORY_FLOOR;
  }

  // Reads an integer field for a member of `width` bytes into x; false when an
  // optional field is absent.
  __attribute__((always_inline)) bool readInt(int width, uint8_t tag, bool required, int64_t& x) {
    uint8_t type;
    if (!takeField(tag, required, width == 1, type)) return false;
    // Payload bytes of the type code: 0 for ZERO, 16 for a non-integer.
    const int wire = type <= MOX_TYPE_INT64 ? 1 << type : type == MOX_TYPE_ZERO ? 0 : 16;
    if (wire > width) throwIntMismatch(width, tag, type);
    if (wire == 0) {
      x = 0;
      return true;
    }
    m_buf.require(static_cast<uint64_t>(wire));
    const uint8_t* p = m_buf.current();
    int64_t v;
    if (wire == 1) {
      v = static_cast<int8_t>(p[0]);
    } else if (wire == 2) {
      v = static_cast<int16_t>(static_cast<uint16_t>(p[0] << 8 | p[1]));
    } else if (wire == 4) {
      v = static_cast<int32_t>(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
                               uint32_t(p[3]));
    } else {
      uint64_t u = 0;
      for (int i = 0; i < 8; ++i) u = u << 8 | p[i];
      v = static_cast<int64_t>(u);
    }
    m_buf.advance(static_cast<uint64_t>(wire));
    x = v;
    return true;
  }

  [[noreturn]] static void throwIntMismatch(int width, uint8_t tag, uint8_t type) {
    static const char* const names[9] = {"", "Char", "Short", "", "Int32", "", "", "", "Int64"};
    throwMismatch(names[width], tag, type);
  }

  // A list, map or byte-array count: a required 32-bit field at tag 0; a
  // negative count is invalid.
  __attribute__((always_inline)) int32_t readCount(uint8_t tag, uint8_t type) {
    int64_t x = 0;
    readInt(4, 0, true, x);
    int32_t count = static_cast<int32_t>(x);
    if (count < 0) {
      throw MoxDecodeInvalidValue(
          moxFormat(128, "invalid size, tag: %d, type: %d, size: %d", tag, type, count));
    }
    return count;
  }

  [[noreturn]] static void throwStringSize(uint8_t tag, uint64_t len) {
    throw MoxDecodeInvalidValue(
        moxFormat(128, "invalid string size, tag: %d, size: %d", tag, static_cast<int>(len)));
  }

  uint32_t readBE32() { return static_cast<uint32_t>(m_buf.readBE(4)); }

  [[noreturn]] static void throwMismatch(const char* name, uint8_t tag, uint8_t type) {
    throw MoxDecodeMismatch(
        moxFormat(64, "read '%s' type mismatch, tag: %d, get type: %d.", name, tag, type));
  }

  R m_buf;
  int m_depth = 0;
  uint64_t m_limit;  // what the decode may allocate in all
  uint64_t m_left;   // what of it is not yet taken
};

}  // namespace loam
