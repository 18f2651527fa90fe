// The NAT-type test of RFC 3489 against one STUN server, run from two local
// UDP ports (P and P + 1) at once: tests I, II (change IP), III (change
// port), I2 (the server's alternate IP) and hairpin (the own public address).
// Runs on the calling thread (the STUN service thread) and owns its two
// sockets for the call. An answer counts only when it is the right message
// type with the whole transaction id of its test, from the address that test
// expects; tests I and I2 also need a MAPPED-ADDRESS.
#pragma once

#include <stdint.h>

#include <atomic>

#include "p2p/p2pservice/punchservice/NatSocket.h"
#include "p2p/p2pservice/punchservice/Stun.h"

namespace punchservice {

enum NatType {
  STUN_NAT_OPEN = 1,
  STUN_NAT_FULL_CONE = 6,
  STUN_NAT_RESTRICTED = 7,
  STUN_NAT_PORT_RESTRICTED = 8,
  STUN_NAT_SYMMETRIC = 9,
  STUN_NAT_SYMMETRIC_FIREWALL = 10,
  STUN_NAT_BLOCKED = 11,
  STUN_NAT_FAILURE = 12,
  STUN_NAT_STOPPED = 13,
};

// Test numbers: the first byte of each request's transaction id.
enum StunTestNum {
  STUN_TEST_I = 1,
  STUN_TEST_II = 2,
  STUN_TEST_III = 3,
  STUN_TEST_I2 = 10,
  STUN_TEST_HAIRPIN = 11,
};

// dest: the server (address and port non-zero). port: P, or 0 for a random
// one. sAddr, optional: on entry the interface to bind (0: all), on return
// the public address of test I. stop (not null) is read before every pass; a
// raised flag ends the test with STUN_NAT_STOPPED.
NatType stunNatType(StunAddress4& dest, bool verbose, bool* preservePort, bool* hairpin, int port,
                    StunAddress4* sAddr, StunAddress4* sAddr2, const std::atomic<bool>* stop);

// Builds a Binding Request with CHANGE-REQUEST (and USERNAME when given), an
// id of 16 random bytes whose first byte is the low byte of id when id is
// not 0.
void stunBuildReqSimple(StunMessage* msg, const StunAtrString& username, bool changePort,
                        bool changeIp, uint32_t id);

// Sends the request of testNum (1..5, 10, 11) to dest and pauses 100 ms.
// With reqId the request carries that transaction id (retransmissions of a
// test keep theirs); otherwise a fresh one.
void stunSendTest(Socket fd, StunAddress4& dest, const StunAtrString& username,
                  const StunAtrString& password, int testNum, bool verbose,
                  const UInt128* reqId = nullptr);

// Diagnostic probes, run on the calling thread. Each waits at most
// stunAnswerWaitMs for the answer on each of its sockets; an answer counts
// only when it has the request's whole transaction id, the response type and
// the source the test expects (other datagrams are skipped). dest must be
// non-zero. A port of 0 means a random one; the interface is the given
// address's (0 or absent: all).
extern int stunAnswerWaitMs;  // 1000; tests may shorten it

// Sends test testNum from a fresh socket and waits for its answer; with
// verbose writes it to std::clog. sAddr, if given, receives the answer's
// MAPPED-ADDRESS. extra is not used.
void stunTest(StunAddress4& dest, int testNum, bool verbose, StunAddress4* sAddr, int& extra);

// Opens a socket on port, learns its public address with test I into
// *mapAddr (not null) and returns the open socket; -1 when the socket cannot
// be opened or no parsable answer with a MAPPED-ADDRESS comes.
Socket stunOpenSocket(StunAddress4& dest, StunAddress4* mapAddr, int port, StunAddress4* srcAddr,
                      bool verbose);

// Opens sockets on port, port + 1 and port + 2 and keeps two whose public
// ports are consecutive with the lower one even: *fd1 and *fd2 (both -1
// otherwise), *mapAddr the public address of *fd1. False (every socket
// closed) when no such pair turns up or an answer is missing or malformed.
bool stunOpenSocketPair(StunAddress4& dest, StunAddress4* mapAddr, int* fd1, int* fd2, int port,
                        StunAddress4* srcAddr, bool verbose);

// Stores up to maxRet host-order IPv4 addresses of the local interfaces,
// loopback ones (127.x.x.x) left out; answers the number stored (0 when the
// list cannot be read).
int stunFindLocalInterfaces(uint32_t* addresses, int maxRet);

}  // namespace punchservice
