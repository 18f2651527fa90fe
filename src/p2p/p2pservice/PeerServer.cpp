#include "p2p/p2pservice/PeerServer.h"

#include "publiclib/Singleton.h"
#include "publiclib/videocomm/CVideoPacket.h"

namespace zmp2p {

PeerServer* PeerServer::GetInstance() { return publiclib::Singleton<PeerServer>::GetInstance(); }

int PeerServer::Start() { return 1; }

void PeerServer::Stop() {}

bool PeerServer::OfferDatagram(const char* data, int len) {
  // Peer packets open with 0xFE; a peer-server frame can never be one.
  if (data == nullptr || len <= 0 || static_cast<unsigned char>(data[0]) != PACKET_START_MARK)
    return false;
  ParseProtocol(data, len);
  return true;
}

int PeerServer::ParseProtocol(const char*, int) { return 1; }

void PeerServer::OnStunOK() {}

int PeerServer::OnPunchLoginOK() { return 0; }

}  // namespace zmp2p
