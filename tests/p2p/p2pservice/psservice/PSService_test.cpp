// The service's timer schedule (driven tick by tick), its dispatch by the
// command byte, and the whole walk against a fake old peer server on
// 127.0.0.x:8000 in a private network namespace.
#include "p2p/p2pservice/psservice/PSService.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/p2pservice/base/NetLayerAdapter.h"
#include "p2p/p2pservice/psservice/OldPSTestKit.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/UdpService.h"
#include "support/NetNamespace.h"
#include "support/UdpPeer.h"
#include "support/WaitFor.h"

using namespace oldps;

namespace {

const Bytes kSessionKey = {'S', 'e', 's', 's', 'i', 'o', 'n', 'K',
                           'e', 'y', '0', '1', '2', '3', '4', '5'};

class PSServiceTicks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ps.Init(nullptr, "127.0.0.10", "", 20), 0);
    ps.GetChannel()->SetSender(rec.Sender());
    ps.GetChannel()->SetClock(&Clock);
  }
  // Ticks (from..to] and, for each datagram sent, "tick:cmd".
  std::vector<std::string> Run(int from, int to) {
    std::vector<std::string> out;
    for (int t = from + 1; t <= to; ++t) {
      ++Seconds();
      ps.OnTimer(0, t);
      for (const Sent& s : rec.Take())
        out.push_back(std::to_string(t) + ":" + std::to_string(s.Cmd()));
    }
    return out;
  }
  bool Deliver(const Bytes& packet, const char* ip, unsigned short port, bool& loginOK) {
    const Bytes d = Framed(packet);
    return ps.UDP_RecvDataResult(ip, port, reinterpret_cast<const char*>(d.data()),
                                 static_cast<int>(d.size()), loginOK);
  }
  void LogIn(uint16_t interval) {
    bool loginOK = false;
    const unsigned char* key = ps.GetPublicKey();
    ASSERT_TRUE(Deliver(Answer(kPSCmdRedirectRsp, 0, 0, RedirectBody({{20, 9000}}, {}, {}), key),
                        "127.0.0.10", 8000, loginOK));
    ASSERT_TRUE(Deliver(Answer(kPSCmdLoginRsp, 77, 0, LoginBody(kSessionKey, interval, 1, 2), key),
                        "127.0.0.20", 9000, loginOK));
    ASSERT_TRUE(loginOK);
    rec.Take();
  }

  Recorder rec;
  PSService ps;
};

}  // namespace

TEST_F(PSServiceTicks, RedirectScheduleWithoutAnswers) {
  // Before a login the heartbeats have no server to go to: only redirects.
  std::vector<std::string> expected;
  for (int t : {3, 6, 9, 12, 15, 18, 24, 39, 69, 102, 135})
    expected.push_back(std::to_string(t) + ":28");
  EXPECT_EQ(Run(0, 140), expected);
}

TEST_F(PSServiceTicks, HeartbeatIntervalFromLoginAndTimeoutRestart) {
  Run(0, 3);  // first check: a redirect request
  LogIn(30);
  EXPECT_EQ(ps.HeartbeatInterval(), 30);
  // Heartbeats every 30 ticks (the tick counter runs on from the start).
  EXPECT_EQ(Run(3, 93), (std::vector<std::string>{"30:30", "60:30", "90:30"}));
  // No answers: the tenth heartbeat of the session (the login's first)
  // brings the count to 9; the next check relogs in with a redirect at once.
  EXPECT_EQ(Run(93, 272).size(), 6u);
  EXPECT_EQ(ps.GetChannel()->HeartbeatTimeoutCounter(), 9u);
  EXPECT_TRUE(ps.IsLoginOK());
  EXPECT_EQ(Run(272, 273), (std::vector<std::string>{"273:28"}));
  EXPECT_FALSE(ps.IsLoginOK());
  // The redirect schedule starts over as from a fresh start.
  EXPECT_EQ(Run(273, 300), (std::vector<std::string>{"276:28", "279:28", "282:28", "285:28",
                                                     "288:28", "291:28", "297:28"}));
}

TEST_F(PSServiceTicks, DispatchByCommandByte) {
  Run(0, 3);  // the redirect server is known from here on
  bool loginOK = false;
  const Bytes seedAnswer = Framed(Answer(139, 0, 0, Bytes(3, 0), nullptr));
  EXPECT_FALSE(ps.UDP_RecvDataResult("127.0.0.10", 8000,
                                     reinterpret_cast<const char*>(seedAnswer.data()),
                                     static_cast<int>(seedAnswer.size()), loginOK));
  // Too short for frame and command; frame length not the size.
  const char shortOne[] = "\xfe\x03\x00\x00\x0b\xde";
  EXPECT_FALSE(ps.UDP_RecvDataResult("127.0.0.10", 8000, shortOne, 6, loginOK));
  Bytes redirect = Framed(
      Answer(kPSCmdRedirectRsp, 0, 0, RedirectBody({{20, 9000}}, {}, {}), ps.GetPublicKey()));
  redirect[1] = static_cast<unsigned char>(redirect[1] + 1);
  EXPECT_FALSE(ps.UDP_RecvDataResult("127.0.0.10", 8000,
                                     reinterpret_cast<const char*>(redirect.data()),
                                     static_cast<int>(redirect.size()), loginOK));
  EXPECT_FALSE(ps.GetChannel()->IsRedirected());
  // 140 and 143 are taken and do nothing.
  EXPECT_TRUE(Deliver(Answer(140, 0, 0, Bytes(), nullptr), "127.0.0.10", 8000, loginOK));
  Bytes fileIdAnswer = {0, 10, 0xDE, 143, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(Deliver(fileIdAnswer, "127.0.0.10", 8000, loginOK));
  EXPECT_FALSE(loginOK);
  EXPECT_TRUE(rec.Take().empty());
  // An interval of 0 keeps the old one.
  LogIn(0);
  EXPECT_EQ(ps.HeartbeatInterval(), 20);
}

// The walk over the shared UDP socket against a fake old peer server:
// redirect server 127.0.0.10:8000, peer server 127.0.0.20:9000.
TEST(PSServiceWire, LoginHeartbeatAndLogoutAgainstFakeServer) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  publiclib::UdpService* udp = publiclib::Singleton<publiclib::UdpService>::GetInstance();
  ASSERT_TRUE(udp->Init());
  NetLayerAdapter* adapter = publiclib::Singleton<NetLayerAdapter>::GetInstance();
  ASSERT_EQ(adapter->Init(), 0);
  PSService* ps = new PSService();
  ASSERT_EQ(ps->Init(adapter, "127.0.0.10", "", 20), 0);
  static PSService* s_ps = nullptr;
  static std::atomic<bool> s_login{false};
  s_ps = ps;
  adapter->SetDispatcher([](const char* ip, unsigned short port, const char* data, int len) {
    bool ok = false;
    s_ps->UDP_RecvDataResult(ip, port, data, len, ok);
    if (ok) s_login = true;
    return 0;
  });
  testsupport::UdpPeer redirect(8000, 0x7F00000Au);
  testsupport::UdpPeer server(9000, 0x7F000014u);
  ASSERT_TRUE(redirect.Ok());
  ASSERT_TRUE(server.Ok());

  ps->CheckPSDelay();
  std::string d;
  unsigned short from = 0;
  ASSERT_TRUE(redirect.Recv(&d, 3000, &from));
  EXPECT_EQ(static_cast<unsigned char>(d[6]), 28);
  const unsigned char* key = ps->GetPublicKey();
  ASSERT_TRUE(redirect.SendTo(
      from, Str(Framed(Answer(kPSCmdRedirectRsp, 0, 0, RedirectBody({{20, 9000}}, {}, {}), key)))));
  ASSERT_TRUE(server.Recv(&d, 3000));
  EXPECT_EQ(static_cast<unsigned char>(d[6]), 28);
  // An answer from the redirect socket is not the peer server's.
  ASSERT_TRUE(redirect.SendTo(
      from, Str(Framed(Answer(kPSCmdLoginRsp, 5, 0, LoginBody(kSessionKey, 30, 1, 2), key)))));
  ASSERT_TRUE(server.SendTo(
      from, Str(Framed(Answer(kPSCmdLoginRsp, 5, 0, LoginBody(kSessionKey, 30, 1, 2), key)))));
  ASSERT_TRUE(server.Recv(&d, 3000));
  EXPECT_EQ(static_cast<unsigned char>(d[6]), 30);  // heartbeat at once
  // The heartbeat leaves before the dispatch returns.
  EXPECT_TRUE(testsupport::WaitFor([] { return s_login.load(); }));
  EXPECT_TRUE(testsupport::WaitFor([ps] { return ps->HeartbeatInterval() == 30; }));
  EXPECT_TRUE(ps->IsLoginOK());
  EXPECT_EQ(ps->GetUin(), 5u);
  ps->StopService();  // logout
  ASSERT_TRUE(server.Recv(&d, 3000));
  EXPECT_EQ(static_cast<unsigned char>(d[6]), 29);
  EXPECT_FALSE(ps->IsLoginOK());
  adapter->SetDispatcher(nullptr);
  delete ps;
  adapter->DeInit();
  udp->Uninit();
}
