/*
 * Reallocation for the writer: the new array is allocated before the old one is freed, so a failed
 * allocation loses no bytes.
 */
#include "publiclib/mox/BufferWriter.h"

#include <new>

namespace loam {

void BufferWriter::moveTo(uint64_t cap) {
  uint8_t* buf = new uint8_t[cap];
  if (m_len > 0) memcpy(buf, m_buf, m_len);
  delete[] m_buf;
  m_buf = buf;
  m_cap = cap;
}

BufferWriter::Grown BufferWriter::grow(uint8_t* buf, uint64_t used, uint64_t len) {
  if (len > UINT64_MAX / 4 - used) throw std::bad_alloc();
  // Doubling keeps repeated small appends cheap: 10 used plus 6 more gives 32.
  const uint64_t cap = 2 * (used + len);
  uint8_t* bigger = new uint8_t[cap];
  if (used > 0) memcpy(bigger, buf, used);
  delete[] buf;
  return Grown{bigger, cap};
}

void BufferWriter::reserve(uint64_t cap) {
  if (cap > m_cap) moveTo(cap);
}

uint8_t* BufferWriter::release() {
  uint8_t* buf = m_buf;
  m_buf = nullptr;
  m_len = 0;
  m_cap = 0;
  return buf;
}

}  // namespace loam
