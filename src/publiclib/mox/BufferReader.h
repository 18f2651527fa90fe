// Read-only view of bytes under a Mox reader: a pointer it does not own, the
// length and the current position; everything before the position has been
// consumed. Used by one thread at a time. Every read, peek and skip is checked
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
    m_data = static_cast<const uint8_t*>(data);
    m_len = data ? len : 0;
    m_pos = 0;
  }

  // Copies `len` bytes starting `offset` bytes after the position, without
  // moving it.
  void peekBuf(void* dst, uint64_t len, uint64_t offset = 0) const {
    const uint64_t left = remaining();
    if (offset > left || len > left - offset) throwBufferOverflow(m_len);
    if (len > 0) memcpy(dst, m_data + m_pos + offset, len);
  }
  // Copies `len` bytes at the position and moves past them.
  void readBuf(void* dst, uint64_t len) {
    peekBuf(dst, len, 0);
    m_pos += len;
  }
  // The byte `offset` bytes after the position, without moving.
  uint8_t peekByte(uint64_t offset = 0) const {
    if (offset >= remaining()) throwBufferOverflow(m_len);
    return m_data[m_pos + offset];
  }
  uint8_t readByte() {
    const uint8_t b = peekByte(0);
    ++m_pos;
    return b;
  }
  // `n` (at most 8) bytes as a big-endian number, consumed.
  uint64_t readBE(unsigned n) {
    require(n);
    const uint8_t* p = m_data + m_pos;
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
    m_pos += n;
    return v;
  }
  // Moves the position forward by `len` bytes.
  void skip(uint64_t len) {
    require(len);
    m_pos += len;
  }
  // Moves past `len` bytes the caller has already checked are there (with
  // require, remaining or a successful peek).
  void advance(uint64_t len) { m_pos += len; }
  // Throws the overflow exception unless `len` bytes are left.
  void require(uint64_t len) const {
    if (len > remaining()) throwBufferOverflow(m_len);
  }

  const uint8_t* current() const { return m_data + m_pos; }
  uint64_t position() const { return m_pos; }
  uint64_t length() const { return m_len; }
  uint64_t remaining() const { return m_len - m_pos; }
  bool atEnd() const { return m_pos >= m_len; }

 private:
  const uint8_t* m_data = nullptr;
  uint64_t m_len = 0;
  uint64_t m_pos = 0;
};

}  // namespace loam
