/*
 * Binds one datagram socket in the constructor, uses it for both sending and receiving, and closes
 * it in the destructor. Addresses and ports stay in host order up to the socket calls, where they
 * are converted. After a failed bind m_fd is negative and Port() stays 0.
 */
#include "support/UdpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/LoopbackSocket.h"

namespace testsupport {

UdpPeer::UdpPeer(unsigned short port, unsigned ip) {
  unsigned short bound = 0;
  m_fd = BindTestSocket(SOCK_DGRAM, ip, port, &bound);
  if (m_fd >= 0) m_port = bound;
}

UdpPeer::~UdpPeer() {
  if (m_fd >= 0) close(m_fd);
}

bool UdpPeer::SetRecvBuffer(int bytes) {
  if (m_fd < 0) return false;
  // Forcing needs CAP_NET_ADMIN; without it the plain option is tried, which the system limit
  // caps.
  return setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) == 0 ||
         setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0;
}

bool UdpPeer::SendTo(unsigned short port, const std::string& data) {
  return SendTo(INADDR_LOOPBACK, port, data);
}

bool UdpPeer::SendTo(unsigned ip, unsigned short port, const std::string& data) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(ip);
  addr.sin_port = htons(port);
  return sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                sizeof(addr)) == static_cast<ssize_t>(data.size());
}

bool UdpPeer::Recv(std::string* data, int ms, unsigned short* fromPort, unsigned* fromIp) {
  struct pollfd p = {m_fd, POLLIN, 0};
  // A timeout gives 0 and an error -1, so both return false. poll ignores a negative descriptor,
  // so without a socket this waits out ms.
  if (poll(&p, 1, ms) != 1) return false;
  char buf[65536];
  struct sockaddr_in from;
  socklen_t len = sizeof(from);
  const ssize_t n = recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return false;
  // An empty datagram has n == 0 and still counts as received.
  data->assign(buf, static_cast<size_t>(n));
  if (fromPort != nullptr) *fromPort = ntohs(from.sin_port);
  if (fromIp != nullptr) *fromIp = ntohl(from.sin_addr.s_addr);
  return true;
}

}  // namespace testsupport
