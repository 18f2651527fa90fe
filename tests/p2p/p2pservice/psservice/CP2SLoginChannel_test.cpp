// The login channel's walk against a recorded send path: redirect rotation,
// login walk, login answers, heartbeats and their timeout, logout, reports
// and the seed query's fan-out; answers from other senders are ignored.
#include "p2p/p2pservice/psservice/CP2SLoginChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log/LogService.h"
#include "p2p/p2pservice/psservice/OldPSTestKit.h"
#include "publiclib/network/Dns.h"
#include "support/hex_bytes.h"

using namespace oldps;
using testsupport::toHex;

namespace {

const Bytes kSessionKey = {'S', 'e', 's', 's', 'i', 'o', 'n', 'K',
                           'e', 'y', '0', '1', '2', '3', '4', '5'};

int TwoAddresses(const char* host, std::vector<unsigned>& out) {
  if (strcmp(host, "redirect.test.vidhub.invalid") != 0) return -2;
  out.push_back(0x7F00000Au);
  out.push_back(0x7F00000Bu);
  return 0;
}

std::vector<std::string> Destinations(const std::vector<Sent>& sent) {
  std::vector<std::string> out;
  for (const Sent& s : sent) out.push_back(s.ip + ":" + std::to_string(s.port));
  return out;
}

std::vector<std::string> Repeat(const std::string& d, int n) {
  return std::vector<std::string>(static_cast<size_t>(n), d);
}

std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::mutex g_logMutex;
std::vector<std::string> g_logs;
void Sink(int, const char* text, const char*, int) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_logs.push_back(text);
}
bool Logged(const std::string& part) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  for (const std::string& l : g_logs)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

class LoginChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    channel.Init(nullptr, "127.0.0.10", "");
    channel.SetSender(rec.Sender());
    channel.SetClock(&Clock);
    LogService_SetSink(&Sink);
    LogService_SetLogLevel(0);
  }
  void TearDown() override {
    LogService_SetSink(nullptr);
    LogService_SetLogLevel(6);
  }

  bool Redirect(const Bytes& body, const char* from = "127.0.0.10", unsigned short port = 8000) {
    const Bytes p = Answer(kPSCmdRedirectRsp, 0, 0, body, channel.GetPublicKey());
    return channel.OnRedirect(from, port, reinterpret_cast<const char*>(p.data()),
                              static_cast<int>(p.size()));
  }
  bool Login(const Bytes& body, unsigned char error, int& interval, const char* from = "127.0.0.20",
             unsigned short port = 9000) {
    const Bytes p = Answer(kPSCmdLoginRsp, 0x00ABCDEFu, error, body, channel.GetPublicKey());
    return channel.OnLoginRsp(from, port, reinterpret_cast<const char*>(p.data()),
                              static_cast<int>(p.size()), interval);
  }
  void HeartbeatAnswer(const char* from = "127.0.0.20", unsigned short port = 9000) {
    const Bytes p = Answer(kPSCmdHeartBeatRsp, 0, 0, Bytes(11, 0), kSessionKey.data());
    channel.OnHeartBeatRsp(from, port, reinterpret_cast<const char*>(p.data()),
                           static_cast<int>(p.size()));
  }
  // Redirect and login: current server 127.0.0.20:9000, session key set.
  void LoggedIn(const std::vector<Entry>& more = {}, const std::vector<Entry>& a = {},
                const std::vector<Entry>& b = {}) {
    ASSERT_EQ(channel.DoRequestRedirect(), 1);
    std::vector<Entry> login = {{20, 9000}};
    login.insert(login.end(), more.begin(), more.end());
    ASSERT_TRUE(Redirect(RedirectBody(login, a, b)));
    int interval = 0;
    ASSERT_TRUE(Login(LoginBody(kSessionKey, 30, 0x01020304u, 4321), 0, interval));
    ASSERT_TRUE(channel.IsLoginOK());
    rec.Take();
  }

  Recorder rec;
  CP2SLoginChannel channel;
};

}  // namespace

TEST_F(LoginChannel, RedirectRequestsRotateThreePerServer) {
  publiclib::Dns::SetResolver(&TwoAddresses);
  CP2SLoginChannel c;
  c.Init(nullptr, "redirect.test.vidhub.invalid", "127.0.0.12");
  c.SetSender(rec.Sender());
  for (int i = 0; i < 12; ++i) EXPECT_EQ(c.DoRequestRedirect(), 1);
  publiclib::Dns::SetResolver(nullptr);
  EXPECT_EQ(c.GetRedirectServers(),
            (std::vector<std::string>{"127.0.0.10", "127.0.0.11", "127.0.0.12"}));
  const std::vector<Sent> sent = rec.Take();
  EXPECT_EQ(Destinations(sent),
            Cat(Cat(Cat(Repeat("127.0.0.10:8000", 3), Repeat("127.0.0.11:8000", 3)),
                    Repeat("127.0.0.12:8000", 3)),
                Repeat("127.0.0.10:8000", 3)));
  EXPECT_TRUE(Logged("重定向遍历完所有服务器，重新请求重定向"));
  // A login-type request (command 28, plain header), under the initial key.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].Cmd(), 28);
  const Bytes body = sent[0].Body(c.GetPublicKey());
  ASSERT_GE(body.size(), 37u);
  EXPECT_EQ(body[0], 36);
  EXPECT_EQ(toHex(Bytes(body.end() - 30, body.end())),
            "20 11 20 12 1F 16 00 00 30 39 17 " +
                toHex(Bytes{static_cast<unsigned char>(c.RandomTag() >> 8),
                            static_cast<unsigned char>(c.RandomTag())}) +
                " 18 02 5F 00 00 00 00 64 00 00 00 00 65 00 00 75 AD");
}

TEST_F(LoginChannel, NoRedirectHostSendsNothing) {
  CP2SLoginChannel c;
  c.Init(nullptr, "", "127.0.0.12");
  c.SetSender(rec.Sender());
  EXPECT_EQ(c.DoRequestRedirect(), 1);
  EXPECT_TRUE(Logged("重定向主域名解析出错，返回的IP列表为空"));
  EXPECT_EQ(Destinations(rec.Take()), Repeat("127.0.0.12:8000", 1));

  CP2SLoginChannel none;
  none.Init(nullptr, "", "");
  none.SetSender(rec.Sender());
  EXPECT_EQ(none.DoRequestRedirect(), 0);
  EXPECT_TRUE(Logged("重定向备份域名解析出错，返回的IP列表为空"));
  EXPECT_TRUE(Logged("重定向请求出错，重定向域名解析IP列表大小:0"));
  EXPECT_TRUE(rec.Take().empty());
}

TEST_F(LoginChannel, LoginWalkThreePerServerThenRedirect) {
  ASSERT_EQ(channel.DoRequestRedirect(), 1);
  rec.Take();
  // Off-path redirect answers change nothing.
  const Bytes body = RedirectBody({{20, 9000}, {21, 9001}, {22, 9002}}, {{30, 7000}}, {});
  EXPECT_FALSE(Redirect(body, "127.0.0.99"));
  EXPECT_FALSE(Redirect(body, "127.0.0.10", 8001));
  EXPECT_FALSE(channel.IsRedirected());
  EXPECT_TRUE(rec.Take().empty());

  ASSERT_TRUE(Redirect(body));
  EXPECT_TRUE(channel.IsRedirected());
  EXPECT_TRUE(Logged("重定向返回登录PS Info:(127.0.0.22:9002)"));
  EXPECT_TRUE(Logged("重定向返回查种PS Info:(127.0.0.30:7000)"));
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(channel.DoLogin());
  EXPECT_FALSE(channel.DoLogin());  // servers used up: back to the redirect
  EXPECT_FALSE(channel.IsRedirected());
  EXPECT_TRUE(Logged("PS登录遍历完所有PS，重新请求重定向"));
  const std::vector<Sent> sent = rec.Take();
  EXPECT_EQ(Destinations(sent),
            Cat(Cat(Cat(Repeat("127.0.0.20:9000", 3), Repeat("127.0.0.21:9001", 3)),
                    Repeat("127.0.0.22:9002", 3)),
                Repeat("127.0.0.10:8000", 1)));
  EXPECT_EQ(channel.getLoginPSIP(), "127.0.0.22");

  // A redirect answer without login servers leaves the channel idle.
  EXPECT_TRUE(Redirect(RedirectBody({}, {{30, 7000}}, {})));
  EXPECT_FALSE(channel.IsRedirected());
  EXPECT_TRUE(rec.Take().empty());
  // A hostile count is refused whole.
  Bytes hostile = RedirectBody({{20, 9000}}, {}, {});
  hostile[1] = 60;
  EXPECT_FALSE(Redirect(hostile));
  EXPECT_FALSE(channel.IsRedirected());
}

TEST_F(LoginChannel, LoginAnswers) {
  ASSERT_EQ(channel.DoRequestRedirect(), 1);
  ASSERT_TRUE(Redirect(RedirectBody({{20, 9000}}, {}, {})));
  rec.Take();
  int interval = 7;
  // From another port or address: ignored.
  EXPECT_FALSE(Login(LoginBody(kSessionKey, 30, 1, 2), 0, interval, "127.0.0.20", 9001));
  EXPECT_FALSE(Login(LoginBody(kSessionKey, 30, 1, 2), 0, interval, "127.0.0.21", 9000));
  // A session key of another length than 16 is refused like garbage.
  EXPECT_FALSE(Login(LoginBody(Bytes(15, 'k'), 30, 1, 2), 0, interval));
  EXPECT_FALSE(Login(LoginBody(Bytes(17, 'k'), 30, 1, 2), 0, interval));
  EXPECT_FALSE(channel.IsLoginOK());
  EXPECT_EQ(interval, 7);
  EXPECT_TRUE(rec.Take().empty());

  // Error 5: the session starts over with a redirect request at once.
  EXPECT_FALSE(Login(LoginBody(kSessionKey, 30, 1, 2), 5, interval));
  EXPECT_FALSE(channel.IsRedirected());
  EXPECT_EQ(Destinations(rec.Take()), Repeat("127.0.0.10:8000", 1));

  // Error 0: logged in, uin and public address taken, heartbeat at once
  // under the new session key.
  ASSERT_TRUE(Redirect(RedirectBody({{20, 9000}}, {}, {})));
  rec.Take();
  ASSERT_TRUE(Login(LoginBody(kSessionKey, 30, 0x01020304u, 4321), 0, interval));
  EXPECT_EQ(interval, 30);
  EXPECT_TRUE(channel.IsLoginOK());
  EXPECT_EQ(channel.GetUin(), 0x00ABCDEFu);
  EXPECT_EQ(channel.GetLocalOutIP(), 0x01020304u);
  EXPECT_EQ(channel.GetKey(), kSessionKey);
  const STCPeerInfo self = channel.GetLocalNetInfo();
  EXPECT_EQ(self.uin, 0x00ABCDEFu);
  EXPECT_EQ(self.outerIP, 0x04030201u);
  EXPECT_TRUE(Logged("PS返回本地IP端口信息1.2.3.4:4321"));
  std::vector<Sent> sent = rec.Take();
  ASSERT_EQ(Destinations(sent), Repeat("127.0.0.20:9000", 1));
  EXPECT_EQ(sent[0].Cmd(), 30);
  const Bytes hb = sent[0].Body(kSessionKey.data());
  // Stamp, uin 54, then the fields of the channel's heartbeat.
  ASSERT_EQ(hb.size(), 4u + 4 + 6 + 2 + 1 + 6 + 1 + 7 + 1 + 1 + 1 + 32 + 1 + 1 + 1);
  EXPECT_EQ(toHex(Bytes(hb.begin() + 4, hb.begin() + 8)), "00 AB CD EF");
  EXPECT_EQ(hb[16], 5);
  EXPECT_EQ(hb.back(), 0);
  EXPECT_EQ(hb[hb.size() - 2], 105);

  // A later login answer without field 31 (too short to carry fields)
  // keeps the interval of the last; the session key stays the initial key.
  channel.ResetLoginStatus();
  ASSERT_TRUE(Redirect(RedirectBody({{20, 9000}}, {}, {})));
  interval = 0;
  ASSERT_TRUE(Login(Bytes(5, 0), 0, interval));
  EXPECT_EQ(interval, 30);
  EXPECT_EQ(channel.GetKey(), Bytes(channel.GetPublicKey(), channel.GetPublicKey() + 16));
}

TEST_F(LoginChannel, HeartbeatTimeoutAfterNineMissesAndLogout) {
  LoggedIn();
  STCClientNetInfo punch;
  punch.ip = 0x7F000004u;
  punch.port = 8000;
  channel.SetP2PNetSPInfo(punch);
  const uint32_t zero[8] = {0};
  Seconds() = 2000;
  // The login's heartbeat went out unanswered; nine more count up to 9.
  for (int i = 0; i < 9; ++i) {
    ++Seconds();
    channel.DoHeartBeat(zero, true);
    EXPECT_EQ(channel.CheckHeartBeatTimeout(), i == 8) << i;
  }
  EXPECT_EQ(channel.HeartbeatTimeoutCounter(), 9u);
  EXPECT_TRUE(Logged("PS心跳保持超时,mHeartBeatTimeoutCounter=9"));
  EXPECT_TRUE(Logged("PS心跳请求上报isUploadLimit is true"));
  const std::vector<Sent> sent = rec.Take();
  ASSERT_EQ(sent.size(), 9u);
  // Mode 6 with the punch server, the upload-limited flag 1.
  const Bytes hb = sent[0].Body(kSessionKey.data());
  ASSERT_GT(hb.size(), 28u);
  EXPECT_EQ(toHex(Bytes(hb.begin() + 23, hb.begin() + 30)), "06 7F 00 00 04 1F 40");
  EXPECT_EQ(hb.back(), 1);
  // Timed out: the logout sends nothing.
  EXPECT_FALSE(channel.DoLogout());
  EXPECT_TRUE(rec.Take().empty());

  // An answer (even one that does not decode) resets the count.
  channel.DoReLogin();
  rec.Take();
  LoggedIn();
  const char garbage[] = "\x00\x0c\xde\x87\x00\x00\x00\x00\x00\x00\x00\x01";
  channel.OnHeartBeatRsp("127.0.0.20", 9000, garbage, 12);
  ++Seconds();
  channel.DoHeartBeat(zero, false);
  EXPECT_EQ(channel.HeartbeatTimeoutCounter(), 0u);
  rec.Take();
  EXPECT_TRUE(channel.DoLogout());
  EXPECT_FALSE(channel.IsLoginOK());
  const std::vector<Sent> logout = rec.Take();
  ASSERT_EQ(Destinations(logout), Repeat("127.0.0.20:9000", 1));
  EXPECT_EQ(logout[0].Cmd(), 29);
  const Bytes body = logout[0].Body(kSessionKey.data());
  ASSERT_EQ(body.size(), 8u);
  EXPECT_EQ(toHex(Bytes(body.begin() + 4, body.end())), "00 AB CD EF");
}

TEST_F(LoginChannel, ReportInformationOncePerSession) {
  punchservice::stStunTestResult stun;
  stun.ucNatType = 3;
  channel.onStunComplete(stun);  // no session key: nothing
  EXPECT_TRUE(channel.IsStunDone());
  EXPECT_EQ(channel.GetNat(), 3);
  EXPECT_TRUE(rec.Take().empty());
  LoggedIn();
  HeartbeatAnswer();
  HeartbeatAnswer();
  HeartbeatAnswer("127.0.0.21");  // off path: nothing
  std::vector<Sent> sent = rec.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Cmd(), 34);
  const Bytes body = sent[0].Body(kSessionKey.data());
  ASSERT_EQ(body.size(), 4u + 1 + 1 + 1 + 12);
  EXPECT_EQ(body[4], 13);
  EXPECT_EQ(body[5], 1 | (3 << 2));
  // Public address and port of the login answer, network order.
  EXPECT_EQ(toHex(Bytes(body.begin() + 13, body.end())), "04 03 02 01 E1 10");
  // A new session reports again.
  channel.DoReLogin();
  LoggedIn();
  HeartbeatAnswer();
  EXPECT_EQ(rec.Take().size(), 1u);
}

TEST_F(LoginChannel, FileIdReportsBySetDifference) {
  channel.DoReportFileID({7, 3});  // no session key: nothing
  EXPECT_TRUE(rec.Take().empty());
  LoggedIn();
  Seconds() = 0x11223344u;
  auto report = [this](const std::vector<unsigned int>& ids) -> std::string {
    channel.DoReportFileID(ids);
    const std::vector<Sent> sent = rec.Take();
    if (sent.empty()) return "none";
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Cmd(), 35);
    const Bytes body = sent[0].Body(kSessionKey.data());
    return toHex(body);
  };
  // Ids least significant byte first; ordered by their reversed form.
  EXPECT_EQ(report({7, 3}),
            "11 22 33 44 00 AB CD EF 00 02 03 00 00 00 07 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(report({3, 7}), "none");
  EXPECT_TRUE(Logged("ReportFileIDToPS(), file ids not changed, do not report"));
  EXPECT_EQ(report({3}), "11 22 33 44 00 AB CD EF 01 07 00 00 00 01 03 00 00 00 00 00 00 00");
  EXPECT_EQ(report({}), "11 22 33 44 00 AB CD EF 01 03 00 00 00 00");
  EXPECT_EQ(report({}), "none");

  // A set whose report does not fit the frame is not sent and not taken as
  // reported: the next report still names no removed id.
  std::vector<unsigned int> many;
  for (unsigned int i = 1; i <= 300; ++i) many.push_back(i);
  EXPECT_EQ(report(many), "none");
  EXPECT_TRUE(Logged("each list cut to its first 255"));
  EXPECT_TRUE(Logged("report not sent"));
  EXPECT_EQ(report({5}), "11 22 33 44 00 AB CD EF 00 01 05 00 00 00 00 00 00 00");
  // 256 reversed (0x00010000) sorts before 2 reversed (0x02000000).
  EXPECT_EQ(report({2, 256}),
            "11 22 33 44 00 AB CD EF 01 05 00 00 00 02 00 01 00 00 02 00 00 00 00 00 00 00 00 00 "
            "00 00");
}

// A login server list that holds only the current server adds nothing to
// the query the current server already gets, however often it is asked.
TEST_F(LoginChannel, SeedQueryWithOnlyTheCurrentLoginServer) {
  ASSERT_EQ(channel.DoRequestRedirect(), 1);
  ASSERT_TRUE(Redirect(RedirectBody({{20, 9000}, {21, 9001}}, {}, {})));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(channel.DoLogin());  // the fourth goes to 21
  int interval = 0;
  ASSERT_TRUE(
      Login(LoginBody(kSessionKey, 30, 0x01020304u, 4321), 0, interval, "127.0.0.21", 9001));
  punchservice::stStunTestResult stun;
  channel.onStunComplete(stun);
  rec.Take();
  for (unsigned short serial = 1; serial <= 2; ++serial) {
    ASSERT_TRUE(channel.DoQrySeed(serial, 5, true));
    EXPECT_EQ(Destinations(rec.Take()), Repeat("127.0.0.21:9001", 1)) << serial;
  }
}

TEST_F(LoginChannel, SeedQueryFanOut) {
  EXPECT_FALSE(channel.DoQrySeed(1, 0x0A0B0C0D, true));  // not logged in
  std::vector<std::string> expected;
  channel.SetSeedQueryObserver(
      [&expected](unsigned short serial, const std::string& ip, unsigned short port) {
        expected.push_back(std::to_string(serial) + "@" + ip + ":" + std::to_string(port));
      });
  LoggedIn({{21, 9001}, {22, 9002}}, {{30, 7000}, {31, 7001}, {32, 7002}}, {{40, 6000}});
  punchservice::stStunTestResult stun;
  channel.onStunComplete(stun);
  rec.Take();
  EXPECT_TRUE(channel.DoQrySeed(1, 0x0A0B0C0D, true));
  std::vector<Sent> sent = rec.Take();
  EXPECT_EQ(Destinations(sent),
            (std::vector<std::string>{"127.0.0.20:9000", "127.0.0.21:9001", "127.0.0.22:9002",
                                      "127.0.0.30:7000", "127.0.0.31:7001", "127.0.0.40:6000",
                                      "127.0.0.40:6000"}));
  ASSERT_EQ(expected.size(), sent.size());
  EXPECT_EQ(expected[0], "1@127.0.0.20:9000");
  // Under the initial key: command 26, the file id least significant byte
  // first in field 12, then 0x1302B and 30125.
  EXPECT_EQ(sent[0].Cmd(), 26);
  const Bytes body = sent[0].Body(channel.GetPublicKey());
  ASSERT_EQ(body.size(), 24u);
  EXPECT_EQ(toHex(Bytes(body.begin() + 4, body.end())),
            "00 00 00 00 0D 0C 0B 0A 00 00 00 00 00 00 00 00 00 00 75 AD");

  // The cursors rotate; without the all-servers flag list A is left out.
  ASSERT_TRUE(channel.DoQrySeed(2, 5, false));
  EXPECT_EQ(Destinations(rec.Take()),
            (std::vector<std::string>{"127.0.0.20:9000", "127.0.0.21:9001", "127.0.0.22:9002",
                                      "127.0.0.40:6000", "127.0.0.40:6000"}));
  ASSERT_TRUE(channel.DoQrySeed(3, 5, true));
  const std::vector<std::string> third = Destinations(rec.Take());
  ASSERT_EQ(third.size(), 7u);
  EXPECT_EQ(third[3], "127.0.0.32:7002");
  EXPECT_EQ(third[4], "127.0.0.30:7000");
  EXPECT_TRUE(channel.DoQrySeed(4, 0, true));  // file id 0: nothing
  EXPECT_TRUE(rec.Take().empty());
}

TEST_F(LoginChannel, PacketsOverTheFrameAreRefused) {
  const std::string packet(1022, 'x');
  channel.SendData("127.0.0.5", 4000, packet.data(), 1022);
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_TRUE(Logged("old peer-server packet of 1022 bytes does not fit its frame, not sent"));
  channel.SendData("127.0.0.5", 4000, packet.data(), 1021);
  const std::vector<Sent> sent = rec.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frame.size(), 1024u);
  EXPECT_EQ(toHex(Bytes(sent[0].frame.begin(), sent[0].frame.begin() + 3)), "FE FD 03");
  // The hello punch: five 13-byte datagrams.
  channel.TestPunch(0x0500007Fu, 0xA00F, 0x1234);
  const std::vector<Sent> hello = rec.Take();
  ASSERT_EQ(hello.size(), 5u);
  EXPECT_EQ(hello[4].ip + ":" + std::to_string(hello[4].port), "127.0.0.5:4000");
  EXPECT_EQ(toHex(hello[4].frame), "FE 0A 00 00 0A DE 0C 12 34 00 00 00 00");
}
