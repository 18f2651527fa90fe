// A TCP server for tests of the daemon's binary protocols, on a chosen
// loopback address and port (a fixed port of the daemon's inside a private
// network namespace). Each accepted connection is served on a thread of its
// own: after every read the handler sees the bytes received and not yet
// consumed, erases what it has used from the front and returns what to send
// (nothing: wait for more). The connection stays open until the peer closes
// or Stop is called.
//
//   LoopbackTcpServer server(0x7F000002u, 1863, [](std::string& in, size_t conn) {
//     if (in.size() < 4) return std::string();
//     in.clear();
//     return std::string("answer");
//   });
#pragma once

#include <stddef.h>

#include <functional>
#include <string>

#include "support/AcceptLoop.h"

namespace testsupport {

class LoopbackTcpServer {
 public:
  // Runs on the connection's thread; conn counts accepted connections from 0.
  typedef std::function<std::string(std::string& received, size_t conn)> Handler;

  // ip in host order (of 127.0.0.0/8); port 0 for an ephemeral one.
  LoopbackTcpServer(unsigned ip, unsigned short port, Handler handler);
  ~LoopbackTcpServer();
  LoopbackTcpServer(const LoopbackTcpServer&) = delete;
  LoopbackTcpServer& operator=(const LoopbackTcpServer&) = delete;

  bool Ok() const { return m_loop.Started(); }
  unsigned short Port() const { return m_loop.Port(); }
  int Connections() const { return m_loop.Accepted(); }
  // Stops accepting, ends every connection and joins every thread.
  void Stop() { m_loop.Stop(); }

 private:
  void Serve(int fd, size_t conn);

  Handler m_handler;
  AcceptLoop m_loop;
};

}  // namespace testsupport
