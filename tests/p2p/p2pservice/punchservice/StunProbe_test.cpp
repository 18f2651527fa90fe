// The diagnostic probes (stunTest, stunOpenSocket, stunOpenSocketPair,
// stunFindLocalInterfaces) against the scripted server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FakeStunServer.h"
#include "p2p/p2pservice/punchservice/StunNatType.h"
#include "support/NetNamespace.h"

using namespace punchservice;
using stuntest::FakeStunServer;
using stuntest::Fault;
using stuntest::Script;

namespace {

// Drives the probes against a scripted server on loopback and checks both what they return and
// which local ports they leave open. Each case builds a Script, starts a FakeStunServer with it,
// calls one probe and compares the outcome with a table row or fixed values. Sockets handed back
// are checked with getsockname() and closed by the test; for refused answers, binding the port
// again shows that the probe kept nothing. The interface search needs no server and works on
// addresses added to the namespace.
const StunAddress4 kOutside = {40000, 0xC0000207u};  // 192.0.2.7:40000

StunAddress4 Server() { return {stuntest::kPrimaryPort, stuntest::kPrimaryIp}; }

// Asks the kernel for the local port of fd, converted to host byte order; 0 means that the query
// failed.
uint16_t BoundPort(Socket fd) {
  sockaddr_in a;
  socklen_t n = sizeof(a);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}

// True when nothing holds the port any more (the probe closed its socket).
bool PortFree(uint16_t port) {
  const Socket fd = openPort(port, 0, false);
  if (fd == INVALID_SOCKET) return false;
  close(fd);
  return true;
}

// Base of all the probe tests. A skip in SetUp() keeps the test body from running, so no probe
// runs outside the private namespace.
class StunProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
    stunAnswerWaitMs = 300;  // bounds the cases without an answer
  }
};

struct OpenCase {
  const char* name;
  bool answerI;
  Fault fault;
  bool opens;
};

// Only a parsable answer with the request's id, the response type, the
// server's own address and a MAPPED-ADDRESS yields a socket.
const OpenCase kOpenCases[] = {
    {"Answer", true, Fault::None, true},
    {"NoAnswer", false, Fault::None, false},
    {"WrongId", true, Fault::WrongId, false},
    {"ErrorType", true, Fault::ErrorType, false},
    {"WrongSource", true, Fault::WrongSource, false},
    {"NoMapped", true, Fault::NoMapped, false},
    {"Unparsable", true, Fault::Xor0020, false},
};

class StunOpenSocket : public StunProbe, public ::testing::WithParamInterface<OpenCase> {};

}  // namespace

TEST_P(StunOpenSocket, OpensOnlyOnAnAcceptableAnswer) {
  const OpenCase& c = GetParam();
  Script s;
  s.answerI = c.answerI;
  s.fault = c.fault;
  // The mapped address differs from the local one, so a probe that returned its own port 60010
  // instead of the server's 40000 would fail.
  s.mappedI = kOutside;
  FakeStunServer server(s);
  ASSERT_TRUE(server.Ok());
  StunAddress4 dest = Server();
  StunAddress4 mapped = {0, 0};
  const Socket fd = stunOpenSocket(dest, &mapped, 60010, nullptr, false);
  if (c.opens) {
    ASSERT_GE(fd, 0);
    EXPECT_EQ(BoundPort(fd), 60010);
    EXPECT_EQ(mapped.addr, kOutside.addr);
    EXPECT_EQ(mapped.port, kOutside.port);
    close(fd);
  } else {
    EXPECT_EQ(fd, INVALID_SOCKET);
    // The output still holds its initial zero, so a refused answer must not leak its mapped
    // address to the caller.
    EXPECT_EQ(mapped.port, 0);
    EXPECT_TRUE(PortFree(60010));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StunOpenSocket, ::testing::ValuesIn(kOpenCases),
                         [](const ::testing::TestParamInfo<OpenCase>& i) {
                           return std::string(i.param.name);
                         });

// No server is started here: both calls have to fail on their arguments or for want of an answer.
TEST_F(StunProbe, OpenSocketRefusesAZeroServerOrMissingOutput) {
  StunAddress4 zero = {0, 0};
  StunAddress4 dest = Server();
  StunAddress4 mapped = {0, 0};
  EXPECT_EQ(stunOpenSocket(zero, &mapped, 60010, nullptr, false), INVALID_SOCKET);
  EXPECT_EQ(stunOpenSocket(dest, nullptr, 60010, nullptr, false), INVALID_SOCKET);
}

namespace {

// One run of the pair search over the local ports port, port + 1 and port + 2. With an even start
// such as 60020, the pair is 60020 and 60021 and 60022 is closed; with 60021, the pair is 60022
// and 60023 and 60021 is closed.
struct PairCase {
  const char* name;
  int port;
  StunAddress4 mappedI;  // port 0: the real source port
  bool found;
  uint16_t lowPort;  // public and local port of fd1 (fd2 is one above)
  // The one of the three ports outside the pair, which must be free again after the call; unused
  // when no pair is expected.
  uint16_t closedPort;
};

const PairCase kPairCases[] = {
    // Public ports equal the local ones.
    {"EvenFirst", 60020, {0, 0}, true, 60020, 60022},
    {"OddFirst", 60021, {0, 0}, true, 60022, 60021},
    // Every socket maps to the same public port: no pair.
    {"SameMapping", 60020, kOutside, false, 0, 0},
};

class StunOpenSocketPair : public StunProbe, public ::testing::WithParamInterface<PairCase> {};

}  // namespace

TEST_P(StunOpenSocketPair, KeepsTwoConsecutivePublicPortsFromAnEvenOne) {
  const PairCase& c = GetParam();
  Script s;
  s.mappedI = c.mappedI;
  FakeStunServer server(s);
  ASSERT_TRUE(server.Ok());
  StunAddress4 dest = Server();
  StunAddress4 mapped = {0, 0};
  // Neither a valid result nor -1, so the checks for -1 below prove that the call wrote both
  // outputs.
  int fd1 = 7, fd2 = 7;
  const bool found = stunOpenSocketPair(dest, &mapped, &fd1, &fd2, c.port, nullptr, false);
  EXPECT_EQ(found, c.found);
  if (c.found) {
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(mapped.port, c.lowPort);
    EXPECT_EQ(BoundPort(fd1), c.lowPort);
    EXPECT_EQ(BoundPort(fd2), c.lowPort + 1);
    EXPECT_TRUE(PortFree(c.closedPort));
    close(fd1);
    close(fd2);
  } else {
    EXPECT_EQ(fd1, -1);
    EXPECT_EQ(fd2, -1);
    // Without a pair all three sockets must be closed, not just the last one tried.
    for (int p = c.port; p < c.port + 3; ++p) EXPECT_TRUE(PortFree(static_cast<uint16_t>(p)));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StunOpenSocketPair, ::testing::ValuesIn(kPairCases),
                         [](const ::testing::TestParamInfo<PairCase>& i) {
                           return std::string(i.param.name);
                         });

// Two ways to fail: a silent server, after which all three ports must be free again, and a start
// port of 65534, where the third port would be 65536, above the limit of 65535.
TEST_F(StunProbe, OpenSocketPairFailsWhenOneAnswerIsMissingOrThePortsRunOut) {
  Script s;
  s.answerI = false;
  FakeStunServer server(s);
  ASSERT_TRUE(server.Ok());
  StunAddress4 dest = Server();
  StunAddress4 mapped = {0, 0};
  int fd1 = 7, fd2 = 7;
  EXPECT_FALSE(stunOpenSocketPair(dest, &mapped, &fd1, &fd2, 60030, nullptr, false));
  EXPECT_EQ(fd1, -1);
  EXPECT_EQ(fd2, -1);
  for (int p = 60030; p < 60033; ++p) EXPECT_TRUE(PortFree(static_cast<uint16_t>(p)));
  // port + 2 past the last port number.
  EXPECT_FALSE(stunOpenSocketPair(dest, &mapped, &fd1, &fd2, 65534, nullptr, false));
}

// The address argument works both ways: it brings in the local port to bind and, after an accepted
// answer, holds the mapped address. Each block has its own server, destroyed at the closing brace
// before the next one starts.
TEST_F(StunProbe, StunTestReportsTheMappedAddressOfAnAcceptedAnswerOnly) {
  {
    Script s;
    s.mappedI = kOutside;
    FakeStunServer server(s);
    ASSERT_TRUE(server.Ok());
    StunAddress4 dest = Server();
    StunAddress4 src = {60040, 0};
    int extra = 0;
    stunTest(dest, STUN_TEST_I, false, &src, extra);
    EXPECT_EQ(src.addr, kOutside.addr);
    EXPECT_EQ(src.port, kOutside.port);
    EXPECT_TRUE(PortFree(60040));
  }
  {
    Script s;
    s.mappedI = kOutside;
    s.fault = Fault::WrongId;
    FakeStunServer server(s);
    ASSERT_TRUE(server.Ok());
    StunAddress4 dest = Server();
    StunAddress4 src = {60041, 0};
    int extra = 0;
    stunTest(dest, STUN_TEST_I, false, &src, extra);
    EXPECT_EQ(src.port, 60041);  // untouched
    EXPECT_EQ(src.addr, 0u);
    // Shows that the request did reach the server, so the address above is unchanged because the
    // answer was refused, not because nothing was sent.
    EXPECT_GE(server.requests.load(), 1);
  }
}

TEST_F(StunProbe, FindLocalInterfacesSkipsLoopbackAndStopsAtMax) {
  uint32_t addrs[8] = {0};
  EXPECT_EQ(stunFindLocalInterfaces(addrs, 8), 0);  // only 127.0.0.1
  // The addresses go onto lo inside the private namespace, leaving the host's interfaces alone.
  // The && makes a failure of either command fail the assertion.
  ASSERT_EQ(system("ip addr add 192.0.2.10/24 dev lo label lo:1 && "
                   "ip addr add 192.0.2.11/24 dev lo label lo:2"),
            0);
  ASSERT_EQ(stunFindLocalInterfaces(addrs, 8), 2);
  std::vector<uint32_t> got(addrs, addrs + 2);
  // Sorted so that the test does not depend on the order in which the interfaces are listed.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0], 0xC000020Au);
  EXPECT_EQ(got[1], 0xC000020Bu);
  // Two addresses qualify by now, so a result of 1 comes from the limit; a limit of 0 must give 0.
  EXPECT_EQ(stunFindLocalInterfaces(addrs, 1), 1);
  EXPECT_EQ(stunFindLocalInterfaces(addrs, 0), 0);
}
