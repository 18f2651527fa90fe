/*
 * Turns request records into CVideoPacket datagrams and received datagrams back into reply
 * records. The EncodeRequest overloads share one template that fills the header, adds the optional
 * login token and encodes the body. Receiving takes two steps: DecodeFrame yields a command and a
 * payload, then the caller picks the DecodeReply overload that fits the command, as nothing here
 * ties the two together.
 */
#include "p2p/p2pservice/PeerServerProtocol.h"

#include "publiclib/mox/BufferWriter.h"
#include "publiclib/mox/MoxReadMessage.h"

namespace p2p_server {

namespace {

template <class Body>
bool Encode(const RequestHead& head, const Body& body, std::string& out) {
  out.clear();
  CVideoPacket packet;
  packet.setCommand(head.cmd);
  packet.uin = head.uin;
  packet.headKind = head.headKind;
  packet.platform = head.platform;
  packet.seq = head.seq;
  // The catch turns an exception from the token or the encoder into false and empties out,
  // dropping a partly built frame.
  try {
    if (head.withToken) {
      packet.loginTokens.emplace_back();
      videocomm::HLoginToken& token = packet.loginTokens.back();
      token.keyType = 1;
      token.key = head.userKey;
      token.uin = head.uin;
    }
    if (packet.encodeMessageTo(out, body, kMaxBodyBytes) != 0) return false;
  } catch (...) {
    out.clear();
    return false;
  }
  return true;
}

template <class Reply>
bool Decode(const std::string& payload, Reply& reply) {
  return loam::MoxReadMessage(payload.data(), payload.size(), reply);
}

}  // namespace

bool EncodeRequest(const RequestHead& head, const LoginRequest& body, std::string& out) {
  return Encode(head, body, out);
}
bool EncodeRequest(const RequestHead& head, const LogoutRequest& body, std::string& out) {
  return Encode(head, body, out);
}
bool EncodeRequest(const RequestHead& head, const HeartbeatRequest& body, std::string& out) {
  return Encode(head, body, out);
}
bool EncodeRequest(const RequestHead& head, const ReportResourceRequest& body, std::string& out) {
  return Encode(head, body, out);
}
bool EncodeRequest(const RequestHead& head, const SeedQueryRequest& body, std::string& out) {
  return Encode(head, body, out);
}

bool DecodeFrame(const char* data, int len, uint16_t& cmd, std::string& payload) {
  // The cast keeps the comparison signed, so a len of -1 is refused here instead of becoming
  // 4294967295 in the conversion below.
  if (data == nullptr || len < static_cast<int>(CVideoPacket::MIN_PACKET_LEN)) return false;
  CVideoPacket packet;
  if (packet.set_packet(reinterpret_cast<const unsigned char*>(data), static_cast<uint32_t>(len)) !=
          0 ||
      packet.decode() != 0)
    return false;
  // Written only after both steps succeed: on false the caller's cmd and payload are unchanged.
  cmd = packet.command();
  payload.swap(packet.payload);
  return true;
}

bool DecodeReply(const std::string& payload, LoginReply& reply) { return Decode(payload, reply); }
bool DecodeReply(const std::string& payload, HeartbeatReply& reply) {
  return Decode(payload, reply);
}
bool DecodeReply(const std::string& payload, ResultReply& reply) { return Decode(payload, reply); }
bool DecodeReply(const std::string& payload, SeedQueryReply& reply) {
  return Decode(payload, reply);
}

}  // namespace p2p_server
