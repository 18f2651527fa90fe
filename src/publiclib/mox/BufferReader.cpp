/*
 * Bounds-checked reading: each check runs before the position moves, so a throw leaves it where it
 * was.
 */
#include "publiclib/mox/BufferReader.h"

#include <string.h>

#include "publiclib/mox/MoxDecodeException.h"

namespace loam {

void BufferReader::reset(const void* data, uint64_t len) {
  m_data = static_cast<const uint8_t*>(data);
  m_len = data ? len : 0;
  m_pos = 0;
}

void BufferReader::peekBuf(void* dst, uint64_t len, uint64_t offset) const {
  uint64_t left = remaining();
  // Subtracting avoids the wraparound offset + len could have: with 10 left, offset 8 and len 3, 3
  // > 2 throws.
  if (offset > left || len > left - offset) throwBufferOverflow(m_len);
  if (len > 0) memcpy(dst, m_data + m_pos + offset, len);
}

void BufferReader::readBuf(void* dst, uint64_t len) {
  peekBuf(dst, len, 0);
  m_pos += len;
}

void BufferReader::skip(uint64_t len) {
  require(len);
  m_pos += len;
}

void BufferReader::require(uint64_t len) const {
  if (len > remaining()) throwBufferOverflow(m_len);
}

}  // namespace loam
