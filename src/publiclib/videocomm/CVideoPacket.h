// Access-packet frame of the binary server protocols (prepush, profile,
// peer-server, upload test): start mark 0x26, big-endian total length, version
// byte, 10 reserved bytes, a Mox body, end mark 0x28; 17 to 0x200000 bytes.
// The body holds the access header (tag 0), the access info (tag 1), login
// tokens (tag 2), the protocol's own Mox message as a byte string (tag 3) and
// command bodies (tag 4).
//
// A CVideoPacket is a plain value owned by the thread that made it; it takes
// no lock. No exception leaves encode or decode: results are codes (see each
// operation). Command numbers are above 32767: `cmd` holds them as a negative
// int16_t, so compare through command() / the uint16_t constants below.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "publiclib/mox/MoxInputStream.h"
#include "publiclib/mox/MoxOutputStream.h"

// Commands carried in HAccessHead::cmd (unsigned 16-bit values).
constexpr uint16_t PREPUSH_QUERY_CMD = 59771;
constexpr uint16_t PREPUSH_FILEID_REPORT_CMD = 59773;
constexpr uint16_t PS_LOGIN_CMD = 59812;
constexpr uint16_t PS_LOGOUT_CMD = 59813;
constexpr uint16_t PS_HEARTBEAT_CMD = 59814;
constexpr uint16_t PS_REPORT_RESOURCE_CMD = 59815;
constexpr uint16_t PS_QUERY_SEED_CMD = 59816;
constexpr uint16_t UPLOAD_TEST_LOGIN_CMD = 60190;
constexpr uint16_t UPLOAD_TEST_DATA_CMD = 60191;
constexpr uint16_t PROFILE_CONFIG_CMD = 60239;

constexpr uint8_t PACKET_START_MARK = 0x26;
constexpr uint8_t PACKET_END_MARK = 0x28;

namespace videocomm {

// Nested record at tag 16 of HAccessInfo; its strings at tags 0 and 1 are
// required on decode.
struct HAccessInfoRecord16 : loam::MoxStructBase {
  std::string s0, s1;
  int32_t i2 = 0, i3 = 0, i4 = 0;
  std::string s5;
  int32_t i6 = 0, i7 = 0, i8 = 0;
  std::string s9;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(s0, 0, true);
    is.read(s1, 1, true);
    is.read(i2, 2, false);
    is.read(i3, 3, false);
    is.read(i4, 4, false);
    is.read(s5, 5, false);
    is.read(i6, 6, false);
    is.read(i7, 7, false);
    is.read(i8, 8, false);
    is.read(s9, 9, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(s0, 0);
    os.write(s1, 1);
    os.write(i2, 2);
    os.write(i3, 3);
    os.write(i4, 4);
    os.write(s5, 5);
    os.write(i6, 6);
    os.write(i7, 7);
    os.write(i8, 8);
    os.write(s9, 9);
  }
};

// Nested record at tag 18 of HAccessInfo; all fields optional.
struct HAccessInfoRecord18 : loam::MoxStructBase {
  std::string s0, s1;
  int32_t i2 = 0;
  std::string s3;
  int32_t i4 = 0;
  std::string s5, s6, s7, s8;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(s0, 0, false);
    is.read(s1, 1, false);
    is.read(i2, 2, false);
    is.read(s3, 3, false);
    is.read(i4, 4, false);
    is.read(s5, 5, false);
    is.read(s6, 6, false);
    is.read(s7, 7, false);
    is.read(s8, 8, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(s0, 0);
    os.write(s1, 1);
    os.write(i2, 2);
    os.write(s3, 3);
    os.write(i4, 4);
    os.write(s5, 5);
    os.write(s6, 6);
    os.write(s7, 7);
    os.write(s8, 8);
  }
};

// Access info at tag 1: no sender fills it and no receiver reads it, but every
// body carries it and decode requires it. All fields optional on decode.
struct HAccessInfo : loam::MoxStructBase {
  int32_t i0 = 0, i1 = 0;
  int64_t l2 = 0;
  int16_t h3 = 0;
  int32_t i4 = 0;
  std::string s5, s6, s7, s8;
  int32_t i9 = 0;
  std::string s10, s11;
  int64_t l12 = 0;
  int32_t i13 = 0;
  int64_t l14 = 0, l15 = 0;
  HAccessInfoRecord16 r16;
  std::string s17;
  HAccessInfoRecord18 r18;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(i0, 0, false);
    is.read(i1, 1, false);
    is.read(l2, 2, false);
    is.read(h3, 3, false);
    is.read(i4, 4, false);
    is.read(s5, 5, false);
    is.read(s6, 6, false);
    is.read(s7, 7, false);
    is.read(s8, 8, false);
    is.read(i9, 9, false);
    is.read(s10, 10, false);
    is.read(s11, 11, false);
    is.read(l12, 12, false);
    is.read(i13, 13, false);
    is.read(l14, 14, false);
    is.read(l15, 15, false);
    is.read(r16, 16, false);
    is.read(s17, 17, false);
    is.read(r18, 18, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(i0, 0);
    os.write(i1, 1);
    os.write(l2, 2);
    os.write(h3, 3);
    os.write(i4, 4);
    os.write(s5, 5);
    os.write(s6, 6);
    os.write(s7, 7);
    os.write(s8, 8);
    os.write(i9, 9);
    os.write(s10, 10);
    os.write(s11, 11);
    os.write(l12, 12);
    os.write(i13, 13);
    os.write(l14, 14);
    os.write(l15, 15);
    os.write(r16, 16);
    os.write(s17, 17);
    os.write(r18, 18);
  }
};

// Element of the login-token list (tag 2); filled by the peer-server login.
struct HLoginToken : loam::MoxStructBase {
  std::string account;
  int8_t keyType = 0;
  std::string key;
  int64_t uin = 0;
  std::string extra;
  uint32_t extraId = 0;
  bool enabled = true;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(account, 1, true);
    is.read(keyType, 2, true);
    is.read(key, 3, true);
    is.read(uin, 4, false);
    is.read(extra, 5, false);
    is.read(extraId, 6, false);
    is.read(enabled, 7, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(account, 1);
    os.write(keyType, 2);
    os.write(key, 3);
    os.write(uin, 4);
    os.write(extra, 5);
    os.write(extraId, 6);
    os.write(enabled, 7);
  }
};

// Element of the command-body list (tag 4); no sender fills it.
struct HAccCmdBody : loam::MoxStructBase {
  int16_t bodyCmd = 0;
  int32_t bodyCode = 0;
  std::string bodyData;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(bodyCmd, 1, false);
    is.read(bodyCode, 2, false);
    is.read(bodyData, 3, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(bodyCmd, 1);
    os.write(bodyCode, 2);
    os.write(bodyData, 3);
  }
};

}  // namespace videocomm

// Access header at tag 0 of the body; its fields are members of CVideoPacket.
// Tags 0..6 are required on decode, 7 and 8 optional.
struct HAccessHead : loam::MoxStructBase {
  int64_t uin = 0;
  int16_t cmd = 0;  // the unsigned command number as a signed 16-bit value
  int8_t headFlag = 0;
  int8_t headKind = 0;
  int32_t headValue = 0;
  int32_t platform = 0;
  int64_t seq = 0;
  int32_t headExt1 = 0;
  int32_t headExt2 = 0;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(uin, 0, true);
    is.read(cmd, 1, true);
    is.read(headFlag, 2, true);
    is.read(headKind, 3, true);
    is.read(headValue, 4, true);
    is.read(platform, 5, true);
    is.read(seq, 6, true);
    is.read(headExt1, 7, false);
    is.read(headExt2, 8, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(uin, 0);
    os.write(cmd, 1);
    os.write(headFlag, 2);
    os.write(headKind, 3);
    os.write(headValue, 4);
    os.write(platform, 5);
    os.write(seq, 6);
    os.write(headExt1, 7);
    os.write(headExt2, 8);
  }
};

// The header fields are inherited, so they read as packet.cmd, packet.uin ...
class CVideoPacket : public HAccessHead {
 public:
  static constexpr uint16_t MIN_PACKET_LEN = 17;
  static constexpr uint32_t MAX_PACKET_LEN = 0x200000;

  // checkPacket results besides a frame length.
  static constexpr int CHECK_INCOMPLETE = 0;
  static constexpr int CHECK_BAD_FRAME = -1;

  CVideoPacket();
  virtual ~CVideoPacket();
  CVideoPacket(const CVideoPacket&) = delete;
  CVideoPacket& operator=(const CVideoPacket&) = delete;

  // Parses the frame given to set_packet. 0 success; -1 length outside
  // 17..0x200000; -4 length field differs from the frame length; -2 the body
  // does not decode (any exception, allocation failures included); -3 bad
  // start or end mark.
  virtual int decode();
  // As decode, with the payload read straight from the frame as `message`
  // (reset to its defaults first; read from empty bytes when the frame has
  // no payload); a message that does not decode is -2 too. The payload
  // member is left empty. Its allocations count against the frame's limit.
  template <class M>
  int decodeMessage(M& message) {
    return decodeMessage(m_buf, m_bufLen, message);
  }
  // The same over a frame the caller holds (data, len), without copying it;
  // buffer() is left as it was.
  template <class M>
  int decodeMessage(const unsigned char* data, uint32_t len, M& message) {
    return decodeFrame(
        data, len,
        [](loam::MoxInputStream<loam::BufferReader>& is, void* ctx) {
          const uint8_t* data = nullptr;
          uint64_t len = 0;
          is.readStringView(3, false, data, len);
          loam::MoxInputStream<loam::BufferReader> sub(data, len);
          sub.setDecodeBudget(is.decodeLimit(), is.decodedBytes());
          M& m = *static_cast<M*>(ctx);
          m = M();
          m.readFrom(sub);
          is.setDecodeBudget(is.decodeLimit(), sub.decodedBytes());
        },
        &message);
  }
  // Builds the frame into the packet's buffer. 0 success; -1 frame over
  // 0x200000 bytes or allocation failure (no buffer is left); -2 encoding
  // failure (a string over 0x6400000 bytes).
  virtual int encode();
  // As encode, with `message` (a record type or a whole message with
  // writeTo) as the payload, encoded straight into the frame: the same bytes
  // as encode() after setting payload to the message's encoding, or to the
  // empty string when that encoding is longer than maxPayload bytes. The
  // payload member is left alone. sizeHint: the payload's usual length.
  template <class M>
  int encodeMessage(const M& message, uint64_t sizeHint = 256, uint64_t maxPayload = UINT64_MAX) {
    Source<M> source{&message, maxPayload};
    return encodeFrame(&Source<M>::write, &source, sizeHint);
  }
  // As encodeMessage, with the frame written into out (replacing what it
  // held) instead of the packet's buffer, which is left empty. The frame is
  // built in a scratch buffer that the calling thread keeps, so the only
  // allocation of a frame is out's own (none when out has room). On failure
  // out is left as it was.
  template <class M>
  int encodeMessageTo(std::string& out, const M& message, uint64_t maxPayload = UINT64_MAX) {
    Source<M> source{&message, maxPayload};
    return encodeFrameTo(out, &Source<M>::write, &source);
  }
  // Copies a received frame. 0 success; -1 more than 0x200000 bytes, a null
  // pointer, or allocation failure (no buffer is left).
  virtual int set_packet(const unsigned char* data, uint32_t len);
  // Start mark 0x26, end mark 0x28 and total length above 16.
  virtual bool is_valid_packet() const;

  // Frame check for stream receivers over the bytes collected so far. Returns
  // the frame's length (17..0x200000) when a whole valid frame starts at
  // data; CHECK_INCOMPLETE when more bytes are needed; CHECK_BAD_FRAME when the
  // bytes cannot start a valid frame (bad start mark, length field below 17 or
  // above 0x200000, bad end mark). Never reads outside data[0, len).
  static int checkPacket(const unsigned char* data, uint32_t len);

  uint16_t command() const { return static_cast<uint16_t>(cmd); }
  void setCommand(uint16_t c) { cmd = static_cast<int16_t>(c); }

  // The frame after encode or set_packet (null and 0 when there is none).
  const unsigned char* buffer() const { return m_buf; }
  uint32_t bufferLength() const { return m_bufLen; }

  uint32_t bodyLength() const { return m_bodyLen; }
  uint8_t startMark() const { return m_startMark; }
  uint32_t totalLength() const { return m_totalLen; }
  uint8_t endMark() const { return m_endMark; }

  uint8_t frameVersion = 1;
  uint8_t frameReserved[10] = {};  // 8 and 2 raw bytes, copied as received
  videocomm::HAccessInfo accessInfo;
  std::vector<videocomm::HLoginToken> loginTokens;
  std::string payload;  // the protocol's own Mox message
  std::vector<videocomm::HAccCmdBody> cmdBodies;

 private:
  typedef void (*PayloadWriter)(loam::MoxOutputStream<loam::BufferWriter>& os, const void* ctx);
  typedef void (*PayloadReader)(loam::MoxInputStream<loam::BufferReader>& is, void* ctx);
  // A message as the payload (tag 3), with its length bound.
  template <class M>
  struct Source {
    const M* message;
    uint64_t maxPayload;
    static void write(loam::MoxOutputStream<loam::BufferWriter>& os, const void* ctx) {
      const Source& src = *static_cast<const Source*>(ctx);
      // Written through a local stream that no call sees, so that its
      // length stays in a register across the byte stores.
      const uint64_t start = os.buffer().length();
      beginPayload(os);
      loam::MoxOutputStream<loam::BufferWriter> out(std::move(os));
      src.message->writeTo(out);
      os = std::move(out);
      endPayload(os, start, src.maxPayload);
    }
  };
  // Decodes the frame with the payload field (tag 3) read by readPayload.
  int decodeFrame(const unsigned char* frame, uint32_t n, PayloadReader readPayload, void* ctx);
  // Writes the frame into w (appending to what it holds, which must be
  // nothing) with the payload field (tag 3) written by writePayload; sets the
  // lengths. 0, or the codes of encode.
  int writeFrame(loam::BufferWriter& w, PayloadWriter writePayload, const void* ctx);
  // The frame into the packet's buffer, or into out.
  int encodeFrame(PayloadWriter writePayload, const void* ctx, uint64_t payloadHint);
  int encodeFrameTo(std::string& out, PayloadWriter writePayload, const void* ctx);
  // Capacity that usually holds the whole frame.
  uint64_t estimateFrame(uint64_t payloadLen) const;
  // The payload's string head, written around a message encoded in place.
  static void beginPayload(loam::MoxOutputStream<loam::BufferWriter>& os);
  static void endPayload(loam::MoxOutputStream<loam::BufferWriter>& os, uint64_t start,
                         uint64_t maxPayload);
  // Replaces the frame buffer by one for n bytes; false on allocation failure.
  bool allocBuffer(uint32_t n);
  void freeBuffer();

  uint32_t m_bodyLen = 0;
  uint8_t m_startMark = PACKET_START_MARK;
  uint32_t m_totalLen = MIN_PACKET_LEN;
  uint8_t m_endMark = PACKET_END_MARK;
  uint32_t m_bufLen = 0;
  unsigned char* m_buf = nullptr;
};
