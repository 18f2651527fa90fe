/*
 * Builds and parses length-prefixed binary frames around a body of tagged fields. Both encoding
 * paths meet in writeFrame, which writes the body first and fills in the head afterwards; they
 * differ in where the frame ends up, the packet's own buffer or a caller's string. Parsing goes
 * through decodeFrame, over the stored copy or a frame the caller holds. A callback handles the
 * payload field, so a message can go straight into or out of the frame without passing through the
 * payload string.
 */
#include "publiclib/videocomm/CVideoPacket.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <utility>

namespace {

// Frame buffers come in a few fixed sizes below 512 KiB, exact sizes above.
uint32_t ladderSize(uint32_t n) {
  static const uint32_t ladder[] = {256, 512, 1024, 4096, 32768, 65536, 131072, 262144, 524288};
  // The comparison is strict, so an exact fit moves up a step: 255 gives 256, 256 gives 512, and
  // 524288 falls through to its own size.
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

// Resetting both members makes repeated calls harmless and leaves no stale frame behind when a
// later allocation or encoding fails.
void CVideoPacket::freeBuffer() {
  delete[] m_buf;
  m_buf = nullptr;
  m_bufLen = 0;
}

bool CVideoPacket::allocBuffer(uint32_t n) {
  freeBuffer();
  m_buf = new (std::nothrow) unsigned char[ladderSize(n)];
  return m_buf != nullptr;
}

uint64_t CVideoPacket::estimateFrame(uint64_t payloadLen) const {
  // Head and access info with their usual strings, then the lists; a short
  // guess only costs a regrowth of the writer.
  uint64_t n = MIN_PACKET_LEN + 160 + payloadLen + 5;
  for (const videocomm::HLoginToken& t : loginTokens)
    n += 40 + t.account.size() + t.key.size() + t.extra.size();
  for (const videocomm::HAccCmdBody& b : cmdBodies) n += 16 + b.bodyData.size();
  n += accessInfo.s5.size() + accessInfo.s6.size() + accessInfo.s7.size() + accessInfo.s8.size() +
       accessInfo.s10.size() + accessInfo.s11.size() + accessInfo.s17.size();
  return n;
}

int CVideoPacket::encode() {
  return encodeFrame([](loam::MoxOutputStream<loam::BufferWriter>& os,
                        const void* ctx) { os.write(*static_cast<const std::string*>(ctx), 3); },
                     &payload, payload.size());
}

int CVideoPacket::writeFrame(loam::BufferWriter& w, PayloadWriter writePayload, const void* ctx) {
  try {
    loam::MoxOutputStream<loam::BufferWriter> os;
    os.buffer() = std::move(w);
    // The frame is written in place: 16 head bytes, the body, the end mark.
    os.buffer().extend(16);
    os.write(static_cast<const HAccessHead&>(*this), 0);
    os.write(accessInfo, 1);
    os.write(loginTokens, 2);
    {
      // The payload writer gets a stream moved out and back, so that this
      // one stays out of calls.
      loam::MoxOutputStream<loam::BufferWriter> payloadStream(std::move(os));
      writePayload(payloadStream, ctx);
      os = std::move(payloadStream);
    }
    os.write(cmdBodies, 4);
    w = std::move(os.buffer());
  } catch (const std::bad_alloc&) {
    return -1;
  } catch (...) {
    return -2;
  }

  // The whole writer length less the head counts as body, which is why the writer must start
  // empty. The end mark is not in it yet.
  const uint64_t bodyLen = w.length() - 16;
  // The limit is 2097152 - 17 = 2097135 body bytes. A refused frame still records its lengths,
  // capped at UINT32_MAX.
  if (bodyLen > MAX_PACKET_LEN - MIN_PACKET_LEN) {
    m_bodyLen = static_cast<uint32_t>(bodyLen > UINT32_MAX ? UINT32_MAX : bodyLen);
    m_totalLen = static_cast<uint32_t>(
        bodyLen + MIN_PACKET_LEN > UINT32_MAX ? UINT32_MAX : bodyLen + MIN_PACKET_LEN);
    return -1;
  }
  try {
    w.writeByte(m_endMark);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  m_bodyLen = static_cast<uint32_t>(bodyLen);
  m_totalLen = m_bodyLen + MIN_PACKET_LEN;

  // The pointer is taken only after the last write, since growth can move the bytes. The head
  // waits until here because it needs the final length: 300 is stored as 00 00 01 2C.
  unsigned char* p = w.data();
  p[0] = m_startMark;
  p[1] = static_cast<unsigned char>(m_totalLen >> 24);
  p[2] = static_cast<unsigned char>(m_totalLen >> 16);
  p[3] = static_cast<unsigned char>(m_totalLen >> 8);
  p[4] = static_cast<unsigned char>(m_totalLen);
  p[5] = frameVersion;
  memcpy(p + 6, frameReserved, sizeof(frameReserved));
  return 0;
}

int CVideoPacket::encodeFrame(PayloadWriter writePayload, const void* ctx, uint64_t payloadHint) {
  freeBuffer();
  loam::BufferWriter w;
  try {
    // The cap comes before the narrowing cast, so a huge hint cannot wrap to a small capacity.
    // With empty lists and strings, a hint of 256 estimates 17 + 160 + 256 + 5 = 438 and reserves
    // 512.
    w.reserve(ladderSize(
        static_cast<uint32_t>(std::min<uint64_t>(estimateFrame(payloadHint), MAX_PACKET_LEN))));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  const int rc = writeFrame(w, writePayload, ctx);
  if (rc != 0) return rc;
  m_buf = w.release();
  m_bufLen = m_totalLen;
  return 0;
}

int CVideoPacket::encodeFrameTo(std::string& out, PayloadWriter writePayload, const void* ctx) {
  freeBuffer();
  // Kept by the thread between frames, so that a frame costs no allocation
  // of its own; a scratch grown past kScratchKeep goes back after use.
  static constexpr uint64_t kScratchKeep = 65536;
  thread_local loam::BufferWriter scratch;
  // Bytes left from the previous frame would be counted into this one's body length.
  scratch.clear();
  try {
    scratch.reserve(4096);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  int rc = writeFrame(scratch, writePayload, ctx);
  if (rc == 0) {
    try {
      // The caller's string is touched only once the frame is complete, so an encoding failure
      // cannot leave half a frame in it.
      out.assign(reinterpret_cast<const char*>(scratch.data()), m_totalLen);
    } catch (...) {
      rc = -1;
    }
  }
  if (scratch.capacity() > kScratchKeep) scratch = loam::BufferWriter();
  return rc;
}

void CVideoPacket::beginPayload(loam::MoxOutputStream<loam::BufferWriter>& os) {
  // Room for the long string form (head and 4 length bytes); endPayload
  // narrows it to the short form when the message is short.
  uint8_t* p = os.buffer().extend(5);
  p[0] = static_cast<uint8_t>((3 << 4) | loam::MOX_TYPE_STRING_LONG);
}

void CVideoPacket::endPayload(loam::MoxOutputStream<loam::BufferWriter>& os, uint64_t start,
                              uint64_t maxPayload) {
  loam::BufferWriter& w = os.buffer();
  // start is the length before beginPayload, so this leaves the message alone: with start 200 and
  // a length of 215 the message has 10 bytes.
  const uint64_t len = w.length() - start - 5;
  uint8_t* p = w.data() + start;
  if (len > maxPayload) {
    // Too long for its protocol: the frame goes with an empty payload.
    p[0] = static_cast<uint8_t>((3 << 4) | loam::MOX_TYPE_STRING_SHORT);
    p[1] = 0;
    w.truncate(start + 2);
  } else if (len <= 255) {
    p[0] = static_cast<uint8_t>((3 << 4) | loam::MOX_TYPE_STRING_SHORT);
    p[1] = static_cast<uint8_t>(len);
    // Source and target overlap, hence memmove. The message moves down three bytes because the
    // short form has one length byte instead of four; 100 message bytes then take 102 in all.
    memmove(p + 2, p + 5, len);
    w.truncate(w.length() - 3);
  } else if (len <= loam::MOX_MAX_STRING_LEN) {
    // The type byte from beginPayload already says long form, so only the big-endian length is
    // missing.
    p[1] = static_cast<uint8_t>(len >> 24);
    p[2] = static_cast<uint8_t>(len >> 16);
    p[3] = static_cast<uint8_t>(len >> 8);
    p[4] = static_cast<uint8_t>(len);
  } else {
    // Thrown inside writeFrame's try block, so callers see it as -2.
    throw loam::MoxDecodeInvalidValue(loam::moxFormat(128, "invalid string size, tag: %d, size: %u",
                                                      3, static_cast<unsigned>(len)));
  }
}

int CVideoPacket::set_packet(const unsigned char* data, uint32_t len) {
  // Null is accepted with length 0, which stores a non-null buffer of length 0. Otherwise data
  // must not point into this packet's own buffer, which is freed before the copy.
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
  return decodeFrame(
      m_buf, m_bufLen,
      [](loam::MoxInputStream<loam::BufferReader>& is, void* ctx) {
        is.read(*static_cast<std::string*>(ctx), 3, false);
      },
      &payload);
}

int CVideoPacket::decodeFrame(const unsigned char* frame, uint32_t n, PayloadReader readPayload,
                              void* ctx) {
  // One unsigned comparison checks both ends: a length of 16 wraps to 4294967295 and is refused
  // along with the oversized ones.
  if (frame == nullptr || n - MIN_PACKET_LEN > MAX_PACKET_LEN - MIN_PACKET_LEN) return -1;

  m_startMark = frame[0];
  m_totalLen = readBE32(frame + 1);
  if (m_totalLen != n) return -4;
  frameVersion = frame[5];
  memcpy(frameReserved, frame + 6, sizeof(frameReserved));

  try {
    // The stream covers the body alone, without the 16 head bytes and the end mark.
    loam::MoxInputStream<loam::BufferReader> is(frame + 16, n - MIN_PACKET_LEN);
    payload.clear();
    is.read(static_cast<HAccessHead&>(*this), 0, true);
    is.read(accessInfo, 1, true);
    is.read(loginTokens, 2, false);
    // The payload reader works on a copy whose position and budget are taken
    // back, so that this stream stays out of calls.
    loam::MoxInputStream<loam::BufferReader> rest(is);
    readPayload(rest, ctx);
    is = rest;
    is.read(cmdBodies, 4, false);
    m_endMark = frame[n - 1];
  } catch (...) {
    return -2;
  }
  // The marks are judged last, so a frame with a bad mark and an undecodable body yields -2. By
  // then the members already hold the decoded values, even when the result is -3.
  return is_valid_packet() ? 0 : -3;
}

bool CVideoPacket::is_valid_packet() const {
  return m_startMark == PACKET_START_MARK && m_endMark == PACKET_END_MARK && m_totalLen > 16;
}

int CVideoPacket::checkPacket(const unsigned char* data, uint32_t len) {
  if (data == nullptr || len < 5) return CHECK_INCOMPLETE;
  if (data[0] != PACKET_START_MARK) return CHECK_BAD_FRAME;
  uint32_t total = readBE32(data + 1);
  // The length is judged before waiting for the rest, so an impossible value is refused at once
  // instead of stalling the receiver. Bytes after the frame are ignored: 40 collected bytes with a
  // length field of 30 return 30.
  if (total < MIN_PACKET_LEN || total > MAX_PACKET_LEN) return CHECK_BAD_FRAME;
  if (len < total) return CHECK_INCOMPLETE;
  if (data[total - 1] != PACKET_END_MARK) return CHECK_BAD_FRAME;
  return static_cast<int>(total);
}
