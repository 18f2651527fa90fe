#include "p2p/p2pservice/punchservice/StunNatType.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "FakeStunServer.h"
#include "support/NetNamespace.h"

using namespace punchservice;
using stuntest::FakeStunServer;
using stuntest::Fault;
using stuntest::Script;

namespace {

const int kLocalPort = 60001;
const StunAddress4 kOutside = {40000, 0xC0000207u};  // 192.0.2.7:40000, not local

struct Outcome {
  NatType type;
  bool preservePort = false;
  bool hairpin = false;
  StunAddress4 publicAddr = {0, 0};
  int requestsII = 0;  // test II requests the server saw
};

Outcome RunTest(const Script& script) {
  FakeStunServer server(script);
  EXPECT_TRUE(server.Ok());
  StunAddress4 dest = {stuntest::kPrimaryPort, stuntest::kPrimaryIp};
  StunAddress4 src = {0, 0};
  StunAddress4 spare = {0, 0};
  std::atomic<bool> stop{false};
  Outcome o;
  o.type = stunNatType(dest, false, &o.preservePort, &o.hairpin, kLocalPort, &src, &spare, &stop);
  o.publicAddr = src;
  o.requestsII = server.requestsII.load();
  return o;
}

struct ClassCase {
  const char* name;
  Script script;
  NatType expected;
};

Script Make(bool i, bool ii, bool iii, bool i2, StunAddress4 mapped,
            StunAddress4 mapped2 = {0, 0}) {
  Script s;
  s.answerI = i, s.answerII = ii, s.answerIII = iii, s.answerI2 = i2;
  s.mappedI = mapped, s.mappedI2 = mapped2;
  return s;
}

const StunAddress4 kReal = {0, 0};  // the request's real source
const ClassCase kClassCases[] = {
    {"Open", Make(true, true, false, false, kReal), STUN_NAT_OPEN},
    {"SymmetricFirewall", Make(true, false, true, true, kReal), STUN_NAT_SYMMETRIC_FIREWALL},
    {"FullCone", Make(true, true, true, true, kOutside), STUN_NAT_FULL_CONE},
    {"Restricted", Make(true, false, true, true, kOutside), STUN_NAT_RESTRICTED},
    {"PortRestricted", Make(true, false, false, true, kOutside), STUN_NAT_PORT_RESTRICTED},
    {"PortRestrictedWithoutI2", Make(true, false, false, false, kOutside),
     STUN_NAT_PORT_RESTRICTED},
    {"Symmetric", Make(true, false, true, true, kOutside, {40002, 0xC0000207u}),
     STUN_NAT_SYMMETRIC},
    {"Blocked", Make(false, true, true, true, kReal), STUN_NAT_BLOCKED},
};

class StunClassification : public ::testing::TestWithParam<ClassCase> {};

}  // namespace

TEST_P(StunClassification, ScriptedServerGivesTheType) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  const ClassCase& c = GetParam();
  const Outcome o = RunTest(c.script);
  EXPECT_EQ(o.type, c.expected);
  if (c.script.answerI) {
    const bool translated = c.script.mappedI.port != 0;
    EXPECT_EQ(o.preservePort, !translated);
    EXPECT_EQ(o.publicAddr.port, translated ? kOutside.port : kLocalPort);
    // Without translation the probe to the own public address comes back.
    EXPECT_EQ(o.hairpin, !translated);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StunClassification, ::testing::ValuesIn(kClassCases),
                         [](const ::testing::TestParamInfo<ClassCase>& i) {
                           return std::string(i.param.name);
                         });

// A server whose answer to test I is not acceptable is no server at all:
// test II is answered, so accepting the faulty answer would report OPEN.
class StunFaultyAnswer : public ::testing::TestWithParam<Fault> {};

TEST_P(StunFaultyAnswer, IsIgnored) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  Script s = Make(true, true, true, true, kReal);
  s.fault = GetParam();
  EXPECT_EQ(RunTest(s).type, STUN_NAT_BLOCKED);
}

std::string FaultName(const ::testing::TestParamInfo<Fault>& i) {
  static const char* const names[] = {"None", "WrongId", "ErrorType", "WrongSource", "NoMapped"};
  return names[static_cast<int>(i.param)];
}

INSTANTIATE_TEST_SUITE_P(Faults, StunFaultyAnswer,
                         ::testing::Values(Fault::WrongId, Fault::ErrorType, Fault::WrongSource,
                                           Fault::NoMapped),
                         FaultName);

TEST(StunNatType, UnknownComprehensionRequiredAttributeAfterTheAddressesStillCounts) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  Script s = Make(true, true, false, false, kReal);
  s.fault = Fault::Xor0020;
  EXPECT_EQ(RunTest(s).type, STUN_NAT_OPEN);
}

// The first answer to test I restarts the count of passes; a second copy
// of it, arriving passes later, changes nothing: neither the result nor the
// number of passes (each pass asks test II once more).
TEST(StunNatType, ASecondAnswerToTestIChangesNothing) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  Script once = Make(true, false, false, false, kOutside);
  Script twice = once;
  twice.duplicateIAfterMs = 900;
  const Outcome a = RunTest(once);
  const Outcome b = RunTest(twice);
  EXPECT_EQ(a.type, STUN_NAT_PORT_RESTRICTED);
  EXPECT_EQ(b.type, a.type);
  EXPECT_EQ(b.publicAddr.addr, a.publicAddr.addr);
  EXPECT_EQ(b.publicAddr.port, a.publicAddr.port);
  // One pass before the answer, seven after it.
  EXPECT_EQ(a.requestsII, 8);
  EXPECT_EQ(b.requestsII, a.requestsII);
}

TEST(StunNatType, JunkDatagramsDoNotMakeItOpen) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  // No server at all; a sender on another address throws datagrams whose
  // first id byte names tests I and II, in reply form and as bare headers.
  std::atomic<bool> done{false};
  std::thread junk([&] {
    uint16_t port = 3478;
    const Socket fd = openPort(port, stuntest::kPrimaryIp, false);
    unsigned char m[32] = {0x01, 0x01, 0x00, 0x0C};
    m[4] = 1;
    // A MAPPED-ADDRESS of 127.0.0.1:60001.
    const unsigned char attr[12] = {0, 1, 0, 8, 0, 1, 0xEA, 0x61, 127, 0, 0, 1};
    memcpy(m + 20, attr, sizeof(attr));
    while (!done) {
      for (int test = 1; test <= 3; ++test) {
        m[4] = static_cast<unsigned char>(test);
        sendMessage(fd, reinterpret_cast<char*>(m), 32, 0x7F000001u, 60001, false);
        sendMessage(fd, reinterpret_cast<char*>(m), 32, 0x7F000001u, 60002, false);
        sendMessage(fd, reinterpret_cast<char*>(m), 20, 0x7F000001u, 60001, false);
      }
      usleep(20000);
    }
    close(fd);
  });
  StunAddress4 dest = {stuntest::kPrimaryPort, stuntest::kPrimaryIp};
  std::atomic<bool> stop{false};
  bool preserve = false, hairpin = false;
  const NatType t =
      stunNatType(dest, false, &preserve, &hairpin, kLocalPort, nullptr, nullptr, &stop);
  done = true;
  junk.join();
  EXPECT_EQ(t, STUN_NAT_BLOCKED);
  EXPECT_FALSE(hairpin);
}

TEST(StunNatType, StopFlagAndBusyPorts) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  StunAddress4 dest = {stuntest::kPrimaryPort, stuntest::kPrimaryIp};
  std::atomic<bool> stop{true};
  EXPECT_EQ(stunNatType(dest, false, nullptr, nullptr, kLocalPort, nullptr, nullptr, &stop),
            STUN_NAT_STOPPED);
  // Both sockets were closed again: the ports are free.
  uint16_t p1 = 60001, p2 = 60002;
  const Socket a = openPort(p1, 0, false);
  const Socket b = openPort(p2, 0, false);
  EXPECT_GE(a, 0);
  EXPECT_GE(b, 0);
  // Now held by us: the test cannot open its second socket.
  stop = false;
  close(a);
  EXPECT_EQ(stunNatType(dest, false, nullptr, nullptr, kLocalPort, nullptr, nullptr, &stop),
            STUN_NAT_FAILURE);
  close(b);
}

TEST(StunBuildReq, IdCarriesTheTestNumberAndChangeFlags) {
  StunAtrString none;
  memset(&none, 0, sizeof(none));
  StunMessage a, b;
  stunBuildReqSimple(&a, none, true, true, 11);
  stunBuildReqSimple(&b, none, false, true, 11);
  EXPECT_EQ(a.header.type, BindRequestMsg);
  EXPECT_EQ(a.header.id.octet[0], 11);
  EXPECT_TRUE(a.hasChangeRequest);
  EXPECT_EQ(a.changeRequest, 6u);
  EXPECT_EQ(b.changeRequest, 4u);
  EXPECT_FALSE(a.hasUsername);
  EXPECT_FALSE(a.header.id == b.header.id);
}
