// One socket bound for a test fake: type SOCK_STREAM or SOCK_DGRAM, on ip
// (host order) and port (0: any free port). Stream sockets may rebind a port
// still in TIME_WAIT. Returns the descriptor with *bound set to the port it
// got, or -1 (nothing left open).
#pragma once

namespace testsupport {
int BindTestSocket(int type, unsigned ip, unsigned short port, unsigned short* bound);
}
