/*
 * Bounds-checked serialising of integers and raw bytes in network byte order. Each append asks
 * Room first and advances the length only after the bytes are stored; reads compare against
 * Remaining before moving the position. Stream operators report no failure, so callers must check
 * the overflow flag or the remaining count themselves.
 */
#include "p2p/p2pservice/psservice/CStreamPack.h"

#include <string.h>

#include "p2p/p2pservice/base/P2PByteOrder.h"

bool CStreamPack::Room(int width) {
  // At length 4094 a two-byte write is dropped, yet a one-byte write after it still fits, so the
  // flag stays set until Reset to expose the gap.
  if (m_len + width > kMaxLen) {
    m_overflow = true;
    return false;
  }
  return true;
}

CStreamPack& CStreamPack::operator<<(uint8_t v) {
  if (Room(1)) m_buf[m_len++] = static_cast<char>(v);
  return *this;
}

CStreamPack& CStreamPack::operator<<(uint16_t v) {
  if (Room(2)) {
    p2pbytes::StoreBE16(reinterpret_cast<unsigned char*>(m_buf + m_len), v);
    m_len = static_cast<int16_t>(m_len + 2);
  }
  return *this;
}

CStreamPack& CStreamPack::operator<<(uint32_t v) {
  if (Room(4)) {
    p2pbytes::StoreBE32(reinterpret_cast<unsigned char*>(m_buf + m_len), v);
    m_len = static_cast<int16_t>(m_len + 4);
  }
  return *this;
}

bool CStreamPack::pack(const char* src, int len) {
  // Room comes last, so a negative length or null source returns false without marking overflow.
  if (len < 0 || (src == nullptr && len > 0) || !Room(len)) return false;
  if (len > 0) memcpy(m_buf + m_len, src, static_cast<size_t>(len));
  m_len = static_cast<int16_t>(m_len + len);
  return true;
}

void CStreamPack::PutU16At(int pos, uint16_t v) {
  if (pos < 0 || pos + 2 > kBufSize) return;
  p2pbytes::StoreBE16(reinterpret_cast<unsigned char*>(m_buf + pos), v);
}

bool CStreamUnpack::Unpack(char* dst, int len) {
  // The sign test must precede the cast, which would turn -1 into a huge count.
  if (len < 0 || static_cast<uint32_t>(len) > Remaining()) return false;
  if (len > 0) {
    if (dst == nullptr) return false;
    memcpy(dst, m_data + m_pos, static_cast<size_t>(len));
  }
  m_pos += static_cast<uint32_t>(len);
  return true;
}

bool CStreamUnpack::Skip(uint32_t len) {
  if (len > Remaining()) return false;
  m_pos += len;
  return true;
}

CStreamUnpack& CStreamUnpack::operator>>(uint8_t& v) {
  v = 0;
  if (Remaining() >= 1) v = static_cast<uint8_t>(m_data[m_pos++]);
  return *this;
}

CStreamUnpack& CStreamUnpack::operator>>(uint16_t& v) {
  v = 0;
  if (Remaining() >= 2) {
    v = static_cast<uint16_t>(
        p2pbytes::LoadBE16(reinterpret_cast<const unsigned char*>(m_data + m_pos)));
    m_pos += 2;
  }
  return *this;
}

CStreamUnpack& CStreamUnpack::operator>>(uint32_t& v) {
  v = 0;
  // With three bytes left this yields 0, and a following 16-bit read still takes the first two.
  if (Remaining() >= 4) {
    v = p2pbytes::LoadBE32(reinterpret_cast<const unsigned char*>(m_data + m_pos));
    m_pos += 4;
  }
  return *this;
}

CStreamUnpack& CStreamUnpack::operator>>(std::vector<unsigned char>& v) {
  // The caller sizes v beforehand; on a shortage its old contents stay, unlike the zeroed
  // integers.
  if (!v.empty() && v.size() <= Remaining()) {
    memcpy(v.data(), m_data + m_pos, v.size());
    m_pos += static_cast<uint32_t>(v.size());
  }
  return *this;
}
