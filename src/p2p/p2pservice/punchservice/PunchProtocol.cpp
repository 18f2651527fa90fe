/*
 * Translates punch messages between plain records and Mox datagrams. Each encoder writes the head
 * at tag 1 and its body fields from tag 2 upward, then copies out the bytes. Decode reads the head
 * first and lets its command choose which body to fill, so the tags and their order must agree on
 * both sides.
 */
#include "p2p/p2pservice/punchservice/PunchProtocol.h"

#include "publiclib/mox/BufferReader.h"
#include "publiclib/mox/BufferWriter.h"
#include "publiclib/mox/MoxInputStream.h"
#include "publiclib/mox/MoxOutputStream.h"

namespace punchservice {
namespace PunchProtocol {

namespace {

typedef loam::MoxOutputStream<loam::BufferWriter> Out;
typedef loam::MoxInputStream<loam::BufferReader> In;

// The head as a Mox record.
struct HeadRecord : loam::MoxStructBase {
  int32_t version = 1;
  int32_t cmd = 0;
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(version, 1, true);
    is.read(cmd, 2, true);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(version, 1);
    os.write(cmd, 2);
  }
};

// Only the command is taken from the caller's record; the version sent is always the default 1,
// whatever the record's head holds.
void WriteHead(Out& os, int32_t cmd) {
  HeadRecord h;
  h.cmd = cmd;
  os.write(h, 1);
}

// The bytes are copied because the writer's buffer belongs to the stream, which is gone when the
// encoder returns.
std::vector<uint8_t> Bytes(Out& os) {
  const loam::BufferWriter& w = os.buffer();
  return std::vector<uint8_t>(w.data(), w.data() + w.length());
}

}  // namespace

// Login and logout share this layout, so the caller must set the command to 3 for a logout; the
// record's default is 0, a login.
std::vector<uint8_t> Encode(const LoginReq& m) {
  Out os;
  WriteHead(os, m.head.cmd);
  os.write(m.uin, 2);
  return Bytes(os);
}

std::vector<uint8_t> Encode(const HeartbeatReq& m) {
  Out os;
  WriteHead(os, m.head.cmd);
  os.write(m.uin, 2);
  os.write(m.punches, 3);
  os.write(m.goodAcks, 4);
  os.write(m.serverRelays, 5);
  return Bytes(os);
}

std::vector<uint8_t> Encode(const ServerAnswer& m) {
  Out os;
  WriteHead(os, m.head.cmd);
  os.write(m.errcode, 2);
  os.write(m.ip, 3);
  os.write(m.port, 4);
  return Bytes(os);
}

std::vector<uint8_t> Encode(const RelayDataReq& m) {
  Out os;
  WriteHead(os, m.head.cmd);
  os.write(m.serial, 2);
  os.write(m.ip, 3);
  os.write(m.port, 4);
  os.write(m.uin, 5);
  os.write(m.ip2, 6);
  os.write(m.port2, 7);
  return Bytes(os);
}

std::vector<uint8_t> Encode(const RelayAck& m) {
  Out os;
  WriteHead(os, m.head.cmd);
  os.write(m.serial, 2);
  os.write(m.result, 3);
  return Bytes(os);
}

DecodeResult Decode(const void* data, size_t len, Received& out) {
  // Clearing first keeps fields of an earlier datagram out of a reused record. After a bad head
  // the record stays at its defaults, so its command 0 must not be taken for a login.
  out = Received();
  In is(data, len);
  try {
    HeadRecord h;
    is.read(h, 1, true);
    out.head.version = h.version;
    out.head.cmd = h.cmd;
  } catch (const std::exception&) {
    return DECODE_BAD_HEAD;
  }
  try {
    switch (out.head.cmd) {
      case PUNCH_CMD_LOGIN_RSP:
      case PUNCH_CMD_REDIRECT:
      case PUNCH_CMD_HEARTBEAT_RSP:
        out.answer.head = out.head;
        is.read(out.answer.errcode, 2, true);
        is.read(out.answer.ip, 3, true);
        is.read(out.answer.port, 4, true);
        return DECODE_OK;
      case PUNCH_CMD_RELAY_DATA:
      case PUNCH_CMD_DIRECT_RELAY_DATA: {
        out.relay.head = out.head;
        is.read(out.relay.serial, 2, true);
        is.read(out.relay.ip, 3, true);
        is.read(out.relay.port, 4, true);
        // A uin such as 3000000000 does not fit a signed 32-bit field, so it is read as 64 bits
        // and then cut to the low 32.
        int64_t uin = 0;
        is.read(uin, 5, true);
        out.relay.uin = static_cast<uint32_t>(uin);
        is.read(out.relay.ip2, 6, true);
        is.read(out.relay.port2, 7, true);
        return DECODE_OK;
      }
      case PUNCH_CMD_RELAY_ACK:
      case PUNCH_CMD_DIRECT_RELAY_ACK:
        out.ack.head = out.head;
        is.read(out.ack.serial, 2, true);
        is.read(out.ack.result, 3, true);
        return DECODE_OK;
      default:
        // The head is kept here, so the caller can still see which command was passed over.
        return DECODE_IGNORED;
    }
  } catch (const std::exception&) {
    // The reads may have filled some fields before one failed, for example errcode before a
    // missing ip. Rebuilding the record from the head alone prevents a half-read body from being
    // used.
    Received keepHead;
    keepHead.head = out.head;
    out = keepHead;
    return DECODE_BAD_BODY;
  }
}

}  // namespace PunchProtocol
}  // namespace punchservice
