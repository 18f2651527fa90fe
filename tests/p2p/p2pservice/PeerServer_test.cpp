#include "p2p/p2pservice/PeerServer.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "GlobalInfo.h"
#include "p2p/p2pservice/PeerServerProtocol.h"
#include "p2p/p2pservice/base/NetLayerAdapter.h"
#include "p2p/p2pservice/base/P2PCipher.h"
#include "p2p/p2pservice/base/P2PConfig.h"
#include "p2p/p2pservice/base/P2PGlobalInfo.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/UdpService.h"
#include "publiclib/videocomm/CVideoPacket.h"
#include "support/MoxFrame.h"
#include "support/NetNamespace.h"
#include "support/OwnProcess.h"
#include "support/UdpPeer.h"
#include "support/WaitFor.h"

// These cases need a process of their own: the UDP service singleton keeps the port an earlier case
// bound.
VIDHUB_OWN_PROCESS("PeerServer.LoginBackOffGrowsToItsCap");
VIDHUB_OWN_PROCESS("PeerServerTest.LoginRoundTripAcceptsOnlyTheLoginServer");
VIDHUB_OWN_PROCESS("PeerServerTest.ParseProtocolResultTable");

using namespace p2p_server;
using publiclib::Singleton;
using testsupport::UdpPeer;
using zmp2p::P2PGlobalInfo;
using zmp2p::PeerServer;

namespace {

std::atomic<int64_t> g_now{100000};
int64_t FakeNow() { return g_now.load(); }

std::atomic<int> g_loginOk{0};
std::atomic<int> g_fullReports{0};
std::atomic<bool> g_hookSawFreeLock{false};

// Takes the client's lock from another thread and joins it: it would hang
// if the login hook ran under that lock.
void LoginOkHook() {
  std::thread t([] { PeerServer::GetInstance()->QueuedReportCount(); });
  t.join();
  g_hookSawFreeLock = true;
  ++g_loginOk;
}
void FullReportHook() { ++g_fullReports; }

int Dispatch(const char* ip, unsigned short port, const char* data, int len) {
  PeerServer::GetInstance()->OfferDatagram(ip, port, data, len);
  return 1;
}

const uint32_t kLoopback = 0x7F000001u;

template <class M>
std::string Frame(uint16_t cmd, const M& m) {
  return testsupport::MoxFrame(
      cmd, [&](loam::MoxOutputStream<loam::BufferWriter>& os) { m.writeTo(os); });
}

LoginReply Accept(int64_t uin, int16_t interval, int16_t maxMissed) {
  LoginReply r;
  r.uin = uin;
  r.userKey = "user-key-1";
  r.heartbeat.interval = interval;
  r.heartbeat.maxMissed = maxMissed;
  return r;
}

ResultReply Result(int32_t code) {
  ResultReply r;
  r.result = code;
  return r;
}

StPSSvrInfo Server(uint16_t port, bool portNumber = true) {
  StPSSvrInfo s;
  s.address = static_cast<int32_t>(AddressNumber(kLoopback));
  s.port = static_cast<int16_t>(portNumber ? PortNumber(port) : port);
  return s;
}

// The four services on loopback and the shared socket, in a private network
// namespace; the client's timer is driven by hand with a fake clock.
// (Each case runs in its own process: the namespace is entered before the
// fixture's sockets are made.)
class PeerServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_namespace = testsupport::EnterPrivateNetNamespace(); }
  void SetUp() override {
    if (!s_namespace) GTEST_SKIP() << "no private network namespace";
    udp = Singleton<publiclib::UdpService>::GetInstance();
    ASSERT_TRUE(udp->Init());
    adapter = Singleton<NetLayerAdapter>::GetInstance();
    ASSERT_EQ(adapter->Init(), 0);
    adapter->SetDispatcher(&Dispatch);
    ASSERT_TRUE(login.Ok() && heartbeat.Ok() && report.Ok() && query.Ok());
    P2PConfig::PeerServerLoginHost = "127.0.0.1";
    P2PConfig::PeerServerHeartBeatHost = "127.0.0.1";
    P2PConfig::PeerServerReportSourceHost = "127.0.0.1";
    P2PConfig::PeerServerQuerySeedHost = "127.0.0.1";
    P2PConfig::PeerServerLoginPort = login.Port();
    P2PConfig::PeerServerHeartBeatPort = heartbeat.Port();
    P2PConfig::PeerServerReportSourcePort = report.Port();
    P2PConfig::PeerServerQuerySeedPort = query.Port();
    ps = PeerServer::GetInstance();
    ASSERT_NE(ps, nullptr);
    ps->SetClock(&FakeNow);
    ps->SetLoginOkHook(&LoginOkHook);
    ps->SetFullReportHook(&FullReportHook);
  }
  void TearDown() override {
    if (ps != nullptr) ps->Stop();
    if (adapter != nullptr) adapter->DeInit();
    if (udp != nullptr) udp->Uninit();
  }

  // The next datagram at peer must be a request of cmd; its frame goes to
  // *packet and its body to *body.
  template <class M>
  bool Expect(UdpPeer& peer, uint16_t cmd, M* body, CVideoPacket* packet = nullptr) {
    std::string d;
    if (!peer.Recv(&d, 2000)) return false;
    CVideoPacket local;
    CVideoPacket& p = packet != nullptr ? *packet : local;
    if (p.set_packet(reinterpret_cast<const unsigned char*>(d.data()),
                     static_cast<uint32_t>(d.size())) != 0 ||
        p.decode() != 0 || p.command() != cmd)
      return false;
    loam::MoxInputStream<loam::BufferReader> is(p.payload.data(), p.payload.size());
    try {
      body->readFrom(is);
    } catch (...) {
      return false;
    }
    return true;
  }
  static bool Silent(UdpPeer& peer, int ms = 300) {
    std::string d;
    return !peer.Recv(&d, ms);
  }
  template <class M>
  void Reply(UdpPeer& from, uint16_t cmd, const M& body) {
    ASSERT_TRUE(from.SendTo(udp->GetLocalPort(), Frame(cmd, body)));
  }
  void LogIn(int16_t interval = 3, int16_t maxMissed = 2) {
    ASSERT_EQ(ps->Login(), 0);
    LoginRequest req;
    ASSERT_TRUE(Expect(login, PS_LOGIN_CMD, &req));
    Reply(login, PS_LOGIN_CMD, Accept(777, interval, maxMissed));
    ASSERT_TRUE(testsupport::WaitFor([&] { return ps->GetState() == PeerServer::kLoggedIn; }));
  }

  static bool s_namespace;
  publiclib::UdpService* udp = nullptr;
  NetLayerAdapter* adapter = nullptr;
  PeerServer* ps = nullptr;
  UdpPeer login, heartbeat, report, query;
};

bool PeerServerTest::s_namespace = false;

}  // namespace

// Login round trip: the request's header and body, a forged acceptance from
// another port ignored, the genuine one installing uin, key and addresses
// (a real port above 0x8000) and calling both hooks without the lock held.
TEST_F(PeerServerTest, LoginRoundTripAcceptsOnlyTheLoginServer) {
  GlobalInfo::GUID = "guid-0001";
  P2PGlobalInfo::UdpLocalIP = 0xC0A80102u;
  P2PGlobalInfo::UdpLocalPort = 8000;
  ASSERT_EQ(ps->Login(), 0);
  LoginRequest req;
  CVideoPacket head;
  ASSERT_TRUE(Expect(login, PS_LOGIN_CMD, &req, &head));
  EXPECT_EQ(head.uin, 0);
  EXPECT_EQ(head.headKind, 1);
  EXPECT_EQ(head.platform, GlobalInfo::Platform);
  EXPECT_TRUE(head.loginTokens.empty());
  EXPECT_EQ(req.version.version, "1.0.0.0045");
  EXPECT_EQ(req.guid, "guid-0001");
  EXPECT_EQ(req.localAddress, 0x0201A8C0u);
  EXPECT_EQ(req.localPort, 0x401F);
  char key[16] = {0};
  memcpy(key, PeerServer::LoginKey.data(), 16);
  char plain[64];
  int plainLen = sizeof(plain);
  ASSERT_EQ(P2P_Decrypt(req.guidProof.data(), static_cast<int>(req.guidProof.size()), key, plain,
                        &plainLen),
            1);
  EXPECT_EQ(std::string(plain, static_cast<size_t>(plainLen)), "guid-0001");
  EXPECT_EQ(ps->GetLoginAttempts(), 1);

  UdpPeer rogue;
  ASSERT_TRUE(rogue.Ok());
  Reply(rogue, PS_LOGIN_CMD, Accept(666, 3, 2));
  usleep(200000);
  EXPECT_EQ(ps->GetState(), PeerServer::kNotLoggedIn);
  EXPECT_EQ(g_loginOk.load(), 0);

  LoginReply ok = Accept(777, 3, 2);
  ok.realAddress = AddressNumber(0x7F000063u);
  ok.realPort = PortNumber(40000);
  Reply(login, PS_LOGIN_CMD, ok);
  ASSERT_TRUE(testsupport::WaitFor([] { return g_fullReports.load() == 1; }));
  EXPECT_EQ(ps->GetState(), PeerServer::kLoggedIn);
  EXPECT_EQ(g_loginOk.load(), 1);
  EXPECT_TRUE(g_hookSawFreeLock.load());
  EXPECT_EQ(P2PGlobalInfo::PeerServerUin.load(), 777);
  EXPECT_EQ(P2PGlobalInfo::GetPeerServerUserKey(), "user-key-1");
  EXPECT_EQ(P2PGlobalInfo::PeerServerIP.load(), kLoopback);
  EXPECT_EQ(P2PGlobalInfo::PeerServerPort.load(), login.Port());
  EXPECT_EQ(P2PGlobalInfo::UdpRealIP.load(), 0x7F000063u);
  EXPECT_EQ(P2PGlobalInfo::UdpRealPort.load(), 40000);
  EXPECT_EQ(ps->GetLoginAttempts(), 0);
  EXPECT_EQ(ps->GetHeartbeatInterval(), 3);

  // Stop logs out to the login server.
  ps->Stop();
  LogoutRequest bye;
  ASSERT_TRUE(Expect(login, PS_LOGOUT_CMD, &bye, &head));
  EXPECT_EQ(head.uin, 777);
  EXPECT_EQ(ps->GetState(), PeerServer::kLoggedOut);
}

// Heartbeats go on the ticks that are multiples of the interval, carry the
// token and the counters (which they zero); an answered one waits for the
// next multiple; an unanswered one is resent every tick after 3000 ms, and
// the miss past the maximum starts a new login.
TEST_F(PeerServerTest, HeartbeatScheduleLossAndRelogin) {
  LogIn(3, 2);
  zmp2p::PSHeartBeatInfo& info = P2PGlobalInfo::PSHBInfo;
  info.uploadKBSum = 30;
  info.dataReqCounter = 7;
  GlobalInfo::FreeMemorySize = -5;  // the heartbeat reads the figures afresh
  GlobalInfo::AppMemorySize = -5.0;
  ps->OnTimer(0, 1);
  EXPECT_TRUE(Silent(heartbeat, 100));
  ps->OnTimer(0, 3);
  HeartbeatRequest hb;
  CVideoPacket head;
  ASSERT_TRUE(Expect(heartbeat, PS_HEARTBEAT_CMD, &hb, &head));
  EXPECT_EQ(GlobalInfo::P2PHeartBeatErrorCode.load(), -1);
  EXPECT_EQ(head.uin, 777);
  EXPECT_EQ(head.headKind, 1);
  ASSERT_EQ(head.loginTokens.size(), 1u);
  EXPECT_EQ(head.loginTokens[0].key, "user-key-1");
  EXPECT_EQ(head.loginTokens[0].keyType, 1);
  EXPECT_EQ(head.loginTokens[0].uin, 777);
  EXPECT_EQ(hb.uploadSpeed, 10u);
  EXPECT_EQ(hb.piecesRequested, 7u);
  EXPECT_EQ(hb.interval, 3);
  EXPECT_GT(hb.freeMemory, 0);
  EXPECT_GT(hb.appMemory, 0);
  EXPECT_EQ(info.uploadKBSum.load(), 0u);
  EXPECT_EQ(info.dataReqCounter.load(), 0u);

  HeartbeatReply fine;
  Reply(heartbeat, PS_HEARTBEAT_CMD, fine);
  ASSERT_TRUE(testsupport::WaitFor([] { return GlobalInfo::P2PHeartBeatErrorCode.load() == 0; }));
  ps->OnTimer(0, 4);
  EXPECT_TRUE(Silent(heartbeat, 100));

  ps->OnTimer(0, 6);
  ASSERT_TRUE(Expect(heartbeat, PS_HEARTBEAT_CMD, &hb));
  g_now += 3000;  // not past the time-out yet
  ps->OnTimer(0, 7);
  EXPECT_TRUE(Silent(heartbeat, 100));
  for (int miss = 1; miss <= 2; ++miss) {
    g_now += 3001;
    ps->OnTimer(0, 7 + miss);
    ASSERT_TRUE(Expect(heartbeat, PS_HEARTBEAT_CMD, &hb)) << miss;
    EXPECT_EQ(ps->GetMissedHeartbeats(), miss);
  }
  g_now += 3001;
  ps->OnTimer(0, 10);
  LoginRequest again;
  ASSERT_TRUE(Expect(login, PS_LOGIN_CMD, &again));
  EXPECT_TRUE(Silent(heartbeat, 100));
  EXPECT_EQ(ps->GetState(), PeerServer::kLoggedIn);  // until the login reply
  EXPECT_EQ(ps->GetMissedHeartbeats(), 0);

  // A login reply without heartbeat parameters: every 20th tick.
  Reply(login, PS_LOGIN_CMD, Result(0));
  ASSERT_TRUE(testsupport::WaitFor([] { return g_loginOk.load() == 2; }));
  EXPECT_EQ(ps->GetHeartbeatInterval(), 0);
  ps->OnTimer(0, 19);
  EXPECT_TRUE(Silent(heartbeat, 100));
  ps->OnTimer(0, 20);
  ASSERT_TRUE(Expect(heartbeat, PS_HEARTBEAT_CMD, &hb));
  EXPECT_EQ(hb.interval, 20);

  // While uploading is forbidden no heartbeat goes out.
  Reply(heartbeat, PS_HEARTBEAT_CMD, fine);
  ASSERT_TRUE(testsupport::WaitFor([] { return GlobalInfo::P2PHeartBeatErrorCode.load() == 0; }));
  GlobalInfo::UploadForbid = true;
  ps->OnTimer(0, 40);
  ps->OnPunchLoginOK();
  GlobalInfo::UploadForbid = false;
  EXPECT_TRUE(Silent(heartbeat, 100));
}

// A redirect names two login servers (the second is also a query server):
// the first failure moves to the second, the second failure sends nothing.
// A redirect that then arrives through the query session replaces that
// session inside its own callback (freed later, never there).
TEST_F(PeerServerTest, RedirectWalksTheServerListAndReplacesQuerySessions) {
  UdpPeer a, q, q2;
  ASSERT_TRUE(a.Ok() && q.Ok() && q2.Ok());
  ASSERT_EQ(ps->Login(), 0);
  LoginRequest req;
  ASSERT_TRUE(Expect(login, PS_LOGIN_CMD, &req));
  LoginReply redirect;
  redirect.result = PS_RESULT_REDIRECT;
  redirect.servers.loginServers = {Server(a.Port()), Server(q.Port())};
  redirect.servers.queryServers = {Server(q.Port(), false)};
  Reply(login, PS_LOGIN_CMD, redirect);
  ASSERT_TRUE(Expect(a, PS_LOGIN_CMD, &req));
  EXPECT_EQ(ps->GetState(), PeerServer::kRedirected);
  EXPECT_EQ(ps->QuerySessionCount(), 1u);
  EXPECT_EQ(ps->GetLoginAttempts(), 1);

  Reply(a, PS_LOGIN_CMD, Result(500));
  ASSERT_TRUE(Expect(q, PS_LOGIN_CMD, &req));
  EXPECT_EQ(ps->GetState(), PeerServer::kNotLoggedIn);
  Reply(q, PS_LOGIN_CMD, Result(PS_RESULT_RELOGIN));  // an ordinary failure here
  EXPECT_TRUE(Silent(a) && Silent(q) && Silent(login, 50));

  // Through the query session: q is still the login server in use.
  LoginReply again;
  again.result = PS_RESULT_REDIRECT;
  again.servers.loginServers = {Server(a.Port())};
  again.servers.queryServers = {Server(q2.Port(), false)};
  Reply(q, PS_LOGIN_CMD, again);
  ASSERT_TRUE(Expect(a, PS_LOGIN_CMD, &req));
  EXPECT_EQ(ps->QuerySessionCount(), 1u);
  // The old session no longer claims q's datagrams: the next one reaches
  // the catch-all (and frees the replaced session on the way).
  const unsigned long before = adapter->ReceivedCount();
  Reply(q, PS_QUERY_SEED_CMD, Result(0));
  ASSERT_TRUE(testsupport::WaitFor([&] { return adapter->ReceivedCount() == before + 1; }));
  // q2's answers come through its session and count as query-server replies.
  LogIn();
  const unsigned long viaCatchAll = adapter->ReceivedCount();
  SeedQueryReply seeds;
  seeds.f1 = "x";
  Reply(q2, PS_QUERY_SEED_CMD, seeds);
  ASSERT_TRUE(testsupport::WaitFor([&] { return ps->GetSeedAnswers() == 1; }));
  EXPECT_EQ(adapter->ReceivedCount(), viaCatchAll);
}

// Resource reports: refused while not logged in; queued and sent by the
// next tick with the token; deleted ids in the deleted list; a full report
// clears the acknowledged flag, a successful answer sets it; long lists are
// split with only the first request full; the queue is bounded.
TEST_F(PeerServerTest, ResourceReportsQueueSplitAndAcknowledge) {
  EXPECT_EQ(ps->ReportLocalResource({"1"}, true, false), 1);
  LogIn();
  EXPECT_EQ(ps->ReportLocalResource({"11", "12"}, false, true), 0);
  EXPECT_TRUE(Silent(report, 100));
  ps->OnTimer(0, 1);
  ReportResourceRequest r;
  CVideoPacket head;
  ASSERT_TRUE(Expect(report, PS_REPORT_RESOURCE_CMD, &r, &head));
  EXPECT_EQ(r.deletedFiles, (std::vector<std::string>{"11", "12"}));
  EXPECT_TRUE(r.addedFiles.empty());
  EXPECT_FALSE(r.full);
  ASSERT_EQ(head.loginTokens.size(), 1u);
  EXPECT_EQ(head.headKind, 1);

  Reply(report, PS_REPORT_RESOURCE_CMD, Result(0));
  ASSERT_TRUE(testsupport::WaitFor([&] { return ps->IsReportAcknowledged(); }));
  std::vector<std::string> ids;
  for (int i = 0; i < 450; ++i) ids.push_back(std::to_string(1000 + i));
  EXPECT_EQ(ps->ReportLocalResource(ids, true, false), 0);
  EXPECT_FALSE(ps->IsReportAcknowledged());
  EXPECT_EQ(ps->QueuedReportCount(), 3u);
  ps->OnTimer(0, 1);
  size_t total = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Expect(report, PS_REPORT_RESOURCE_CMD, &r)) << i;
    EXPECT_EQ(r.full, i == 0);
    EXPECT_TRUE(r.deletedFiles.empty());
    ASSERT_FALSE(r.addedFiles.empty());
    EXPECT_EQ(r.addedFiles[0].fileId, ids[total]);
    total += r.addedFiles.size();
  }
  EXPECT_EQ(total, ids.size());

  for (size_t i = 0; i < PeerServer::kMaxQueuedReports; ++i)
    ASSERT_EQ(ps->ReportLocalResource({"1"}, false, false), 0);
  EXPECT_EQ(ps->ReportLocalResource({"2"}, false, false), 1);
  ps->Stop();
  EXPECT_EQ(ps->QueuedReportCount(), 0u);
  EXPECT_EQ(ps->ReportLocalResource({"3"}, false, false), 1);
}

// ParseProtocol's results by reply kind, sender and result code; 10003 in a
// heartbeat, report or seed reply logs in again at once.
TEST_F(PeerServerTest, ParseProtocolResultTable) {
  LogIn();
  const uint32_t ip = kLoopback;
  SeedQueryReply seedOk;
  seedOk.f1 = "x";
  SeedQueryReply seedRelogin = seedOk;
  seedRelogin.result = PS_RESULT_RELOGIN;
  HeartbeatReply hbRelogin;
  hbRelogin.result = PS_RESULT_RELOGIN;
  // Tag 4 lacks its tag 1 list.
  const std::string brokenLogin = testsupport::MoxFrame(PS_LOGIN_CMD, [](auto& os) {
    os.writeInt(0, 0);
    loam::DataHead::writeTo(os, loam::MOX_TYPE_STRUCT_BEGIN, 4);
    os.write(std::vector<StPSSvrInfo>(), 0);
    loam::DataHead::writeTo(os, loam::MOX_TYPE_STRUCT_END, 0);
  });
  const struct {
    const char* name;
    std::string frame;
    uint16_t from;
    int result;
    bool relogin;
  } cases[] = {
      {"not a frame", "\x26\x00\x05xx", login.Port(), 1, false},
      {"unknown command", Frame(0x1234, Result(0)), login.Port(), 1, false},
      {"login from the heartbeat service", Frame(PS_LOGIN_CMD, Result(0)), heartbeat.Port(), 1,
       false},
      {"login with a broken list", brokenLogin, login.Port(), 1, false},
      {"logout", Frame(PS_LOGOUT_CMD, Result(5)), login.Port(), 0, false},
      {"logout from the report service", Frame(PS_LOGOUT_CMD, Result(0)), report.Port(), 1, false},
      {"heartbeat ok", Frame(PS_HEARTBEAT_CMD, HeartbeatReply()), heartbeat.Port(), 0, false},
      {"heartbeat from the login server", Frame(PS_HEARTBEAT_CMD, HeartbeatReply()), login.Port(),
       1, false},
      {"heartbeat failure", Frame(PS_HEARTBEAT_CMD, Result(7)), heartbeat.Port(), 1, false},
      {"heartbeat 10003", Frame(PS_HEARTBEAT_CMD, hbRelogin), heartbeat.Port(), 1, true},
      {"report ok", Frame(PS_REPORT_RESOURCE_CMD, Result(0)), report.Port(), 0, false},
      {"report from the query service", Frame(PS_REPORT_RESOURCE_CMD, Result(0)), query.Port(), 1,
       false},
      {"report 10003", Frame(PS_REPORT_RESOURCE_CMD, Result(PS_RESULT_RELOGIN)), report.Port(), 1,
       true},
      {"seed ok", Frame(PS_QUERY_SEED_CMD, seedOk), query.Port(), 0, false},
      {"seed without tag 1", Frame(PS_QUERY_SEED_CMD, Result(0)), query.Port(), 1, false},
      {"seed 10003", Frame(PS_QUERY_SEED_CMD, seedRelogin), query.Port(), 1, true},
  };
  for (const auto& c : cases) {
    const int attempts = ps->GetLoginAttempts();
    EXPECT_EQ(ps->ParseProtocol(c.frame.data(), static_cast<int>(c.frame.size()), ip, c.from),
              c.result)
        << c.name;
    EXPECT_EQ(ps->GetLoginAttempts(), attempts + (c.relogin ? 1 : 0)) << c.name;
    EXPECT_EQ(ps->GetState(), PeerServer::kLoggedIn) << c.name;
  }
  EXPECT_EQ(ps->GetSeedAnswers(), 2);
  // A login reply of 10003 is a failure.
  const std::string failed = Frame(PS_LOGIN_CMD, Result(PS_RESULT_RELOGIN));
  EXPECT_EQ(ps->ParseProtocol(failed.data(), static_cast<int>(failed.size()), ip, login.Port()), 1);
  EXPECT_EQ(ps->GetState(), PeerServer::kNotLoggedIn);
}

// Without answers the login attempts come 5, 5, 10, 15 ... 60, 60 s apart.
TEST(PeerServer, LoginBackOffGrowsToItsCap) {
  P2PConfig::PeerServerLoginHost = "127.0.0.1";
  P2PConfig::PeerServerHeartBeatHost = "127.0.0.2";
  P2PConfig::PeerServerReportSourceHost = "127.0.0.3";
  P2PConfig::PeerServerQuerySeedHost = "127.0.0.4";
  PeerServer* ps = PeerServer::GetInstance();
  ASSERT_NE(ps, nullptr);
  ASSERT_EQ(ps->Login(), 0);  // one second before tick 0
  std::vector<int> gaps;
  int last = -1, attempts = ps->GetLoginAttempts();
  for (int tick = 0; tick < 600 && gaps.size() < 14; ++tick) {
    ps->OnTimer(0, tick);
    if (ps->GetLoginAttempts() != attempts) {
      attempts = ps->GetLoginAttempts();
      gaps.push_back(tick - last);
      last = tick;
    }
  }
  EXPECT_EQ(gaps, (std::vector<int>{5, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 60}));

  // A host that does not resolve sends nothing and is retried by the countdown.
  P2PConfig::PeerServerReportSourceHost = "";
  EXPECT_EQ(ps->Login(), 1);
  EXPECT_EQ(ps->GetLoginAttempts(), attempts);
}
