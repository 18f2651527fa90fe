// Read-only view of bytes under a Mox reader: where they start and end (it
// does not own them) and the current position; everything before the
// position has been consumed. Used by one thread at a time. Every read, peek and skip is checked
// against the length first and throws MoxDecodeException ("buffer overflow
// when peekBuf, over <length>.") instead of passing the end; the position never
// moves past the end or backwards. The accessors are inline; only the throw is
// out of line.
#pragma once

#include <stdint.h>
#include <string.h>

#include "publiclib/mox/MoxDecodeException.h"

namespace loam {

class BufferReader {
 public:
  BufferReader() = default;
  BufferReader(const void* data, uint64_t len) { reset(data, len); }

  // Points the reader at new bytes, position 0.
  void reset(const void* data, uint64_t len) {
    m_begin = static_cast<const uint8_t*>(data);
    m_cur = m_begin;
    m_end = data ? m_begin + len : m_begin;
  }

  // Copies `len` bytes starting `offset` bytes after the position, without
  // moving it.
  void peekBuf(void* dst, uint64_t len, uint64_t offset = 0) const {
    const uint64_t left = remaining();
    if (offset > left || len > left - offset) throwBufferOverflow(length());
    if (len > 0) memcpy(dst, m_cur + offset, len);
  }
  // Copies `len` bytes at the position and moves past them.
  void readBuf(void* dst, uint64_t len) {
    peekBuf(dst, len, 0);
    m_cur += len;
  }
  // The byte `offset` bytes after the position, without moving.
  __attribute__((always_inline)) uint8_t peekByte(uint64_t offset = 0) const {
    if (offset >= remaining()) throwBufferOverflow(length());
    return m_cur[offset];
  }
  __attribute__((always_inline)) uint8_t readByte() {
    if (m_cur >= m_end) throwBufferOverflow(length());
    return *m_cur++;
  }
  // `n` (at most 8) bytes as a big-endian number, consumed.
  __attribute__((always_inline)) uint64_t readBE(unsigned n) {
    require(n);
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | m_cur[i];
    m_cur += n;
    return v;
  }
  // Moves the position forward by `len` bytes.
  __attribute__((always_inline)) void skip(uint64_t len) {
    require(len);
    m_cur += len;
  }
  // Moves past `len` bytes the caller has already checked are there (with
  // require, remaining or a successful peek).
  void advance(uint64_t len) { m_cur += len; }
  // Moves to `p`, a position of these same bytes (one a copy of this reader
  // reached).
  void setCurrent(const uint8_t* p) { m_cur = p; }
  // Throws the overflow exception unless `len` bytes are left.
  __attribute__((always_inline)) void require(uint64_t len) const {
    if (len > remaining()) throwBufferOverflow(length());
  }

  const uint8_t* begin() const { return m_begin; }
  const uint8_t* current() const { return m_cur; }
  const uint8_t* end() const { return m_end; }
  uint64_t position() const { return static_cast<uint64_t>(m_cur - m_begin); }
  uint64_t length() const { return static_cast<uint64_t>(m_end - m_begin); }
  uint64_t remaining() const { return static_cast<uint64_t>(m_end - m_cur); }
  bool atEnd() const { return m_cur >= m_end; }

 private:
  const uint8_t* m_begin = nullptr;
  const uint8_t* m_cur = nullptr;
  const uint8_t* m_end = nullptr;
};

}  // namespace loam
