// A small RFC 3489 STUN server of the NAT layer: four UDP sockets on two
// interface addresses (A1, A2) and two ports (P1, P2), answering Binding and
// Shared Secret Requests, with an optional media relay. Nothing in the daemon
// starts it; the tests run the NAT-type test against it.
//
// Plain functions over a StunServerInfo the caller owns; one thread at a time
// per server, no lock. Requests from outside are parsed by stunParseMessage
// (bounded by the received length) and answered only to the sender's own
// address. Diagnostics go to std::clog, one line each.
#pragma once

#include <stdint.h>
#include <time.h>

#include "p2p/p2pservice/punchservice/NatSocket.h"
#include "p2p/p2pservice/punchservice/Stun.h"

namespace punchservice {

const int STUN_MAX_MEDIA_RELAYS = 500;
const int STUN_MAX_RTP_MSG_SIZE = 1500;
const int STUN_MEDIA_RELAY_TIMEOUT = 3 * 60;  // s

struct StunMediaRelay {
  int relayPort;             // local port of the slot
  Socket fd;                 // INVALID_SOCKET when closed
  StunAddress4 destination;  // the client the slot forwards to
  time_t expireTime;         // s since the epoch
};

struct StunServerInfo {
  StunAddress4 myAddr;   // A1:P1
  StunAddress4 altAddr;  // A2:P2 (A2 may be 0: no sockets on it)
  // sock[interface][port]: [0][0] A1:P1, [0][1] A1:P2, [1][0] A2:P1,
  // [1][1] A2:P2; INVALID_SOCKET when absent.
  Socket sock[2][2];
  bool relay;
  StunMediaRelay relays[STUN_MAX_MEDIA_RELAYS];
};

// Opens the sockets (the A2 pair only when altAddr.addr is not 0). Relay
// slots are enabled when startMediaPort >= 1, slot i owning port
// startMediaPort + i. False when myAddr.port, altAddr.port or myAddr.addr is
// 0, or a socket cannot be opened ("Can't open " and the address; everything
// is closed again).
bool stunInitServer(StunServerInfo& info, const StunAddress4& myAddr, const StunAddress4& altAddr,
                    int startMediaPort, bool verbose);

// Closes every open socket, relay slots included.
void stunStopServer(StunServerInfo& info);

// One service step: waits at most 1 ms for a datagram, forwards relay
// traffic and closes expired slots, then answers one request from the first
// readable socket in the order A1:P1, A1:P2, A2:P1, A2:P2. True.
bool stunServerProcess(StunServerInfo& info, bool verbose);

// Builds the answer to the request in buf[0..bufLen) that came from `from`
// to the interface and port myAddr (altAddr is the other interface and the
// other port). resp, destination, hmacPassword, changePort and changeIp are
// outputs (not null); destination is where the answer goes: the sender, or
// the request's RESPONSE-ADDRESS when that is on the sender's own address
// (for a relayed request, one with a secondary port, the true source's).
// False for a request that does not parse or is not a Binding or Shared
// Secret Request (nothing is to be sent).
bool stunServerProcessMsg(const char* buf, unsigned int bufLen, const StunAddress4& from,
                          const StunAddress4& secondary, const StunAddress4& myAddr,
                          const StunAddress4& altAddr, StunMessage* resp, StunAddress4* destination,
                          StunAtrString* hmacPassword, bool* changePort, bool* changeIp,
                          bool verbose);

}  // namespace punchservice
