// The upload-test server's endpoint: its host is P2PConfig::Uptest_Sever_Address
// (set before the P2P side starts), its ports are the statics below. Any
// thread may call Resolve (it takes only the host cache's own lock) and
// SendDatagram (no lock).
#pragma once

#include <stdint.h>

#include <atomic>

class UploadTestServer {
 public:
  static std::atomic<unsigned short> TcpPort;   // TCP upload test, 11863
  static std::atomic<unsigned short> PingPort;  // UDP ping test, 15575

  // The host's IPv4 address in host order: a dotted text as it stands, a
  // name through the host cache (the first address), waiting at most
  // timeoutMs for a lookup; timeoutMs 0 reads the cache only and never
  // blocks. 0 when the host does not resolve: 0.0.0.0 and 255.255.255.255
  // are never answered, so a failed lookup never becomes a destination.
  static uint32_t Resolve(int timeoutMs);

  // One datagram from the daemon's shared UDP socket to ip:port (host
  // order): the bytes sent, -1 when the send failed, kNotSent without the
  // socket, an address, a port or data. The caller logs a short send.
  static constexpr int kNotSent = -2;
  static int SendDatagram(uint32_t ip, unsigned short port, const void* data, int len);
};
