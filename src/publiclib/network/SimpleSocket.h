// A socket with a bounded blocking connect, used by the LAN debug tool.
// Not thread-safe: one owner thread. Open makes the descriptor (a stream
// socket gets linger {on, 0} and O_NONBLOCK); Close closes it. A descriptor
// of -1 means none; 0 is a valid descriptor.
#pragma once

namespace publiclib {

class SimpleSocket {
 public:
  enum { kStream = 1, kDatagram = 2 };

  SimpleSocket() = default;
  ~SimpleSocket() { Close(); }
  SimpleSocket(const SimpleSocket&) = delete;
  SimpleSocket& operator=(const SimpleSocket&) = delete;

  // Makes a new descriptor of the type (closing an earlier one); false when
  // the type is unknown or the socket cannot be set up.
  bool Open(int type);
  void Close();

  // ip and port in host order. False without a descriptor, when the connect
  // fails or nothing is connected within timeoutMs. A datagram socket answers
  // true without connecting.
  bool Connect(unsigned ip, unsigned short port, int timeoutMs);

  // Sets linger {on, 0} and O_NONBLOCK on a stream descriptor; false when
  // either fails. Shared with the TCP layer's sockets.
  static bool SetLingerNonBlocking(int fd);

  int GetFd() const { return m_fd; }
  int GetType() const { return m_type; }
  bool IsConnected() const { return m_connected; }

 private:
  int m_fd = -1;
  int m_type = kStream;
  bool m_connected = false;
};

}  // namespace publiclib
