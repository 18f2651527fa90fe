// Read-only view of bytes under a Mox reader: a pointer it does not own, the
// length and the current position; everything before the position has been
// consumed. Used by one thread at a time. Every read, peek and skip is checked
// against the length first and throws MoxDecodeException ("buffer overflow
// when peekBuf, over <length>.") instead of passing the end; the position never
// moves past the end or backwards.
#pragma once

#include <stdint.h>

namespace loam {

class BufferReader {
 public:
  BufferReader() = default;
  BufferReader(const void* data, uint64_t len) { reset(data, len); }

  // Points the reader at new bytes, position 0.
  void reset(const void* data, uint64_t len);

  // Copies `len` bytes starting `offset` bytes after the position, without
  // moving it.
  void peekBuf(void* dst, uint64_t len, uint64_t offset = 0) const;
  // Copies `len` bytes at the position and moves past them.
  void readBuf(void* dst, uint64_t len);
  // Moves the position forward by `len` bytes.
  void skip(uint64_t len);
  // Throws the overflow exception unless `len` bytes are left.
  void require(uint64_t len) const;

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
