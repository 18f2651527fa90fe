/*
 * Asks a STUN server over UDP how a NAT treats this host: it classifies the NAT, opens sockets
 * whose outside address is known, and lists the local IPv4 addresses. Requests are built by
 * stunBuildReqSimple with the test number in the first byte of the id and sent by stunSendTest; an
 * answer is matched by id, message type and source address. stunNatType interleaves five tests on
 * two sockets in its own loop, while the single-shot functions send once and wait in awaitAnswer.
 * The calls block, and the only state kept between them is stunAnswerWaitMs.
 */
#include "p2p/p2pservice/punchservice/StunNatType.h"

#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>

#include "log/LogService.h"

namespace punchservice {

// Fills msg with a binding request under a new random id. Only the low byte of a non-zero id
// parameter is stored, over the first random octet, so a receiver can tell from that octet which
// test an answer belongs to; 0 leaves the id fully random.
void stunBuildReqSimple(StunMessage* msg, const StunAtrString& username, bool changePort,
                        bool changeIp, uint32_t id) {
  if (msg == nullptr) return;
  memset(msg, 0, sizeof(*msg));
  msg->header.type = BindRequestMsg;
  for (int i = 0; i < 16; i += 4) {
    // stunRand is never negative, so one call gives 31 random bits for four octets and the top bit
    // of octets 3, 7, 11 and 15 stays 0.
    const int r = stunRand();
    msg->header.id.octet[i + 0] = static_cast<unsigned char>(r);
    msg->header.id.octet[i + 1] = static_cast<unsigned char>(r >> 8);
    msg->header.id.octet[i + 2] = static_cast<unsigned char>(r >> 16);
    msg->header.id.octet[i + 3] = static_cast<unsigned char>(r >> 24);
  }
  if (id != 0) msg->header.id.octet[0] = static_cast<unsigned char>(id);
  msg->hasChangeRequest = true;
  // The attribute is present even when neither change is asked for, with value 0; asking for both
  // gives 0x04 | 0x02 = 0x06.
  msg->changeRequest = (changeIp ? ChangeIpFlag : 0) | (changePort ? ChangePortFlag : 0);
  if (username.sizeValue > 0) {
    msg->hasUsername = true;
    msg->username = username;
  }
}

// Turns a test number into change flags, then encodes and sends one request. A zero address or
// port, or an unknown number, returns at once with nothing sent and no pause. The result of the
// send is not reported, so callers learn of a loss only by the missing answer.
void stunSendTest(Socket fd, StunAddress4& dest, const StunAtrString& username,
                  const StunAtrString& password, int testNum, bool verbose, const UInt128* reqId) {
  if (dest.addr == 0 || dest.port == 0) return;
  bool changePort = false;
  bool changeIp = false;
  switch (testNum) {
    case 1:
    case 5:
    case 10:
    case 11:
      break;
    case 2:
    case 4:
      changeIp = true;
      break;
    case 3:
      changePort = true;
      break;
    default:
      std::cerr << "Test " << testNum << " is unknown" << std::endl;
      return;
  }
  StunMessage req;
  stunBuildReqSimple(&req, username, changePort, changeIp, static_cast<uint32_t>(testNum));
  // Replaces the whole id, including the test number just stored in octet 0. Callers that look a
  // test up by that octet must therefore pass an id built with the same number.
  if (reqId != nullptr) req.header.id = *reqId;
  char buf[STUN_MAX_MESSAGE_SIZE];
  const uint32_t len = stunEncodeMessage(req, buf, sizeof(buf), password, verbose);
  if (verbose) std::clog << "About to send msg of len " << len << " to " << dest << std::endl;
  if (len > 0) sendMessage(fd, buf, static_cast<int>(len), dest.addr, dest.port, verbose);
  // Spaces out successive requests. Callers have to count this 100 ms in their timing: four tests
  // in a row take at least 400 ms.
  usleep(100 * 1000);
}

namespace {

// Progress of one test within a stunNatType run. An answer counts only if it arrives on the socket
// the test was sent from and carries this id.
struct TestState {
  int num;
  bool fromA;  // sent from socket A (else B)
  UInt128 id;
  bool answered = false;
};

bool sameAddress(const StunAddress4& a, const StunAddress4& b) {
  return a.addr == b.addr && a.port == b.port;
}

}  // namespace

NatType stunNatType(StunAddress4& dest, bool verbose, bool* preservePort, bool* hairpin, int port,
                    StunAddress4* sAddr, StunAddress4* sAddr2, const std::atomic<bool>* stop) {
  (void)sAddr2;
  if (hairpin != nullptr) *hairpin = false;
  // Gives 0x4000..0x7FFF, for example 0x1234 becomes 0x5234. Socket B uses the next port up, which
  // is why the check below ends at 0xFFFE.
  if (port == 0) port = (stunRand() & 0x7FFF) | 0x4000;
  LOG_AT(LOG_INFO, "stunNatType,port=%d[stun&punch]\n", port);
  if (dest.addr == 0 || dest.port == 0 || stop == nullptr || port < 1 || port > 0xFFFE) {
    return STUN_NAT_FAILURE;
  }
  const uint32_t interfaceIp = sAddr != nullptr ? sAddr->addr : 0;
  uint16_t portA = static_cast<uint16_t>(port);
  uint16_t portB = static_cast<uint16_t>(port + 1);
  const Socket a = openPort(portA, interfaceIp, verbose);
  const Socket b = a == INVALID_SOCKET ? INVALID_SOCKET : openPort(portB, interfaceIp, verbose);
  if (a == INVALID_SOCKET || b == INVALID_SOCKET) {
    // Saved before close, which may overwrite errno. B is not tried when A fails, so the value
    // still belongs to the open that failed.
    const int e = errno;
    if (a != INVALID_SOCKET) close(a);
    LOG_AT(LOG_ERROR, "Some problem opening port/interface to send on,errno=%d[stun&punch]\n", e);
    return STUN_NAT_FAILURE;
  }

  // One transaction id per test for the whole run: retransmissions keep it,
  // so a late answer to an earlier copy still counts.
  TestState tests[5] = {{STUN_TEST_I, true, {}},
                        {STUN_TEST_II, false, {}},
                        {STUN_TEST_III, false, {}},
                        {STUN_TEST_I2, true, {}},
                        {STUN_TEST_HAIRPIN, true, {}}};
  // Only the ids of these requests are kept; the zeroed string has size 0, so no username is
  // added. Octet 0 holds the test number, which the receive loop uses to find the entry.
  for (TestState& t : tests) {
    StunAtrString none;
    memset(&none, 0, sizeof(none));
    StunMessage m;
    stunBuildReqSimple(&m, none, false, false, static_cast<uint32_t>(t.num));
    t.id = m.header.id;
  }
  TestState& testI = tests[0];
  TestState& testII = tests[1];
  TestState& testIII = tests[2];
  TestState& testI2 = tests[3];
  TestState& testHairpin = tests[4];

  bool mappedIpSame = true;
  StunAddress4 testImappedAddr = {0, 0};
  StunAddress4 testI2dest = dest;
  StunAtrString username;
  StunAtrString password;
  memset(&username, 0, sizeof(username));
  memset(&password, 0, sizeof(password));

  // Passes are paced by the clock, not by quiet: datagrams that keep
  // arriving (junk included) cannot hold the test open past its 7 passes.
  int count = 0;
  uint64_t nextPass = 0;  // the first pass, and the one after test I answers, go at once
  while (count < 7) {
    if (stop->load()) {
      close(a);
      close(b);
      LOG_AT(LOG_ERROR, "Stun test was stopped.[stun&punch]\n");
      return STUN_NAT_STOPPED;
    }
    const uint64_t now = GetUpTimeMS();
    if (now >= nextPass) {
      // Test I2 needs the changed address from the answer to test I, so it takes over that slot
      // afterwards. If the server named no changed address, testI2dest.addr is 0 and I2 is never
      // sent.
      if (!testI.answered) {
        stunSendTest(a, dest, username, password, STUN_TEST_I, verbose, &testI.id);
      } else if (!testI2.answered && testI2dest.addr != 0 && testI2dest.port != 0) {
        stunSendTest(a, testI2dest, username, password, STUN_TEST_I2, verbose, &testI2.id);
      }
      if (!testII.answered) {
        stunSendTest(b, dest, username, password, STUN_TEST_II, verbose, &testII.id);
      }
      if (!testIII.answered) {
        stunSendTest(b, dest, username, password, STUN_TEST_III, verbose, &testIII.id);
      }
      // Sends to our own mapped address; the request coming back on socket A shows that the NAT
      // loops such traffic inside.
      if (testI.answered && !testHairpin.answered && testImappedAddr.addr != 0 &&
          testImappedAddr.port != 0) {
        stunSendTest(a, testImappedAddr, username, password, STUN_TEST_HAIRPIN, verbose,
                     &testHairpin.id);
      }
      ++count;
      // The clock is read again because the sends sleep. Three of them take 300 ms, so 150 ms
      // counted from `now` would already be over and leave no time to listen.
      nextPass = GetUpTimeMS() + 150;
      continue;
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(a, &fds);
    FD_SET(b, &fds);
    // Cannot wrap below zero: now >= nextPass was handled above.
    const uint64_t waitMs = nextPass - now;
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(waitMs / 1000);
    tv.tv_usec = static_cast<suseconds_t>((waitMs % 1000) * 1000);
    const int rc = select((a > b ? a : b) + 1, &fds, nullptr, nullptr, &tv);
    if (rc < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      LOG_AT(LOG_ERROR, "Stun test error,errno=%d:%s![stun&punch]\n", e, strerror(e));
      close(a);
      close(b);
      return STUN_NAT_FAILURE;
    }
    if (rc == 0) continue;
    for (int s = 0; s < 2; ++s) {
      const Socket fd = s == 0 ? a : b;
      if (!FD_ISSET(fd, &fds)) continue;
      char buf[STUN_MAX_MESSAGE_SIZE];
      int len = sizeof(buf);
      StunAddress4 from = {0, 0};
      // Below 20 bytes there is no complete STUN header, so the id and type read next would not
      // come from the datagram.
      if (!getMessage(fd, buf, &len, &from.addr, &from.port, verbose) || len < 20) continue;
      StunMessage resp;
      // The parse answer is not decisive: a server that appends attributes
      // this codec does not know still delivered the addresses before them.
      stunParseMessage(buf, static_cast<uint32_t>(len), resp, verbose);
      const int idByte = resp.header.id.octet[0];
      LOG_AT(LOG_DEBUG, "Received message of type %u,id=%d.[stun&punch]\n", resp.header.type,
             idByte);
      TestState* t = nullptr;
      for (TestState& c : tests) {
        if (c.num == idByte) t = &c;
      }
      // Octet 0 merely picks the entry. The full 16-byte comparison rejects strays from other
      // runs, and the socket check rejects answers that reached the wrong local port.
      if (t == nullptr || t->fromA != (s == 0) || !(resp.header.id == t->id)) continue;
      // The hairpin probe is our own request coming back; the others are
      // the server's responses.
      const uint16_t wantType = t->num == STUN_TEST_HAIRPIN ? BindRequestMsg : BindResponseMsg;
      if (resp.header.type != wantType) continue;
      switch (t->num) {
        case STUN_TEST_I:
          if (t->answered || !sameAddress(from, dest) || !resp.hasMappedAddress) break;
          testImappedAddr = resp.mappedAddress.ipv4;
          if (preservePort != nullptr) *preservePort = testImappedAddr.port == port;
          testI2dest.addr = resp.hasChangedAddress ? resp.changedAddress.ipv4.addr : 0;
          if (sAddr != nullptr) *sAddr = testImappedAddr;
          t->answered = true;
          // The tests that depend on this answer get a full set of 7 passes, starting at once. The
          // answered check above keeps duplicate answers from restarting the count again.
          count = 0;
          nextPass = 0;
          break;
        case STUN_TEST_II:
          // Asked to answer from its other IP.
          if (from.addr != dest.addr) t->answered = true;
          break;
        case STUN_TEST_III:
          // Asked to answer from its other port on the same IP.
          if (from.addr == dest.addr && from.port != dest.port) t->answered = true;
          break;
        case STUN_TEST_I2:
          if (t->answered || !testI.answered || !sameAddress(from, testI2dest) ||
              !resp.hasMappedAddress)
            break;
          t->answered = true;
          // Compares port as well as IP, despite the name. A NAT that keeps the IP but picks
          // another port per destination, say 5000 and then 5001, yields false and counts as
          // symmetric.
          mappedIpSame = sameAddress(resp.mappedAddress.ipv4, testImappedAddr);
          break;
        case STUN_TEST_HAIRPIN:
          if (!testI.answered || !sameAddress(from, testImappedAddr)) break;
          t->answered = true;
          if (hairpin != nullptr) *hairpin = true;
          break;
      }
    }
  }

  LOG_AT(LOG_DEBUG, "try binding to testImappedAddr![stun&punch]\n");
  uint16_t anyPort = 0;
  // A socket can normally be bound only to an address this host owns, so success means the server
  // saw a local address and no NAT lies between.
  const Socket probe = openPort(anyPort, testImappedAddr.addr, false);
  bool isNat = true;
  if (probe != INVALID_SOCKET) {
    close(probe);
    isNat = false;
    LOG_AT(LOG_INFO, "Succeed to binding to testImappedAddr![stun&punch]\n");
  } else {
    LOG_AT(LOG_INFO, "Failed to binding to testImappedAddr![stun&punch]\n");
  }
  LOG_AT(LOG_DEBUG, "test I=%d![stun&punch]\n", testI.answered ? 1 : 0);
  LOG_AT(LOG_DEBUG, "test II=%d![stun&punch]\n", testII.answered ? 1 : 0);
  LOG_AT(LOG_DEBUG, "test III=%d![stun&punch]\n", testIII.answered ? 1 : 0);
  LOG_AT(LOG_DEBUG, "test I2=%d![stun&punch]\n", testI2.answered ? 1 : 0);
  LOG_AT(LOG_DEBUG, "test is nat=%d![stun&punch]\n", isNat ? 1 : 0);
  LOG_AT(LOG_DEBUG, "test mapped IP same=%d![stun&punch]\n", mappedIpSame ? 1 : 0);
  close(a);
  close(b);

  if (!testI.answered) return STUN_NAT_BLOCKED;
  if (!isNat) return testII.answered ? STUN_NAT_OPEN : STUN_NAT_SYMMETRIC_FIREWALL;
  if (testII.answered) return STUN_NAT_FULL_CONE;
  if (!mappedIpSame) return STUN_NAT_SYMMETRIC;
  return testIII.answered ? STUN_NAT_RESTRICTED : STUN_NAT_PORT_RESTRICTED;
}

// Milliseconds that stunTest, stunOpenSocket and stunOpenSocketPair wait after sending;
// stunNatType has its own pacing and ignores it.
int stunAnswerWaitMs = 1000;

namespace {

StunAtrString emptyString() {
  StunAtrString s;
  memset(&s, 0, sizeof(s));
  return s;
}

// A fresh transaction id whose first byte names the test.
UInt128 newTestId(int testNum) {
  StunMessage m;
  stunBuildReqSimple(&m, emptyString(), false, false, static_cast<uint32_t>(testNum));
  return m.header.id;
}

// Whether an answer to testNum sent toward dest may come from `from`: tests II
// and IV from the server's other IP, test III from its other port, the rest
// from dest itself.
bool expectedSource(int testNum, const StunAddress4& from, const StunAddress4& dest) {
  switch (testNum) {
    case 2:
    case 4:
      // The port is not checked here, since test IV or II may be answered from either port of the
      // other IP.
      return from.addr != dest.addr;
    case 3:
      return from.addr == dest.addr && from.port != dest.port;
    default:
      return sameAddress(from, dest);
  }
}

// Waits until deadline (GetUpTimeMS) for the answer to the request id of
// testNum on fd. True with resp filled and *parsed set when it came.
bool awaitAnswer(Socket fd, const StunAddress4& dest, int testNum, const UInt128& id,
                 uint64_t deadline, StunMessage& resp, bool* parsed, bool verbose) {
  const uint16_t wantType = testNum == STUN_TEST_HAIRPIN ? BindRequestMsg : BindResponseMsg;
  for (;;) {
    const uint64_t now = GetUpTimeMS();
    // Checked before every wait, so unrelated datagrams, interrupted calls and early timeouts use
    // up the remaining time and never extend it.
    if (now >= deadline) return false;
    const uint64_t waitMs = deadline - now;
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(waitMs / 1000);
    tv.tv_usec = static_cast<suseconds_t>((waitMs % 1000) * 1000);
    const int rc = select(fd + 1, &fds, nullptr, nullptr, &tv);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (rc == 0) continue;
    char buf[STUN_MAX_MESSAGE_SIZE];
    int len = sizeof(buf);
    StunAddress4 from = {0, 0};
    if (!getMessage(fd, buf, &len, &from.addr, &from.port, verbose) || len < 20) continue;
    // Each datagram overwrites resp, rejected ones too, so its content is meaningful only when
    // this function answers true. A failed parse is passed on through *parsed, leaving the caller
    // to decide whether a partly read answer will do.
    const bool ok = stunParseMessage(buf, static_cast<uint32_t>(len), resp, verbose);
    if (!(resp.header.id == id) || resp.header.type != wantType ||
        !expectedSource(testNum, from, dest))
      continue;
    *parsed = ok;
    return true;
  }
}

// span is how many further ports above port are needed: with span 2 the highest accepted port is
// 65533.
bool validPort(int port, int span) { return port >= 1 && port + span <= 0xFFFF; }

}  // namespace

// Sends one request without retransmission. sAddr is both input and output: its address and
// non-zero port choose the local end, and a mapped address in the answer then replaces them. With
// no answer it is left as it was.
void stunTest(StunAddress4& dest, int testNum, bool verbose, StunAddress4* sAddr, int& extra) {
  (void)extra;
  if (dest.addr == 0 || dest.port == 0) return;
  int port = stunRandomPort();
  uint32_t interfaceIp = 0;
  if (sAddr != nullptr) {
    interfaceIp = sAddr->addr;
    if (sAddr->port != 0) port = sAddr->port;
  }
  uint16_t p = static_cast<uint16_t>(port);
  const Socket fd = openPort(p, interfaceIp, verbose);
  if (fd == INVALID_SOCKET) return;
  const UInt128 id = newTestId(testNum);
  const StunAtrString none = emptyString();
  stunSendTest(fd, dest, none, none, testNum, verbose, &id);
  StunMessage resp;
  bool ok = false;
  // The deadline is taken after the send has slept, so with the default wait an unanswered call
  // lasts about 1100 ms.
  if (awaitAnswer(fd, dest, testNum, id, GetUpTimeMS() + stunAnswerWaitMs, resp, &ok, verbose)) {
    if (verbose) {
      std::clog << "Got a response" << std::endl;
      std::clog << "\t ok=" << ok << std::endl;
      std::clog << "\t id=" << resp.header.id << std::endl;
      std::clog << "\t mappedAddr=" << resp.mappedAddress.ipv4 << std::endl;
      std::clog << "\t changedAddr=" << resp.changedAddress.ipv4 << std::endl;
    }
    if (sAddr != nullptr && resp.hasMappedAddress) *sAddr = resp.mappedAddress.ipv4;
  }
  close(fd);
}

// Answers an open socket that the caller must close, with its outside address in *mapAddr. On
// failure the answer is INVALID_SOCKET and *mapAddr is untouched. The socket used for the query is
// itself handed back because the NAT mapping belongs to its local port.
Socket stunOpenSocket(StunAddress4& dest, StunAddress4* mapAddr, int port, StunAddress4* srcAddr,
                      bool verbose) {
  if (dest.addr == 0 || dest.port == 0 || mapAddr == nullptr) return INVALID_SOCKET;
  if (port == 0) port = stunRandomPort();
  if (!validPort(port, 0)) return INVALID_SOCKET;
  uint16_t p = static_cast<uint16_t>(port);
  const Socket fd = openPort(p, srcAddr != nullptr ? srcAddr->addr : 0, verbose);
  if (fd == INVALID_SOCKET) return INVALID_SOCKET;
  const UInt128 id = newTestId(STUN_TEST_I);
  const StunAtrString none = emptyString();
  stunSendTest(fd, dest, none, none, STUN_TEST_I, verbose, &id);
  StunMessage resp;
  bool ok = false;
  // Stricter than stunTest: a mapped address from a message that failed to parse completely is
  // refused.
  if (!awaitAnswer(fd, dest, STUN_TEST_I, id, GetUpTimeMS() + stunAnswerWaitMs, resp, &ok,
                   verbose) ||
      !ok || !resp.hasMappedAddress) {
    close(fd);
    return INVALID_SOCKET;
  }
  *mapAddr = resp.mappedAddress.ipv4;
  return fd;
}

// Finds two sockets whose mapped ports are an even number and the next one up. Three consecutive
// local ports are opened so that a pair can still be found when the first mapping is odd. On
// success the caller owns *fd1 and *fd2, and *mapAddr is the address of *fd1; once the arguments
// pass the first check, a failure leaves both as INVALID_SOCKET.
bool stunOpenSocketPair(StunAddress4& dest, StunAddress4* mapAddr, int* fd1, int* fd2, int port,
                        StunAddress4* srcAddr, bool verbose) {
  if (dest.addr == 0 || dest.port == 0 || mapAddr == nullptr || fd1 == nullptr || fd2 == nullptr)
    return false;
  *fd1 = INVALID_SOCKET;
  *fd2 = INVALID_SOCKET;
  if (port == 0) port = (stunRand() & 0x7FFF) | 0x4000;
  if (!validPort(port, 2)) return false;
  const int kNum = 3;
  Socket fd[kNum];
  UInt128 id[kNum];
  StunAddress4 mapped[kNum];
  const uint32_t interfaceIp = srcAddr != nullptr ? srcAddr->addr : 0;
  for (int i = 0; i < kNum; ++i) {
    uint16_t p = static_cast<uint16_t>(port + i);
    fd[i] = openPort(p, interfaceIp, verbose);
    // i is stepped back before the first close, so only the sockets opened earlier are closed, not
    // the invalid one.
    if (fd[i] == INVALID_SOCKET) {
      while (--i >= 0) close(fd[i]);
      return false;
    }
  }
  const StunAtrString none = emptyString();
  for (int i = 0; i < kNum; ++i) {
    id[i] = newTestId(STUN_TEST_I);
    stunSendTest(fd[i], dest, none, none, STUN_TEST_I, verbose, &id[i]);
  }
  // One deadline covers all three answers, so the waits do not add up. The requests are already
  // out, and an early answer stays queued on its socket until its turn.
  const uint64_t deadline = GetUpTimeMS() + stunAnswerWaitMs;
  for (int i = 0; i < kNum; ++i) {
    StunMessage resp;
    bool ok = false;
    if (!awaitAnswer(fd[i], dest, STUN_TEST_I, id[i], deadline, resp, &ok, verbose) || !ok ||
        !resp.hasMappedAddress) {
      for (Socket s : fd) close(s);
      return false;
    }
    mapped[i] = resp.mappedAddress.ipv4;
  }
  if (verbose) {
    std::clog << "--- stunOpenSocketPair --- " << std::endl;
    for (const StunAddress4& m : mapped) std::clog << "\t mappedAddr=" << m << std::endl;
  }
  // Mapped ports 5001, 5002, 5003 give the second and third socket; 5000, 5001 give the first and
  // second, whatever the third is. 5000, 5002 fails even if the third is 5003. Only ports are
  // compared, not the mapped IPs.
  if (mapped[0].port % 2 == 1) {
    if (mapped[1].port % 2 == 0 && mapped[2].port == mapped[1].port + 1) {
      *mapAddr = mapped[1];
      *fd1 = fd[1];
      *fd2 = fd[2];
      close(fd[0]);
      return true;
    }
  } else if (mapped[1].port == mapped[0].port + 1) {
    *mapAddr = mapped[0];
    *fd1 = fd[0];
    *fd2 = fd[1];
    close(fd[2]);
    return true;
  }
  for (Socket s : fd) close(s);
  return false;
}

// Stores up to maxRet IPv4 addresses in host byte order, leaving out loopback, and answers how
// many were written. The answer is 0 for bad arguments or when the interface list cannot be read.
int stunFindLocalInterfaces(uint32_t* addresses, int maxRet) {
  if (addresses == nullptr || maxRet <= 0) return 0;
  // Nothing is sent on this socket; the ioctl calls just need a descriptor.
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return 0;
  struct ifreq reqs[4000 / sizeof(struct ifreq)];
  struct ifconf ifc;
  memset(&ifc, 0, sizeof(ifc));
  ifc.ifc_len = sizeof(reqs);
  ifc.ifc_req = reqs;
  int count = 0;
  if (ioctl(s, SIOCGIFCONF, &ifc) == 0 && ifc.ifc_len >= 0) {
    // The kernel sets ifc_len to the bytes it filled: with 40-byte entries, 120 means three
    // interfaces.
    const size_t n = static_cast<size_t>(ifc.ifc_len) / sizeof(struct ifreq);
    for (size_t i = 0; i < n && i < sizeof(reqs) / sizeof(reqs[0]) && count < maxRet; ++i) {
      // A separate copy is used because the call reads the interface name from it and writes the
      // address back into the same structure.
      struct ifreq ifr;
      memset(&ifr, 0, sizeof(ifr));
      memcpy(ifr.ifr_name, reqs[i].ifr_name, sizeof(ifr.ifr_name));
      ifr.ifr_name[sizeof(ifr.ifr_name) - 1] = '\0';
      // Ends the scan at the first interface whose address cannot be read; those already stored
      // still count.
      if (ioctl(s, SIOCGIFADDR, &ifr) != 0) break;
      struct sockaddr_in a;
      memcpy(&a, &ifr.ifr_addr, sizeof(a));
      const uint32_t ip = ntohl(a.sin_addr.s_addr);
      // In host order the top byte is the first octet, so this skips the whole 127 block, not just
      // one loopback address.
      if ((ip >> 24) != 127) addresses[count++] = ip;
    }
  }
  close(s);
  return count;
}

}  // namespace punchservice
