/*
 * Runs a read-and-answer loop for each connection: bytes gather in a buffer local to Serve, and
 * the handler's reply is sent before the next read.
 */
#include "support/LoopbackTcpServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

LoopbackTcpServer::LoopbackTcpServer(unsigned ip, unsigned short port, Handler handler)
    : m_handler(std::move(handler)) {
  m_loop.Start(ip, port, [this](int fd, size_t conn) { Serve(fd, conn); });
}

LoopbackTcpServer::~LoopbackTcpServer() { Stop(); }

void LoopbackTcpServer::Serve(int fd, size_t conn) {
  std::string received;
  while (!m_loop.Stopping()) {
    pollfd p = {fd, POLLIN, 0};
    const int rc = poll(&p, 1, 100);
    if (rc < 0) break;
    // The 100 ms limit lets Stopping be checked while the peer is silent.
    if (rc == 0) continue;
    char buf[16384];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    received.append(buf, static_cast<size_t>(n));
    // The handler edits received in place; what it leaves is kept, so a message split 3 + 1 is
    // seen as 3, then 4 bytes.
    const std::string reply = m_handler(received, conn);
    size_t sent = 0;
    while (sent < reply.size()) {
      const ssize_t w = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<size_t>(w);
    }
  }
  close(fd);
}

}  // namespace testsupport
