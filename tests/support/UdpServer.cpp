/*
 * Runs receive, handler and reply in turn on one thread, started only if the socket was bound.
 */
#include "support/UdpServer.h"

#include <utility>

namespace testsupport {

UdpServer::UdpServer(unsigned ip, unsigned short port, Handler handler)
    : m_peer(port, ip), m_handler(std::move(handler)) {
  if (m_peer.Ok()) m_thread = std::thread([this] { Run(); });
}

UdpServer::~UdpServer() {
  m_stop = true;
  // Run uses m_peer and m_handler, so it must end before they are destroyed.
  if (m_thread.joinable()) m_thread.join();
}

void UdpServer::Run() {
  while (!m_stop.load()) {
    std::string d;
    unsigned short fromPort = 0;
    unsigned fromIp = 0;
    // The 100 ms limit lets an idle loop notice m_stop.
    if (!m_peer.Recv(&d, 100, &fromPort, &fromIp)) continue;
    const std::string reply = m_handler(d, fromIp, fromPort);
    if (!reply.empty()) m_peer.SendTo(fromIp, fromPort, reply);
  }
}

}  // namespace testsupport
