// A UDP server for the daemon's datagram protocols, on a fixed address and
// port (a port of the daemon's inside a private network namespace): answers
// each datagram with what the handler returns (nothing: no answer) to the
// sender, on a thread of its own. The handler sees the sender's address and
// port (host order).
//
//   UdpServer login(0x7F000009u, 55850, [](const std::string& d, unsigned ip,
//                                          unsigned short port) { return answer; });
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "support/UdpPeer.h"

namespace testsupport {

class UdpServer {
 public:
  typedef std::function<std::string(const std::string& data, unsigned ip, unsigned short port)>
      Handler;
  // ip in host order.
  UdpServer(unsigned ip, unsigned short port, Handler handler);
  // Stops the thread and closes the socket.
  ~UdpServer();
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  bool Ok() const { return m_peer.Ok(); }

 private:
  void Run();

  UdpPeer m_peer;
  Handler m_handler;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace testsupport
