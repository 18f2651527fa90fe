// The connect step shared by the prepush clients: resolves a server (a
// dotted text as it stands, a name through the host-name cache), then under
// the TCP layer's lock closes the link's current connection, runs the
// owner's reset (so no callback of the old connection sees it half done),
// makes a new socket and starts the connect. Runs on the caller's thread;
// the lookup may block up to timeoutMs before the lock is taken.
#pragma once

#include <arpa/inet.h>

#include <string>

#include "publiclib/Singleton.h"
#include "publiclib/network/Dns.h"
#include "publiclib/network/TcpLink.h"

namespace prepush_link {

struct ConnectResult {
  int code = -1;  // 0 started; -1 no socket record; TCP_ERR_* otherwise
  char ip[INET_ADDRSTRLEN] = "0.0.0.0";
};

template <class T, class Reset>
ConnectResult Reconnect(publiclib::TcpLink<T>& link, const std::string& host, int port,
                        int timeoutMs, Reset reset) {
  ConnectResult result;
  unsigned ip = 0;
  const bool resolved = publiclib::Dns::ServerAddress(host, timeoutMs, ip);
  publiclib::TcpLayer* layer = publiclib::Singleton<publiclib::TcpLayer>::GetInstance();
  if (layer == nullptr) return result;
  {
    publiclib::AutoLock lock(layer->GetLock());
    link.Close();
    reset();
    if (link.Create()) {
      // With no address the connect fails as one refused at once.
      result.code = resolved ? link.Connect(ip, static_cast<unsigned short>(port), timeoutMs)
                             : publiclib::TCP_ERR_SOCKET;
      if (result.code != 0) link.Close();
    }
  }
  in_addr a{};
  a.s_addr = htonl(ip);
  inet_ntop(AF_INET, &a, result.ip, sizeof(result.ip));
  return result;
}

}  // namespace prepush_link
