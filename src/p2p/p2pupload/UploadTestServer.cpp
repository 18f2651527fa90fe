#include "p2p/p2pupload/UploadTestServer.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "p2p/p2pservice/P2PConfig.h"
#include "publiclib/network/Dns.h"

std::atomic<unsigned short> UploadTestServer::TcpPort{11863};
std::atomic<unsigned short> UploadTestServer::PingPort{15575};

uint32_t UploadTestServer::Resolve(int timeoutMs) {
  const std::string host = P2PConfig::Uptest_Sever_Address;
  if (host.empty()) return 0;
  uint32_t ip = 0;
  struct in_addr numeric;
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
