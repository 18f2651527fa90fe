// A UDP socket on 127.0.0.1 for tests: sends datagrams to a loopback port (or
// any address of a test's own namespace) and receives with a bounded wait.
// One thread at a time.
#pragma once

#include <string>

namespace testsupport {

class UdpPeer {
 public:
  // port 0 binds an ephemeral port; ip (host order) is the local address,
  // another one of 127.0.0.0/8 to play a server there.
  explicit UdpPeer(unsigned short port = 0, unsigned ip = 0x7F000001u);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool Ok() const { return m_fd >= 0; }
  unsigned short Port() const { return m_port; }
  static unsigned LoopbackIp() { return 0x7F000001u; }

  // Receive buffer of at least bytes (forced past the system limit when the
  // process may); false when it cannot be set.
  bool SetRecvBuffer(int bytes);
  // Sends one datagram to 127.0.0.1:port (or ip:port, host order); false
  // when the send failed.
  bool SendTo(unsigned short port, const std::string& data);
  bool SendTo(unsigned ip, unsigned short port, const std::string& data);
  // One datagram within ms, or false; the sender's port goes to *fromPort
  // and its address (host order) to *fromIp.
  bool Recv(std::string* data, int ms, unsigned short* fromPort = nullptr,
            unsigned* fromIp = nullptr);

 private:
  int m_fd = -1;
  unsigned short m_port = 0;
};

}  // namespace testsupport
