#include "support/LoopbackTcpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/LoopbackSocket.h"

namespace testsupport {

LoopbackTcpServer::LoopbackTcpServer(unsigned ip, unsigned short port, Handler handler)
    : m_handler(std::move(handler)) {
  unsigned short bound = 0;
  m_listen = BindTestSocket(SOCK_STREAM, ip, port, &bound);
  if (m_listen < 0 || listen(m_listen, 16) != 0) return;
  m_port = bound;
  m_started = pthread_create(&m_thread, nullptr, &LoopbackTcpServer::Run, this) == 0;
}

LoopbackTcpServer::~LoopbackTcpServer() {
  Stop();
  if (m_listen >= 0) close(m_listen);
}

void LoopbackTcpServer::Stop() {
  m_stop.store(true);
  if (m_started) {
    pthread_join(m_thread, nullptr);
    m_started = false;
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    workers.swap(m_workers);
  }
  for (std::thread& t : workers) t.join();
}

void* LoopbackTcpServer::Run(void* self) {
  LoopbackTcpServer* s = static_cast<LoopbackTcpServer*>(self);
  while (!s->m_stop.load()) {
    pollfd p = {s->m_listen, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    const int fd = accept(s->m_listen, nullptr, nullptr);
    if (fd < 0) continue;
    const size_t conn = static_cast<size_t>(s->m_accepted.fetch_add(1));
    std::lock_guard<std::mutex> lock(s->m_mutex);
    s->m_workers.emplace_back(&LoopbackTcpServer::Serve, s, fd, conn);
  }
  return nullptr;
}

void LoopbackTcpServer::Serve(int fd, size_t conn) {
  std::string received;
  while (!m_stop.load()) {
    pollfd p = {fd, POLLIN, 0};
    const int rc = poll(&p, 1, 100);
    if (rc < 0) break;
    if (rc == 0) continue;
    char buf[16384];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    received.append(buf, static_cast<size_t>(n));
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
