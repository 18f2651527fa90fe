// Start-up and stop of the P2P base service against loopback fakes of the
// STUN server, the punch server and an old peer server, inside a private
// network namespace (the shared UDP socket binds the daemon's ports).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "p2p/p2pservice/NetLayerAdapter.h"
#include "p2p/p2pservice/P2PBaseService.h"
#include "p2p/p2pservice/P2PDownloader.h"
#include "p2p/p2pservice/P2PGlobalInfo.h"
#include "p2p/p2pservice/psservice/PSService.h"
#include "p2p/p2pservice/punchservice/FakeStunServer.h"
#include "p2p/p2pservice/punchservice/NatSocket.h"
#include "p2p/p2pservice/punchservice/PunchProtocol.h"
#include "p2p/p2pservice/punchservice/PunchService.h"
#include "p2p/p2pservice/punchservice/StunService.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/Dns.h"
#include "publiclib/network/UdpService.h"
#include "support/NetNamespace.h"
#include "support/TempDir.h"
#include "support/UdpPeer.h"
#include "support/WaitFor.h"

using publiclib::Singleton;
using namespace punchservice;
using namespace punchservice::PunchProtocol;

namespace {

const uint32_t kPunchIp = 0x7F000004u;  // 127.0.0.4
const uint16_t kPunchPort = 8000;

// Stands in for DNS. The two test names map to the loopback fakes, and any other name returns -2
// with out left untouched, so a lookup cannot reach a real server.
int Resolve(const char* host, std::vector<unsigned>& out) {
  if (strcmp(host, "stun.test.vidhub.invalid") == 0) {
    out.push_back(stuntest::kPrimaryIp);
    return 0;
  }
  if (strcmp(host, "punch.test.vidhub.invalid") == 0) {
    out.push_back(kPunchIp);
    return 0;
  }
  return -2;
}

// One punch-server socket that records what the client sends.
class FakePunchServer {
 public:
  FakePunchServer() {
    uint16_t port = kPunchPort;
    m_fd = openPort(port, kPunchIp, false);
  }
  ~FakePunchServer() {
    if (m_fd >= 0) close(m_fd);
  }
  // Check this before RecvCmd, because FD_SET on a negative descriptor is undefined.
  bool Ok() const { return m_fd >= 0; }
  // Waits up to ms for a datagram with command cmd. Datagrams carrying other commands are read and
  // dropped, so messages have to be awaited in the order the client sends them.
  bool RecvCmd(int cmd, Received& msg, int ms = 5000) {
    const uint64_t end = GetUpTimeMS() + static_cast<uint64_t>(ms);
    while (GetUpTimeMS() < end) {
      // select overwrites the set and may change the timeout, so both are rebuilt on each pass.
      // The 50 ms slice lets the loop recheck the deadline while the socket is quiet.
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(m_fd, &fds);
      struct timeval tv = {0, 50000};
      if (select(m_fd + 1, &fds, nullptr, nullptr, &tv) <= 0) continue;
      char buf[2048];
      int len = sizeof(buf);
      if (!getMessage(m_fd, buf, &len, &clientIp, &clientPort, false)) continue;
      // Only a bad head is refused here. A message whose body failed to decode still matches on
      // its command, so the caller has to check the fields it relies on.
      if (Decode(buf, static_cast<size_t>(len), msg) != DECODE_BAD_HEAD && msg.head.cmd == cmd)
        return true;
    }
    return false;
  }
  // Replies to the sender of the last datagram RecvCmd read, so a RecvCmd must have succeeded
  // first; until then the address is 0:0.
  void Send(const std::vector<uint8_t>& bytes) {
    sendMessage(m_fd, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                clientIp, clientPort, false);
  }
  uint32_t clientIp = 0;
  uint16_t clientPort = 0;

 private:
  int m_fd = -1;
};

typedef std::vector<unsigned char> Bytes;

// Appends the low width bytes of v, highest first: PutBE(out, 8000, 2) adds 0x1F 0x40.
void PutBE(Bytes& out, uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A plain seed answer naming one peer at 127.0.0.1:peerPort behind the punch
// server above.
std::string SeedAnswerFor(uint16_t serial, uint32_t uin, int nat, uint16_t peerPort) {
  Bytes body = {1};
  PutBE(body, uin, 4);
  // The NAT type sits above the two lowest bits: nat 2 gives 1 | (2 << 2) = 9.
  body.push_back(static_cast<unsigned char>(1 | (nat << 2)));
  body.push_back(0);
  // Address octets go last-first and ports low byte first, so 0x10 0x27 reads as 0x2710 = 10000.
  body.insert(body.end(), {1, 0, 0, 127, 0x10, 0x27});  // inner 127.0.0.1:10000
  body.insert(body.end(), {1, 0, 0, 127});              // outer 127.0.0.1
  body.push_back(static_cast<unsigned char>(peerPort));
  body.push_back(static_cast<unsigned char>(peerPort >> 8));
  PutBE(body, 0, 6);
  // Extension marker 7, then a peer count that must equal the 1 at the start of the body, or the
  // punch server is ignored. Each peer takes 7 bytes, and here address and port are big-endian,
  // unlike in the record above.
  body.insert(body.end(), {7, 1});
  PutBE(body, kPunchIp, 4);
  PutBE(body, kPunchPort, 2);
  body.push_back(0);
  Bytes packet;
  // The length covers the 11 header bytes, itself included, plus the body: 11 + 34 = 45.
  PutBE(packet, static_cast<uint32_t>(11 + body.size()), 2);
  packet.insert(packet.end(), {0xFF, 139});
  PutBE(packet, serial, 2);
  PutBE(packet, 0, 4);
  packet.push_back(0);
  packet.insert(packet.end(), body.begin(), body.end());
  // The high length byte can be a fixed 0 because the 45-byte packet fits in one byte. The three
  // frame bytes put command 139 at offset 6 of the datagram.
  Bytes frame = {0xFE, static_cast<unsigned char>(packet.size()), 0};
  frame.insert(frame.end(), packet.begin(), packet.end());
  return std::string(frame.begin(), frame.end());
}

// Counts 13-byte datagrams with command 12 at offset 6 until the peer stays quiet for ms or 100
// are found. Waiting for quiet means an expected count of 5 also catches a sixth hello.
size_t CountHellos(testsupport::UdpPeer& peer, int ms = 500) {
  size_t n = 0;
  std::string d;
  while (n < 100 && peer.Recv(&d, ms))
    if (d.size() == 13 && static_cast<unsigned char>(d[6]) == 0x0C) ++n;
  return n;
}

}  // namespace

TEST(P2PBaseServiceStartup, StunPunchAndSeedRoadsThenStop) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  if (system("ip addr add 127.0.0.2/8 dev lo label lo:1") != 0) GTEST_SKIP() << "no address";
  // Must be installed before the service starts, since the STUN and punch host names resolve only
  // through it.
  publiclib::Dns::SetResolver(&Resolve);
  stuntest::Script script;
  script.answerI = script.answerI2 = true;  // two mappings: symmetric
  script.mappedI = {40000, 0x7F000063u};
  script.mappedI2 = {40002, 0x7F000063u};
  stuntest::FakeStunServer stun(script);
  ASSERT_TRUE(stun.Ok());
  FakePunchServer punch;
  ASSERT_TRUE(punch.Ok());
  testsupport::TempDir dir;
  // A fresh directory keeps a NAT type cached by another run from satisfying the wait below.
  P2PBaseService::StunCacheFile = dir.path() + "/stun.ini";

  publiclib::UdpService* udp = Singleton<publiclib::UdpService>::GetInstance();
  ASSERT_TRUE(udp->Init());
  NetLayerAdapter* adapter = Singleton<NetLayerAdapter>::GetInstance();
  ASSERT_EQ(adapter->Init(), 0);
  P2PBaseService* base = P2PBaseService::GetInstance();
  ASSERT_NE(base, nullptr);
  P2PBaseService_ServerParams params;
  // Fills the defaults first; the four assignments below then point STUN and punch at the fakes.
  P2PDownloader::FillServerParams(params);
  params.stunHost = "stun.test.vidhub.invalid";
  params.stunPort = stuntest::kPrimaryPort;
  params.punchHost = "punch.test.vidhub.invalid";
  params.punchPort = kPunchPort;
  ASSERT_EQ(base->InitP2PBaseService(adapter, params), 0);
  ASSERT_EQ(base->StartP2PBaseService(), 0);

  // STUN: the NAT type reaches the run-time state and the old record.
  ASSERT_TRUE(
      testsupport::WaitFor([] { return zmp2p::P2PGlobalInfo::NatType.load() == 4; }, 10000));
  EXPECT_EQ(base->GetPSService()->GetNat(), TNAT_SYMMETRIC);
  EXPECT_EQ(zmp2p::P2PGlobalInfo::UdpLocalPort.load(), udp->GetLocalPort());

  // The peer-server login grants a uin and names our public address; the
  // punch client logs in under that uin.
  zmp2p::P2PGlobalInfo::PeerServerUin = 4242;
  zmp2p::P2PGlobalInfo::UdpRealIP = 0x7F000063u;  // 127.0.0.99
  zmp2p::P2PGlobalInfo::UdpRealPort = 5555;
  // The test plays the login's part by writing the globals itself, so uin and public address must
  // be in place before this call.
  base->onPSLoginOK();
  Received m;
  ASSERT_TRUE(punch.RecvCmd(PUNCH_CMD_LOGIN, m));
  ServerAnswer ok;
  ok.head.cmd = PUNCH_CMD_LOGIN_RSP;
  punch.Send(Encode(ok));
  ASSERT_TRUE(testsupport::WaitFor([&] { return base->GetPunchStats().punchLoginOK; }));
  EXPECT_EQ(zmp2p::P2PGlobalInfo::PunchServerIP.load(), kPunchIp);
  EXPECT_EQ(zmp2p::P2PGlobalInfo::PunchServerPort.load(), kPunchPort);
  EXPECT_EQ(zmp2p::P2PGlobalInfo::GetPunchServerIPStr(), "127.0.0.4");

  // A seed answer to our query: hellos go to the peer, the relay request
  // names our public address, and the peer's first hello is a success.
  testsupport::UdpPeer target, oldPS;
  ASSERT_TRUE(target.Ok() && oldPS.Ok());
  // Registers serial and sender before the answer goes out; an answer that matches no outstanding
  // query is dropped.
  base->ExpectSeedAnswer(321, "127.0.0.1", oldPS.Port());
  ASSERT_TRUE(
      oldPS.SendTo(udp->GetLocalPort(), SeedAnswerFor(321, 777, TNAT_UNKNOWN, target.Port())));
  ASSERT_TRUE(punch.RecvCmd(PUNCH_CMD_DIRECT_RELAY_DATA, m));
  EXPECT_EQ(m.relay.serial, 321);
  EXPECT_EQ(m.relay.uin, 777u);
  EXPECT_EQ(m.relay.ip2, "127.0.0.99");
  EXPECT_EQ(m.relay.port2, 5555);
  EXPECT_EQ(CountHellos(target), 5u);
  EXPECT_EQ(base->GetPunchStats().punchesStarted, 1);
  const std::string key = "127.0.0.1:" + std::to_string(target.Port());
  // 0 rather than -1: starting the punch has already made an entry for the peer, but no hello has
  // come back yet.
  EXPECT_EQ(base->HelloCount(key), 0);
  EXPECT_TRUE(base->hasSuchPeerInPunchingPoll(777));
  // The explicit length 13 is needed because the bytes contain zeros. The serial 0x0141 is 321,
  // that of the seed answer.
  std::string hello("\xFE\x0A\x00\x00\x0A\xDE\x0C\x01\x41\x00\x00\x00\x00", 13);
  ASSERT_TRUE(target.SendTo(udp->GetLocalPort(), hello));
  ASSERT_TRUE(testsupport::WaitFor([&] { return base->HelloCount(key) == 1; }));
  EXPECT_EQ(base->GetPunchStats().punchSuccess, 1);

  // A relayed punch request through the punch server is answered with hellos.
  RelayDataReq relay;
  relay.head.cmd = PUNCH_CMD_RELAY_DATA;
  relay.serial = 99;
  relay.ip = "127.0.0.4";
  relay.port = kPunchPort;
  relay.uin = 4242;
  // The hellos go to ip2:port2, while ip and port name the punch server itself.
  relay.ip2 = "127.0.0.1";
  relay.port2 = target.Port();
  punch.Send(Encode(relay));
  // The earlier count drained the first five, so these five all answer the relayed request.
  EXPECT_EQ(CountHellos(target), 5u);

  // Stop: the punch client logs out and its thread ends.
  EXPECT_EQ(base->StopP2PBaseService(), 0);
  // The logout waits in the fake's socket buffer during the stop, so it can still be read
  // afterwards.
  EXPECT_TRUE(punch.RecvCmd(PUNCH_CMD_LOGOUT, m, 2000));
  EXPECT_FALSE(CPunchService::GetInstance()->IsRunning());
  // Taken down in reverse order of start-up: service, adapter, then the UDP socket they share.
  adapter->DeInit();
  udp->Uninit();
}
