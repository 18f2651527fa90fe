/*
 * Turns the upload test's records into frames and back, and does the same for the ping probe.
 * Outgoing bodies pass through BuildPacket, which encodes them into the caller's packet; incoming
 * payloads pass through Decode, which reports an unreadable body as false. FrameCollector sits in
 * front of the decoders on the TCP side: reads are appended, then Next is called until it stops
 * returning 1.
 */
#include "p2p/p2pupload/UploadTestProtocol.h"

#include <limits.h>
#include <string.h>

#include "publiclib/mox/BufferWriter.h"
#include "publiclib/mox/MoxReadMessage.h"

namespace uploadtest {

namespace {

// Encodes `body` in place as the payload of a frame with command cmd and
// uin; a body over kMaxBodyBytes goes as an empty payload.
template <class Body>
bool BuildPacket(CVideoPacket& packet, uint16_t cmd, uint32_t uin, const Body& body) {
  packet.setCommand(cmd);
  packet.uin = uin;
  // A payload left by an earlier decode goes back at once.
  std::string().swap(packet.payload);
  return packet.encodeMessage(body, 64, kMaxBodyBytes) == 0;
}

template <class Answer>
bool Decode(const std::string& payload, Answer& answer) {
  return loam::MoxReadMessage(payload.data(), payload.size(), answer);
}

// Shifting makes the byte order independent of the host: 61236 (0xEF34) is stored as 34 EF 00 00.
void PutLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

bool BuildLoginPacket(CVideoPacket& packet, uint32_t sessionId) {
  return BuildPacket(packet, UPLOAD_TEST_LOGIN_CMD, sessionId, UploadTestLoginRequest());
}

bool BuildDataPacket(CVideoPacket& packet, uint32_t sessionId, bool last, int kilobytes) {
  UploadTestDataRequest body;
  body.last = last;
  // A negative count would become an enormous size_t when the filler string is built.
  body.kilobytes = kilobytes < 0 ? 0 : kilobytes;
  return BuildPacket(packet, UPLOAD_TEST_DATA_CMD, sessionId, body);
}

bool DecodeLoginAnswer(const std::string& payload, UploadTestLoginAnswer& answer) {
  return Decode(payload, answer);
}

int ClampSpeedKBps(double speed) {
  if (!(speed > 0)) return 0;  // NaN too
  // Tested before the cast, because converting a double outside int's range is undefined. 812.9
  // passes and becomes 812.
  if (speed >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(speed);
}

int DecodeResult(const std::string& payload, int& speedKBps) {
  UploadTestResultAnswer answer;
  if (!Decode(payload, answer)) {
    speedKBps = 0;
    return UPLOAD_TEST_SERVER_FAILED;
  }
  speedKBps = ClampSpeedKBps(answer.speedKBps);
  return answer.ok != 0 ? UPLOAD_TEST_OK : UPLOAD_TEST_SERVER_FAILED;
}

bool ReadDatagram(const char* data, int len, CVideoPacket& packet) {
  if (data == nullptr || len <= 0) return false;
  // Zero serves as a marker: if decode fails but the command is no longer 0, the header was read
  // and the datagram still counts.
  packet.setCommand(0);
  if (packet.set_packet(reinterpret_cast<const unsigned char*>(data), static_cast<uint32_t>(len)) !=
      0)
    return false;
  return packet.decode() == 0 || packet.command() != 0;
}

bool FrameCollector::Append(const char* data, int len) {
  if (data == nullptr || len <= 0) return true;
  try {
    m_bytes.append(data, static_cast<size_t>(len));
  } catch (...) {
    // An allocation failure becomes a return value, so it does not escape into the link event that
    // called.
    return false;
  }
  return true;
}

int FrameCollector::Next(CVideoPacket& packet) {
  if (m_bytes.empty()) return 0;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(m_bytes.data());
  const int check = CVideoPacket::checkPacket(bytes, static_cast<uint32_t>(m_bytes.size()));
  if (check == CVideoPacket::CHECK_INCOMPLETE) return 0;
  // A positive check is the length of the first frame: with 300 bytes held and a frame of 120, 180
  // remain for the next call. On -1 nothing is erased, so the collector stays stuck until Clear.
  if (check < 0 || packet.set_packet(bytes, static_cast<uint32_t>(check)) != 0 ||
      packet.decode() != 0)
    return -1;
  // Erased last, because bytes points into m_bytes.
  m_bytes.erase(0, static_cast<size_t>(check));
  return 1;
}

// Swapping with a temporary frees the memory, whereas clear() may keep the capacity.
void FrameCollector::Clear() { std::string().swap(m_bytes); }

void EncodePingProbe(uint32_t seq, unsigned char out[kPingProbeBytes]) {
  memset(out, 0, kPingProbeBytes);
  PutLE32(out, kPingMagic);
  PutLE32(out + 4, seq);
}

bool DecodePingReply(const char* data, int len, uint32_t& seq) {
  if (data == nullptr || len < 8) return false;
  // Unsigned bytes keep values of 0x80 and above from being sign-extended; 05 01 00 00 reads as
  // 261.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data) + 4;
  seq = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
        static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  return true;
}

}  // namespace uploadtest
