// The NAT layer's clock and its plain functions over BSD datagram sockets.
// They keep no state, so any thread may call them. Addresses and ports are
// host byte order. Problems are written to std::cerr (std::clog for the
// verbose traces), one line each; nothing throws.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace punchservice {

typedef int Socket;
const Socket INVALID_SOCKET = -1;

// Milliseconds of the monotonic clock; 0 when it cannot be read.
uint64_t GetUpTimeMS();

// Does nothing; kept for the callers that prepare the socket layer.
inline void initNetwork() {}

// Opens a UDP socket bound to port (0: the system chooses; port is set to the
// bound number) on interfaceIp (0 or 127.0.0.1: all interfaces). -1 on
// failure, the socket closed.
Socket openPort(uint16_t& port, uint32_t interfaceIp, bool verbose);

// Receives one datagram. *len is the buffer size on entry (> 0) and the
// received length on return; a datagram must leave room for a NUL after it,
// so a buffer of n bytes takes at most n - 2. False on an error, a zero-length
// datagram or one too large.
bool getMessage(Socket fd, char* buf, int* len, uint32_t* srcIp, uint16_t* srcPort, bool verbose);

// Sends one datagram to dstIp:dstPort (both non-zero), or on a connected
// socket (both 0). True only when every byte went out.
bool sendMessage(Socket fd, const char* buf, int len, uint32_t dstIp, uint16_t dstPort,
                 bool verbose);

struct stNetInfo {
  std::string strLocalIP;  // dotted IPv4 address of the interface
  std::string strSecond;   // always empty
  std::string strMask;     // always "255.255.255.0"
};

// Appends the first listed IPv4 interface other than 127.0.0.1: 0 when one
// was appended, 0xFFFFFFFF otherwise.
uint32_t getLocalNetInfo(std::vector<stNetInfo>& out);

// Dotted text of a host-order address.
std::string ipToText(uint32_t hostOrderIp);
// Host-order address of a dotted text, or 0 when it is not one.
uint32_t textToIp(const std::string& text);

}  // namespace punchservice
