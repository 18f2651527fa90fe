// TCP client sockets for tests of servers on 127.0.0.0/8: a connection from
// a chosen loopback address, reading an answer until the server closes, and
// the count of the connections a server in this process holds.
#pragma once

#include <string>

namespace testsupport {

// A blocking TCP socket bound to fromIp (host order, any port) and connected
// to ip:port within ms; -1 when that fails (nothing left open).
int ConnectFrom(unsigned fromIp, unsigned ip, unsigned short port, int ms = 3000);
// Reads until the peer closes or fails, or ms pass in all.
std::string ReadUntilClose(int fd, int ms);
// Connected sockets of this process whose local port is port (those a server
// listening there accepted), only those from fromIp unless it is 0.
int CountAcceptedSockets(unsigned short port, unsigned fromIp = 0);

}  // namespace testsupport
