#include "app/prepush/PrepushProtocol.h"

#include <new>

#include "publiclib/mox/MoxDecodeException.h"
#include "publiclib/videocomm/CVideoPacket.h"

namespace prepush_protocol {

namespace {
// Bytes written into the payload as they stand.
struct RawBody {
  const std::string* bytes;
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.buffer().writeBuf(bytes->data(), bytes->size());
  }
};
}  // namespace

bool EncodeFrame(uint16_t cmd, uint8_t headKind, int64_t seq, const std::string& body,
                 std::string& out) {
  return EncodeMessageFrame(cmd, headKind, seq, RawBody{&body}, out);
}

bool FrameLooksWhole(const unsigned char* data, uint32_t len) {
  if (data == nullptr || len < 5) return false;
  return FrameLength(data) == len && data[0] == PACKET_START_MARK &&
         data[len - 1] == PACKET_END_MARK && len >= CVideoPacket::MIN_PACKET_LEN;
}

namespace {
// Decodes the packet and reads its payload as M; a body fault ends the
// reading silently. False when the packet does not decode or memory ran
// out.
template <class M>
bool DecodeAnswer(const unsigned char* data, uint32_t len, M& message) {
  message = M();
  if (!FrameLooksWhole(data, len)) return false;
  try {
    CVideoPacket packet;
    if (packet.set_packet(data, len) != 0 || packet.decode() != 0) return false;
    loam::MoxInputStream<loam::BufferReader> is(packet.payload.data(), packet.payload.size());
    try {
      message.readFrom(is);
    } catch (const loam::MoxDecodeInvalidValue&) {
      // A count or size past the decode memory bound, or memory that ran
      // out: the answer is refused.
      message = M();
      return false;
    } catch (const loam::MoxDecodeException&) {
      // A body cut short or of the wrong shape: the fields read so far
      // stand.
    }
    return true;
  } catch (...) {
    message = M();
    return false;
  }
}
}  // namespace

bool DecodeQueryAnswer(const unsigned char* data, uint32_t len, PrePush::PrePushResp& resp) {
  if (!DecodeAnswer(data, len, resp)) return false;
  if (resp.resources.size() > PrePush::kMaxAnswerResources) {
    resp = PrePush::PrePushResp();
    return false;
  }
  return true;
}

bool DecodeReportAnswer(const unsigned char* data, uint32_t len, HlsFileIdReportRsp& rsp) {
  return DecodeAnswer(data, len, rsp);
}

}  // namespace prepush_protocol
