// The accepting half of the loopback TCP fakes: Start binds ip:port (host
// order; port 0 for an ephemeral one), listens and accepts on a thread of its
// own, serving each connection on a further thread with serve(fd, conn), conn
// counting accepted connections from 0. serve owns fd and returns once
// Stopping() is true. Stop ends accepting and joins every thread; the owner
// calls it before the state serve uses goes. The listening socket stays open
// (connects queue unanswered) until the destructor.
#pragma once

#include <stddef.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class AcceptLoop {
 public:
  typedef std::function<void(int fd, size_t conn)> Serve;
  // Runs on the accepting thread before the connection counts in Accepted().
  typedef std::function<void(size_t conn)> OnAccept;

  AcceptLoop() = default;
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // False when the socket could not be bound or the thread not started.
  bool Start(unsigned ip, unsigned short port, Serve serve, OnAccept onAccept = nullptr);
  bool Started() const { return m_thread.joinable(); }
  unsigned short Port() const { return m_port; }
  int Accepted() const { return m_accepted.load(); }
  bool Stopping() const { return m_stop.load(); }
  void Stop();

 private:
  void Run();

  Serve m_serve;
  OnAccept m_onAccept;
  int m_listen = -1;
  unsigned short m_port = 0;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::mutex m_mutex;  // m_workers
  std::vector<std::thread> m_workers;
};

}  // namespace testsupport
