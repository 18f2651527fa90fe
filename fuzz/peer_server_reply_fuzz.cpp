// The readers of the peer server's replies. The first byte picks the sender
// (0 login, 1 heartbeat, 2 report, 3 query service); the rest is one
// datagram offered to the client as the dispatcher would, and its payload is
// also read as each reply record.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "p2p/p2pservice/PeerServer.h"
#include "p2p/p2pservice/PeerServerProtocol.h"
#include "p2p/p2pservice/base/P2PConfig.h"

namespace {

const uint16_t kPorts[4] = {55850, 30013, 30011, 18888};

zmp2p::PeerServer* Client() {
  static zmp2p::PeerServer* ps = [] {
    P2PConfig::PeerServerLoginHost = "127.0.0.1";
    P2PConfig::PeerServerHeartBeatHost = "127.0.0.1";
    P2PConfig::PeerServerReportSourceHost = "127.0.0.1";
    P2PConfig::PeerServerQuerySeedHost = "127.0.0.1";
    zmp2p::PeerServer* p = zmp2p::PeerServer::GetInstance();
    if (p != nullptr) p->Login();  // no socket: nothing leaves
    return p;
  }();
  return ps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  zmp2p::PeerServer* ps = Client();
  if (ps == nullptr) return 0;
  const char* bytes = reinterpret_cast<const char*>(data) + 1;
  const int len = static_cast<int>(size - 1);
  uint16_t cmd = 0;
  std::string payload;
  if (p2p_server::DecodeFrame(bytes, len, cmd, payload)) {
    p2p_server::LoginReply login;
    p2p_server::HeartbeatReply hb;
    p2p_server::ResultReply result;
    p2p_server::SeedQueryReply seeds;
    p2p_server::DecodeReply(payload, login);
    p2p_server::DecodeReply(payload, hb);
    p2p_server::DecodeReply(payload, result);
    p2p_server::DecodeReply(payload, seeds);
  }
  // A redirect may have named other login servers: back to the configured ones.
  if (ps->GetState() != zmp2p::PeerServer::kLoggedIn) ps->Login();
  const bool consumed = ps->OfferDatagram("127.0.0.1", kPorts[data[0] % 4], bytes, len);
  if (consumed != (len > 0 && static_cast<uint8_t>(bytes[0]) == 0x26)) __builtin_trap();
  return 0;
}
