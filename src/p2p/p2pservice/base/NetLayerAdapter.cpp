#include "p2p/p2pservice/base/NetLayerAdapter.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "GlobalInfo.h"
#include "log/LogService.h"
#include "network/http/NetworkLayer.h"
#include "publiclib/network/IpText.h"

namespace {

// A destination a datagram may go to: a strict dotted quad that is neither
// the all-zero address, the limited broadcast nor a multicast group. The
// shared socket has broadcast enabled, so a bad text must never turn into
// 255.255.255.255.
bool UnicastDestination(const char* ip, struct in_addr& out) {
  if (ip == nullptr || inet_pton(AF_INET, ip, &out) != 1) return false;
  const uint32_t host = ntohl(out.s_addr);
  if (host == 0 || host == 0xFFFFFFFFu) return false;
  if ((host & 0xF0000000u) == 0xE0000000u) return false;  // 224.0.0.0/4
  return true;
}

}  // namespace

NetLayerAdapter::NetLayerAdapter() {}

int NetLayerAdapter::Init() {
  publiclib::InitNetworkLayer();
  // The owner goes in before the session is registered: the select thread
  // may dispatch to it as soon as Create releases the service lock.
  m_session.SetOwner(this, &NetLayerAdapter::OnUDPRecvData, &NetLayerAdapter::OnUDPError);
  if (!m_session.Create(0, 0)) return kSessionRegisterFailed;
  if (publiclib::UdpService* udp = publiclib::Singleton<publiclib::UdpService>::m_pInstance.load())
    m_localPort.store(udp->GetLocalPort());
  return 0;
}

int NetLayerAdapter::DeInit() {
  publiclib::UninitNetworkLayer();
  return 0;
}

int NetLayerAdapter::UDP_SendtoData(const char* ip, unsigned short port, const char* data,
                                    int len) {
  publiclib::UdpService* udp = publiclib::Singleton<publiclib::UdpService>::m_pInstance.load();
  const int fd = udp != nullptr ? udp->GetSocket() : -1;
  struct sockaddr_in to;
  memset(&to, 0, sizeof(to));
  if (fd <= 0 || port == 0 || data == nullptr || len <= 0 || !UnicastDestination(ip, to.sin_addr)) {
    GlobalInfo::P2PUDPNetErrorCode = -1;
    return kSendRefused;
  }
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  const ssize_t sent = sendto(fd, data, static_cast<size_t>(len), 0,
                              reinterpret_cast<const struct sockaddr*>(&to), sizeof(to));
  GlobalInfo::P2PUDPNetErrorCode = static_cast<int>(sent);
  if (sent != len) {
    LOG_AT(LOG_ERROR, "UDP SendData Error,hr= %d,errno:%d\n", static_cast<int>(sent), errno);
    return kSendFailed;
  }
  return kSendOK;
}

void NetLayerAdapter::OnUDPRecvData(int err, const char* data, int len, unsigned ip,
                                    unsigned short port) {
  if (err != 0 || data == nullptr || len <= 0) return;
  m_received.fetch_add(1);
  Dispatcher dispatch = m_dispatcher.load();
  if (dispatch == nullptr) return;
  dispatch(publiclib::IpText(ip).c_str(), port, data, len);
}

void NetLayerAdapter::OnUDPError(int) {}
