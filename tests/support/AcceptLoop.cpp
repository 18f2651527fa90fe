/*
 * Runs a listening socket on one accepting thread and hands each connection to a worker thread.
 * Start binds, listens and launches Run; Stop raises a flag that Run polls, then joins the
 * accepting thread before the workers.
 */
#include "support/AcceptLoop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include "support/LoopbackSocket.h"

namespace testsupport {

AcceptLoop::~AcceptLoop() {
  Stop();
  if (m_listen >= 0) close(m_listen);
}

bool AcceptLoop::Start(unsigned ip, unsigned short port, Serve serve, OnAccept onAccept) {
  if (m_listen >= 0) return false;
  unsigned short bound = 0;
  m_listen = BindTestSocket(SOCK_STREAM, ip, port, &bound);
  if (m_listen < 0) return false;
  if (listen(m_listen, 16) != 0) {
    close(m_listen);
    m_listen = -1;
    return false;
  }
  m_port = bound;
  m_serve = std::move(serve);
  m_onAccept = std::move(onAccept);
  try {
    m_thread = std::thread(&AcceptLoop::Run, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void AcceptLoop::Stop() {
  m_stop.store(true);
  if (m_thread.joinable()) m_thread.join();
  // Run has been joined by now, so the list can no longer grow. It is swapped out so the joins run
  // without the lock.
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    workers.swap(m_workers);
  }
  for (std::thread& t : workers) t.join();
}

void AcceptLoop::Run() {
  while (!m_stop.load()) {
    pollfd p = {m_listen, POLLIN, 0};
    // The 20 ms timeout bounds how long Stop waits for an idle loop to notice m_stop.
    if (poll(&p, 1, 20) != 1) continue;
    const int fd = accept(m_listen, nullptr, nullptr);
    if (fd < 0) continue;
    const size_t conn = static_cast<size_t>(m_accepted.load());
    if (m_onAccept) m_onAccept(conn);
    m_accepted.fetch_add(1);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_workers.emplace_back(m_serve, fd, conn);
  }
}

}  // namespace testsupport
