// Loopback TCP fakes for tests (127.0.0.1 only).
//
// ScriptedTcpPeer listens on an ephemeral port, accepts connections on its
// own thread and runs the same script on each, each on a thread of its own: send bytes, wait for a
// number of received bytes, pause, close. After the script it keeps the connection open (reading
// and recording) until the peer closes or Stop is called. FullBacklogListener is a listener whose
// accept queue is full, so a further connect stays in progress (connect time-outs). ClosedTcpPort
// holds a bound port with no listener, so a connect to it is refused.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/AcceptLoop.h"

namespace testsupport {

class ScriptedTcpPeer {
 public:
  struct Step {
    enum Kind { kSend, kExpect, kSleep, kClose } kind;
    std::string data;  // kSend: bytes to send
    int value;         // kExpect: byte count to await; kSleep: ms
  };
  static Step Send(const std::string& bytes) { return Step{Step::kSend, bytes, 0}; }
  static Step Expect(int bytes) { return Step{Step::kExpect, std::string(), bytes}; }
  static Step Sleep(int ms) { return Step{Step::kSleep, std::string(), ms}; }
  static Step Close() { return Step{Step::kClose, std::string(), 0}; }

  explicit ScriptedTcpPeer(std::vector<Step> script);
  ~ScriptedTcpPeer();

  unsigned short Port() const { return m_loop.Port(); }
  static unsigned LoopbackIp() { return 0x7F000001u; }
  // All bytes received so far, over every accepted connection.
  std::string Received();
  int Accepted() const { return m_loop.Accepted(); }
  // Waits up to ms for at least n received bytes.
  bool WaitReceived(size_t n, int ms);
  void Stop() { m_loop.Stop(); }

 private:
  void Serve(int fd);
  bool ReadSome(int fd, int ms, size_t* count);

  std::vector<Step> m_script;
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::string m_received;
  AcceptLoop m_loop;
};

class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  // False when the queue could not be filled (the test should skip).
  bool Ready() const { return m_ready; }
  unsigned short Port() const { return m_port; }

 private:
  int m_listen = -1;
  unsigned short m_port = 0;
  bool m_ready = false;
  std::vector<int> m_fillers;
};

class ClosedTcpPort {
 public:
  ClosedTcpPort();
  ~ClosedTcpPort();
  unsigned short Port() const { return m_port; }

 private:
  int m_fd = -1;
  unsigned short m_port = 0;
};

}  // namespace testsupport
