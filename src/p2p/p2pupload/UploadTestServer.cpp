/*
 * Finds the upload-test server's address and sends single datagrams to it. Addresses stay in host
 * byte order between the two functions and are converted only at the socket calls, with 0 standing
 * for no address.
 */
#include "p2p/p2pupload/UploadTestServer.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "p2p/p2pservice/base/P2PConfig.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/Dns.h"
#include "publiclib/network/UdpService.h"

std::atomic<unsigned short> UploadTestServer::TcpPort{11863};
std::atomic<unsigned short> UploadTestServer::PingPort{15575};

uint32_t UploadTestServer::Resolve(int timeoutMs) {
  const std::string host = P2PConfig::Uptest_Sever_Address;
  if (host.empty()) return 0;
  uint32_t ip = 0;
  struct in_addr numeric;
  // A numeric address needs no lookup, so it also resolves on the layer thread, where timeoutMs is
  // 0.
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
    ip = ntohl(numeric.s_addr);
  } else {
    std::vector<unsigned> found;
    const int n = timeoutMs > 0 ? publiclib::Dns::GetHostByName(host.c_str(), found, timeoutMs)
                                : publiclib::Dns::GetCachedHostByName(host.c_str(), found);
    if (n > 0 && !found.empty()) ip = found[0];
  }
  return ip == 0xFFFFFFFFu ? 0 : ip;
}

int UploadTestServer::SendDatagram(uint32_t ip, unsigned short port, const void* data, int len) {
  publiclib::UdpService* service = publiclib::Singleton<publiclib::UdpService>::m_pInstance.load();
  const int fd = service != nullptr ? service->GetSocket() : -1;
  if (fd < 0 || ip == 0 || port == 0 || data == nullptr || len <= 0) return kNotSent;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(ip);
  addr.sin_port = htons(port);
  // A failing sendto gives -1, which stays distinct from kNotSent (-2), where no send was tried.
  return static_cast<int>(sendto(fd, data, static_cast<size_t>(len), 0,
                                 reinterpret_cast<const struct sockaddr*>(&addr), sizeof(addr)));
}
