#include "publiclib/videocomm/CVideoPacket.h"

#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

// Frame buffers come in a few fixed sizes below 512 KiB, exact sizes above.
uint32_t ladderSize(uint32_t n) {
  static const uint32_t ladder[] = {256, 512, 1024, 4096, 32768, 65536, 131072, 262144, 524288};
  for (uint32_t size : ladder) {
    if (n < size) return size;
  }
  return n;
}

uint32_t readBE32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

constexpr uint16_t CVideoPacket::MIN_PACKET_LEN;
constexpr uint32_t CVideoPacket::MAX_PACKET_LEN;

CVideoPacket::CVideoPacket() = default;

CVideoPacket::~CVideoPacket() { freeBuffer(); }

void CVideoPacket::freeBuffer() {
  free(m_buf);
  m_buf = nullptr;
  m_bufLen = 0;
}

bool CVideoPacket::allocBuffer(uint32_t n) {
  freeBuffer();
  m_buf = static_cast<unsigned char*>(malloc(ladderSize(n)));
  return m_buf != nullptr;
}

int CVideoPacket::encode() {
  try {
    loam::MoxOutputStream<loam::BufferWriter> os;
    os.write(static_cast<const HAccessHead&>(*this), 0);
    os.write(accessInfo, 1);
    os.write(loginTokens, 2);
    os.write(payload, 3);
    os.write(cmdBodies, 4);

    const loam::BufferWriter& body = os.buffer();
    if (body.length() > MAX_PACKET_LEN - MIN_PACKET_LEN) {
      m_bodyLen = static_cast<uint32_t>(body.length() > UINT32_MAX ? UINT32_MAX : body.length());
      m_totalLen = static_cast<uint32_t>(body.length() + MIN_PACKET_LEN > UINT32_MAX
                                             ? UINT32_MAX
                                             : body.length() + MIN_PACKET_LEN);
      freeBuffer();
      return -1;
    }
    m_bodyLen = static_cast<uint32_t>(body.length());
    m_totalLen = m_bodyLen + MIN_PACKET_LEN;
    if (!allocBuffer(m_totalLen)) return -1;

    unsigned char* p = m_buf;
    p[0] = m_startMark;
    p[1] = static_cast<unsigned char>(m_totalLen >> 24);
    p[2] = static_cast<unsigned char>(m_totalLen >> 16);
    p[3] = static_cast<unsigned char>(m_totalLen >> 8);
    p[4] = static_cast<unsigned char>(m_totalLen);
    p[5] = frameVersion;
    memcpy(p + 6, frameReserved, sizeof(frameReserved));
    if (m_bodyLen > 0) memcpy(p + 16, body.data(), m_bodyLen);
    p[m_totalLen - 1] = m_endMark;
    m_bufLen = m_totalLen;
    return 0;
  } catch (const std::bad_alloc&) {
    freeBuffer();
    return -1;
  } catch (...) {
    freeBuffer();
    return -2;
  }
}

int CVideoPacket::set_packet(const unsigned char* data, uint32_t len) {
  if (len > MAX_PACKET_LEN || (data == nullptr && len > 0)) {
    freeBuffer();
    return -1;
  }
  if (!allocBuffer(len)) return -1;
  if (len > 0) memcpy(m_buf, data, len);
  m_bufLen = len;
  return 0;
}

int CVideoPacket::decode() {
  const uint32_t n = m_bufLen;
  if (m_buf == nullptr || n - MIN_PACKET_LEN > MAX_PACKET_LEN - MIN_PACKET_LEN) return -1;

  m_startMark = m_buf[0];
  m_totalLen = readBE32(m_buf + 1);
  if (m_totalLen != n) return -4;
  frameVersion = m_buf[5];
  memcpy(frameReserved, m_buf + 6, sizeof(frameReserved));

  try {
    loam::MoxInputStream<loam::BufferReader> is(m_buf + 16, n - MIN_PACKET_LEN);
    payload.clear();
    is.read(static_cast<HAccessHead&>(*this), 0, true);
    is.read(accessInfo, 1, true);
    is.read(loginTokens, 2, false);
    is.read(payload, 3, false);
    is.read(cmdBodies, 4, false);
    m_endMark = m_buf[n - 1];
  } catch (...) {
    return -2;
  }
  return is_valid_packet() ? 0 : -3;
}

bool CVideoPacket::is_valid_packet() const {
  return m_startMark == PACKET_START_MARK && m_endMark == PACKET_END_MARK && m_totalLen > 16;
}

int CVideoPacket::checkPacket(const unsigned char* data, uint32_t len) {
  if (data == nullptr || len < 5) return CHECK_INCOMPLETE;
  if (data[0] != PACKET_START_MARK) return CHECK_BAD_FRAME;
  uint32_t total = readBE32(data + 1);
  if (total < MIN_PACKET_LEN || total > MAX_PACKET_LEN) return CHECK_BAD_FRAME;
  if (len < total) return CHECK_INCOMPLETE;
  if (data[total - 1] != PACKET_END_MARK) return CHECK_BAD_FRAME;
  return static_cast<int>(total);
}
