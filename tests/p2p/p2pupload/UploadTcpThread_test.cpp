// The TCP upload test against a scripted loopback upload-test server: login,
// data phase, result, and every way the exchange can end.
#include "p2p/p2pupload/UploadTcpThread.h"

#include <gtest/gtest.h>
#include <math.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "GlobalInfo.h"
#include "UploadTestFrames.h"
#include "p2p/p2pservice/base/P2PConfig.h"
#include "p2p/p2pupload/UploadTestProtocol.h"
#include "p2p/p2pupload/UploadTestServer.h"
#include "p2p/p2pupload/UploadTester.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/TcpLayer.h"
#include "publiclib/videocomm/CVideoPacket.h"
#include "support/LoopbackTcpPeer.h"
#include "support/MoxFrame.h"
#include "support/WaitFor.h"

using publiclib::Singleton;
using testsupport::ScriptedTcpPeer;
using testsupport::WaitFor;
using Step = ScriptedTcpPeer::Step;
using P = ScriptedTcpPeer;

namespace {

using testsupport::MoxFrame;

using uploadtestframes::LoginAnswer;
using uploadtestframes::ResultAnswer;

int LoginLen(uint32_t uin) {
  CVideoPacket p;
  EXPECT_TRUE(uploadtest::BuildLoginPacket(p, uin));
  return static_cast<int>(p.bufferLength());
}

int DataLen(uint32_t uin, bool last) {
  CVideoPacket p;
  EXPECT_TRUE(uploadtest::BuildDataPacket(p, uin, last, last ? 50 : 512));
  return static_cast<int>(p.bufferLength());
}

// One frame the server received.
struct Sent {
  uint16_t cmd;
  int64_t uin;
  bool last;
  size_t filler;
};

// whole: the bytes must end with a complete frame.
std::vector<Sent> Frames(const std::string& bytes, bool whole = true) {
  std::vector<Sent> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + pos;
    const int n = CVideoPacket::checkPacket(p, static_cast<uint32_t>(bytes.size() - pos));
    if (n <= 0) break;
    CVideoPacket packet;
    EXPECT_EQ(packet.set_packet(p, static_cast<uint32_t>(n)), 0);
    EXPECT_EQ(packet.decode(), 0);
    const bool last = !packet.payload.empty() && packet.payload[0] == 0x10;
    const size_t head = last ? 7 : 6;
    out.push_back({packet.command(), packet.uin, last,
                   packet.payload.size() > head ? packet.payload.size() - head : 0});
    pos += static_cast<size_t>(n);
  }
  if (whole) {
    EXPECT_EQ(pos, bytes.size()) << "the stream ends inside a frame";
  }
  return out;
}

std::mutex g_lock;
std::vector<std::pair<int, unsigned>> g_reports;

int Record(void* user, int result, unsigned int speed) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_reports.emplace_back(result, speed);
  }
  return UploadTester::OnUploadTestComplete(user, result, speed);
}

class TcpUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layer = Singleton<publiclib::TcpLayer>::GetInstance();
    ASSERT_TRUE(layer->StartThread());
    P2PConfig::Uptest_Sever_Address = "127.0.0.1";
    UploadTcpThread::RecvTimeoutMs = 400;
    GlobalInfo::LastUploadTestResult = -1;
    GlobalInfo::LastUploadTestIP = 99;
    tester = new UploadTester();
    tester->TcpTest().SetCallback(&Record, tester);
  }
  void TearDown() override {
    delete tester;
    layer->StopThread();
  }

  // Starts one test against the peer and waits for its end; the reports of
  // this test.
  std::vector<std::pair<int, unsigned>> Run(ScriptedTcpPeer& peer, int ms = 5000) {
    {
      std::lock_guard<std::mutex> lock(g_lock);
      g_reports.clear();
    }
    UploadTestServer::TcpPort = peer.Port();
    EXPECT_EQ(tester->StartTcpUploadTest(), 1);
    EXPECT_TRUE(WaitFor([&] { return !tester->TcpTest().InProgress(); }, ms));
    std::lock_guard<std::mutex> lock(g_lock);
    return g_reports;
  }

  static std::vector<std::pair<int, unsigned>> Only(int result, unsigned value) {
    return {{result, value}};
  }

  publiclib::TcpLayer* layer = nullptr;
  UploadTester* tester = nullptr;
};

// A duration above 15 s becomes 10 s and a budget of 0 sends no large
// packet: only the final 50 KB packet goes out, under the session id. The
// server's speed is stored.
TEST_F(TcpUploadTest, GoWithoutBudgetSendsOnlyTheFinalPacketAndStoresTheSpeed) {
  ScriptedTcpPeer peer({P::Expect(LoginLen(0)), P::Send(LoginAnswer(10010, 77, 20000, 0)),
                        P::Expect(LoginLen(0) + DataLen(77, true)),
                        P::Send(ResultAnswer(1, 812.9))});
  EXPECT_EQ(Run(peer), Only(UPLOAD_TEST_OK, 812));
  EXPECT_EQ(GlobalInfo::LastUploadTestResult.load(), 812);
  EXPECT_EQ(GlobalInfo::LastUploadTestIP.load(), 0u);
  EXPECT_EQ(tester->GetMaxUploadSpeed(), 812);

  const std::vector<Sent> sent = Frames(peer.Received());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].cmd, UPLOAD_TEST_LOGIN_CMD);
  EXPECT_EQ(sent[0].uin, 0);
  EXPECT_EQ(sent[1].cmd, UPLOAD_TEST_DATA_CMD);
  EXPECT_EQ(sent[1].uin, 77);
  EXPECT_TRUE(sent[1].last);
  EXPECT_EQ(sent[1].filler, 50u * 1024);
  EXPECT_EQ(tester->TcpTest().BytesSent(), DataLen(77, true));
}

// "durationMs above 15000 becomes 10000 (not 15000); byteBudget above
// 20971520 becomes 10485760": each limit on both sides of its bound. A
// duration of 0 or a budget of 0 sends no large packet, only the final one.
TEST_F(TcpUploadTest, DataPhaseLimitsAreClampedAtTheirBounds) {
  const struct {
    int64_t duration, budget;
    unsigned wantDuration, wantBudget;
  } cases[] = {
      {15000, 0, 15000, 0},
      {15001, 0, 10000, 0},
      {0, 20971520, 0, 20971520},
      {0, 20971521, 0, 10485760},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.duration << " ms, " << c.budget << " bytes");
    ScriptedTcpPeer peer(
        {P::Expect(LoginLen(0)), P::Send(LoginAnswer(10010, 8, c.duration, c.budget)),
         P::Expect(LoginLen(0) + DataLen(8, true)), P::Send(ResultAnswer(1, 10.0))});
    EXPECT_EQ(Run(peer), Only(UPLOAD_TEST_OK, 10));
    EXPECT_EQ(tester->TcpTest().PhaseDurationMs(), c.wantDuration);
    EXPECT_EQ(tester->TcpTest().PhaseByteBudget(), c.wantBudget);
    EXPECT_EQ(Frames(peer.Received()).size(), 2u);
  }
}

// Answers are framed, however TCP cuts or joins them; each start runs a new
// test on the same tester.
TEST_F(TcpUploadTest, AnswersSplitOrJoinedAreFramed) {
  const std::string go = LoginAnswer(10010, 3, 1000, 0);
  const std::string result = ResultAnswer(1, 250.0);
  const int loginThenFinal = LoginLen(0) + DataLen(3, true);
  const struct {
    const char* name;
    std::vector<Step> script;
  } cases[] = {
      {"split inside the length field",
       {P::Expect(LoginLen(0)), P::Send(go.substr(0, 3)), P::Sleep(50), P::Send(go.substr(3)),
        P::Expect(loginThenFinal), P::Send(result.substr(0, 20)), P::Sleep(50),
        P::Send(result.substr(20))}},
      {"byte by byte",
       {P::Expect(LoginLen(0)), P::Send(go.substr(0, 1)), P::Sleep(30), P::Send(go.substr(1, 1)),
        P::Sleep(30), P::Send(go.substr(2)), P::Expect(loginThenFinal), P::Send(result)}},
      {"joined", {P::Expect(LoginLen(0)), P::Send(go + result)}},
  };
  for (const auto& c : cases) {
    ScriptedTcpPeer peer(c.script);
    EXPECT_EQ(Run(peer), Only(UPLOAD_TEST_OK, 250)) << c.name;
    EXPECT_TRUE(peer.WaitReceived(static_cast<size_t>(loginThenFinal), 3000)) << c.name;
    EXPECT_EQ(Frames(peer.Received()).size(), 2u) << c.name;
  }
}

// A budget of 1 MiB stops the data phase after the second 512 KB packet.
TEST_F(TcpUploadTest, ByteBudgetStopsAfterTheSecondLargePacket) {
  const int all = LoginLen(0) + 2 * DataLen(1, false) + DataLen(1, true);
  // The peer reads a bounded number of chunks per wait: one wait per packet.
  ScriptedTcpPeer peer({P::Expect(LoginLen(0)), P::Send(LoginAnswer(10010, 1, 10000, 1048576)),
                        P::Expect(LoginLen(0) + DataLen(1, false)),
                        P::Expect(LoginLen(0) + 2 * DataLen(1, false)), P::Expect(all),
                        P::Send(ResultAnswer(1, 100.0))});
  EXPECT_EQ(Run(peer, 10000), Only(UPLOAD_TEST_OK, 100));
  const std::vector<Sent> sent = Frames(peer.Received());
  ASSERT_EQ(sent.size(), 4u);
  for (int i = 1; i <= 2; ++i) {
    EXPECT_FALSE(sent[i].last);
    EXPECT_EQ(sent[i].filler, 512u * 1024);
    EXPECT_EQ(sent[i].uin, 1);
  }
  EXPECT_TRUE(sent[3].last);
  EXPECT_EQ(tester->TcpTest().BytesSent(), all - LoginLen(0));
}

// Three re-logins are allowed (with the session id of the answer); a fourth
// retry answer fails the login.
TEST_F(TcpUploadTest, LoginRetries) {
  for (int retries : {3, 4}) {
    std::vector<Step> script;
    int expected = LoginLen(0);
    for (int i = 0; i < retries; ++i) {
      script.push_back(P::Expect(expected));
      script.push_back(P::Send(LoginAnswer(10011, 5)));
      expected += LoginLen(5);
    }
    script.push_back(P::Expect(expected - (retries == 4 ? LoginLen(5) : 0)));
    if (retries == 3) {
      script.push_back(P::Send(LoginAnswer(10010, 5, 1000, 0)));
      script.push_back(P::Expect(expected + DataLen(5, true)));
      script.push_back(P::Send(ResultAnswer(1, 42.0)));
    }
    ScriptedTcpPeer peer(script);
    const auto reports = Run(peer);
    const std::vector<Sent> sent = Frames(peer.Received());
    if (retries == 3) {
      EXPECT_EQ(reports, Only(UPLOAD_TEST_OK, 42));
      ASSERT_EQ(sent.size(), 5u);
      for (int i = 1; i <= 3; ++i) EXPECT_EQ(sent[i].uin, 5);
    } else {
      EXPECT_EQ(reports, Only(UPLOAD_TEST_LOGIN_FAILED, 0));
      EXPECT_EQ(sent.size(), 4u);  // the first login and three re-logins
    }
  }
}

TEST_F(TcpUploadTest, AnswersThatEndTheTest) {
  std::string badEnd = LoginAnswer(10010);
  badEnd.back() = 0x29;
  const struct {
    const char* name;
    std::string answer;
    int result;
  } cases[] = {
      {"refused", LoginAnswer(10012), UPLOAD_TEST_REFUSED},
      {"other login result", LoginAnswer(777), UPLOAD_TEST_LOGIN_FAILED},
      {"login answer without a result",
       MoxFrame(UPLOAD_TEST_LOGIN_CMD, [](auto& os) { os.write(int64_t{7}, 2); }),
       UPLOAD_TEST_LOGIN_FAILED},
      {"login answer with a text result",
       MoxFrame(UPLOAD_TEST_LOGIN_CMD, [](auto& os) { os.write(std::string("10010"), 1); }),
       UPLOAD_TEST_LOGIN_FAILED},
      {"not a frame", std::string("HTTP/1.1 400 Bad Request\r\n\r\n"), UPLOAD_TEST_BAD_PACKET},
      {"bad end mark", badEnd, UPLOAD_TEST_BAD_PACKET},
  };
  for (const auto& c : cases) {
    ScriptedTcpPeer peer({P::Expect(LoginLen(0)), P::Send(c.answer)});
    EXPECT_EQ(Run(peer), Only(c.result, 0)) << c.name;
  }
  EXPECT_EQ(GlobalInfo::LastUploadTestResult.load(), -1);
}

// Only a result with the ok flag set is stored; an unreadable result body is
// a server failure, never a success with speed 0.
TEST_F(TcpUploadTest, ResultAnswers) {
  const struct {
    const char* name;
    std::string answer;
    int result;
    unsigned speed;
    int stored;
  } cases[] = {
      {"flag clear", ResultAnswer(0, 812.9), UPLOAD_TEST_SERVER_FAILED, 812, -1},
      {"unreadable body",
       MoxFrame(UPLOAD_TEST_DATA_CMD, [](auto& os) { os.write(std::string("ok"), 1); }),
       UPLOAD_TEST_SERVER_FAILED, 0, -1},
      {"NaN speed", ResultAnswer(1, NAN), UPLOAD_TEST_OK, 0, 0},
      {"speed beyond int", ResultAnswer(1, 1e12), UPLOAD_TEST_OK, 2147483647u, 2147483647},
  };
  for (const auto& c : cases) {
    GlobalInfo::LastUploadTestResult = -1;
    ScriptedTcpPeer peer({P::Expect(LoginLen(0)), P::Send(LoginAnswer(10010, 9, 1000, 0)),
                          P::Expect(LoginLen(0) + DataLen(9, true)), P::Send(c.answer)});
    EXPECT_EQ(Run(peer), Only(c.result, c.speed)) << c.name;
    EXPECT_EQ(GlobalInfo::LastUploadTestResult.load(), c.stored) << c.name;
  }
}

// A server that stops answering: result 3 before a session id, 6 after it
// (with the sender's own speed as value).
TEST_F(TcpUploadTest, SilentServerTimesOut) {
  {
    ScriptedTcpPeer peer({P::Expect(LoginLen(0))});
    EXPECT_EQ(Run(peer), Only(UPLOAD_TEST_RECV_FAILED, 0));
  }
  {
    ScriptedTcpPeer peer({P::Expect(LoginLen(0)), P::Send(LoginAnswer(10010, 4, 1000, 0))});
    const auto reports = Run(peer);
    EXPECT_EQ(reports, Only(UPLOAD_TEST_RECV_FAILED_LATE, DataLen(4, true) / 1024));
    EXPECT_EQ(tester->TcpTest().LocalSpeed(), DataLen(4, true) / 1024);
  }
}

// Connects refused: three reconnects, then result 2.
TEST_F(TcpUploadTest, RefusedConnectsEndWithResult2) {
  testsupport::ClosedTcpPort closed;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_reports.clear();
  }
  UploadTestServer::TcpPort = closed.Port();
  ASSERT_EQ(tester->StartTcpUploadTest(), 1);
  ASSERT_TRUE(WaitFor([&] { return !tester->TcpTest().InProgress(); }, 5000));
  {
    std::lock_guard<std::mutex> lock(g_lock);
    EXPECT_EQ(g_reports, Only(UPLOAD_TEST_CONNECT_FAILED, 0));
  }
  // Not under g_lock: the observer takes the layer's lock, which the layer
  // thread holds while it records.
  EXPECT_EQ(tester->TcpTest().Attempts(), 3);
}

// A close by the server ends the test without a report; the next start runs
// a whole new test.
TEST_F(TcpUploadTest, CloseByServerEndsSilentlyAndTheNextStartRunsAgain) {
  {
    ScriptedTcpPeer peer({P::Expect(LoginLen(0)), P::Close()});
    EXPECT_TRUE(Run(peer).empty());
  }
  ScriptedTcpPeer peer({P::Expect(LoginLen(0)), P::Send(LoginAnswer(10010, 2, 1000, 0)),
                        P::Expect(LoginLen(0) + DataLen(2, true)), P::Send(ResultAnswer(1, 64.0))});
  EXPECT_EQ(Run(peer), Only(UPLOAD_TEST_OK, 64));
  EXPECT_EQ(tester->TcpTest().Attempts(), 0);
}

// A server that resets the connection during the data phase ends the test
// with result 1 at once instead of leaving the layer thread spinning on a
// broken socket until the duration is over.
TEST_F(TcpUploadTest, SendErrorInTheDataPhaseEndsWithResult1) {
  ScriptedTcpPeer peer({P::Expect(LoginLen(0)), P::Send(LoginAnswer(10010, 6, 15000, 20971520)),
                        P::Expect(LoginLen(0) + 200000), P::Close()});
  EXPECT_EQ(Run(peer, 12000), Only(UPLOAD_TEST_NO_CONNECTION, 0));
}

// StopTcpUploadTest ends a data phase at the next packet.
TEST_F(TcpUploadTest, StopEndsTheDataPhase) {
  ScriptedTcpPeer peer({P::Expect(LoginLen(0)), P::Send(LoginAnswer(10010, 6, 15000, 20971520))});
  UploadTestServer::TcpPort = peer.Port();
  ASSERT_EQ(tester->StartTcpUploadTest(), 1);
  ASSERT_TRUE(peer.WaitReceived(static_cast<size_t>(LoginLen(0) + DataLen(6, false)), 5000));
  EXPECT_EQ(tester->StopTcpUploadTest(), 0);
  // The final packet follows the packets sent so far; then the answer is awaited.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<Sent> sent = Frames(peer.Received(), false);
        return !sent.empty() && sent.back().last;
      },
      5000));
  EXPECT_LT(tester->TcpTest().BytesSent(), 10485760);
}

}  // namespace
