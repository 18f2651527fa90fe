#include "publiclib/mox/BufferWriter.h"

#include <string.h>

namespace loam {

void BufferWriter::writeBuf(const void* src, uint64_t len) {
  if (len == 0) return;
  if (m_len + len > m_cap) {
    uint64_t cap = 2 * (m_len + len);
    uint8_t* buf = new uint8_t[cap];
    if (m_len > 0) memcpy(buf, m_buf, m_len);
    delete[] m_buf;
    m_buf = buf;
    m_cap = cap;
  }
  memcpy(m_buf + m_len, src, len);
  m_len += len;
}

uint8_t* BufferWriter::release() {
  uint8_t* buf = m_buf;
  m_buf = nullptr;
  m_len = 0;
  m_cap = 0;
  return buf;
}

}  // namespace loam
