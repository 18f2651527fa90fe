/*
 * Provides TCP endpoints that answer by script, leave a connect hanging or refuse it. Serve runs
 * the script from its start for each connection, while ReadSome adds incoming bytes to one shared
 * text under the mutex and wakes waiters. The other two classes do their work in the constructor
 * and hold their descriptors until destruction, which keeps the port in its state.
 */
#include "support/LoopbackTcpPeer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/LoopbackSocket.h"

namespace testsupport {

namespace {

int BindLoopback(int type, unsigned short* port) {
  return BindTestSocket(type, INADDR_LOOPBACK, 0, port);
}

// Non-blocking connect to 127.0.0.1:port; true when it completed within ms.
bool ConnectWithin(int fd, unsigned short port, int ms) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return true;
  if (errno != EINPROGRESS) return false;
  struct pollfd p = {fd, POLLOUT, 0};
  if (poll(&p, 1, ms) != 1) return false;
  int err = 0;
  socklen_t len = sizeof(err);
  // Writable only says that the attempt has ended; SO_ERROR tells whether it succeeded.
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

}  // namespace

ScriptedTcpPeer::ScriptedTcpPeer(std::vector<Step> script) : m_script(std::move(script)) {
  m_loop.Start(LoopbackIp(), 0, [this](int fd, size_t) { Serve(fd); });
}

ScriptedTcpPeer::~ScriptedTcpPeer() { Stop(); }

std::string ScriptedTcpPeer::Received() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_received;
}

bool ScriptedTcpPeer::WaitReceived(size_t n, int ms) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cond.wait_for(lock, std::chrono::milliseconds(ms),
                         [&] { return m_received.size() >= n; });
}

// Reads what is there within ms; false when the connection ended.
bool ScriptedTcpPeer::ReadSome(int fd, int ms, size_t* count) {
  struct pollfd p = {fd, POLLIN, 0};
  // Silence also returns true, since the connection still stands; callers see it by the unchanged
  // count.
  if (poll(&p, 1, ms) != 1) return true;
  char buf[4096];
  const ssize_t n = recv(fd, buf, sizeof(buf), 0);
  if (n <= 0) return false;
  *count += static_cast<size_t>(n);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_received.append(buf, static_cast<size_t>(n));
  m_cond.notify_all();
  return true;
}

void ScriptedTcpPeer::Serve(int fd) {
  // Each connection counts its own received bytes for kExpect.
  size_t mine = 0;
  for (const Step& step : m_script) {
    if (m_loop.Stopping()) break;
    if (step.kind == Step::kSend) {
      send(fd, step.data.data(), step.data.size(), MSG_NOSIGNAL);
    } else if (step.kind == Step::kExpect) {
      // At most 250 waits of 20 ms, about 5 s of silence, after which the script goes on anyway.
      // mine is not reset between steps: Expect(4) followed by Expect(6) waits for two more bytes,
      // not six.
      for (int i = 0; i < 250 && !m_loop.Stopping() && mine < static_cast<size_t>(step.value); ++i)
        if (!ReadSome(fd, 20, &mine)) break;
    } else if (step.kind == Step::kSleep) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step.value));
    } else {
      close(fd);
      return;
    }
  }
  while (!m_loop.Stopping() && ReadSome(fd, 20, &mine)) {
  }
  close(fd);
}

FullBacklogListener::FullBacklogListener() {
  m_listen = BindLoopback(SOCK_STREAM, &m_port);
  if (m_listen < 0 || listen(m_listen, 0) != 0) return;
  // Connect until one stays in progress: the accept queue is then full and
  // further SYNs are dropped.
  for (int i = 0; i < 16; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return;
    // Stored before the connect so that the destructor closes it whatever happens. The fillers
    // stay open because they are what occupies the queue.
    m_fillers.push_back(fd);
    // A connect that does not complete within 200 ms is taken as the sign of a full queue. If all
    // 16 complete, m_ready stays false.
    if (!ConnectWithin(fd, m_port, 200)) {
      m_ready = true;
      return;
    }
  }
}

FullBacklogListener::~FullBacklogListener() {
  for (int fd : m_fillers) close(fd);
  if (m_listen >= 0) close(m_listen);
}

// The descriptor is kept without a listen call, which reserves the port while connects to it fail.
ClosedTcpPort::ClosedTcpPort() { m_fd = BindLoopback(SOCK_STREAM, &m_port); }

ClosedTcpPort::~ClosedTcpPort() {
  if (m_fd >= 0) close(m_fd);
}

}  // namespace testsupport
