// The UDP upload test against a fake upload-test server on port 1863,
// inside a private network namespace (the daemon's UDP service binds its
// fixed port range).
#include "p2p/p2pupload/UploadThread.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "UploadTestFrames.h"
#include "p2p/p2pservice/base/P2PConfig.h"
#include "p2p/p2pupload/UploadTestProtocol.h"
#include "p2p/p2pupload/UploadTester.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/Dns.h"
#include "publiclib/network/UdpService.h"
#include "publiclib/videocomm/CVideoPacket.h"
#include "support/MoxFrame.h"
#include "support/NetNamespace.h"
#include "support/UdpPeer.h"
#include "support/WaitFor.h"

using publiclib::Singleton;
using testsupport::MoxFrame;
using testsupport::UdpPeer;
using testsupport::WaitFor;

namespace {

std::mutex g_lock;
std::vector<std::pair<int, unsigned>> g_reports;

int Record(void* /*user*/, int result, unsigned int speed) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_reports.emplace_back(result, speed);
  return 0;
}

std::vector<std::pair<int, unsigned>> Reports() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_reports;
}

using uploadtestframes::LoginAnswer;
using uploadtestframes::ResultAnswer;

struct Datagram {
  uint16_t cmd = 0;
  uint32_t uin = 0;
  bool last = false;
  size_t size = 0;
};

Datagram Read(const std::string& bytes) {
  Datagram d;
  CVideoPacket packet;
  EXPECT_TRUE(uploadtest::ReadDatagram(bytes.data(), static_cast<int>(bytes.size()), packet));
  d.cmd = packet.command();
  d.uin = packet.uin;
  d.last = !packet.payload.empty() && packet.payload[0] == 0x10;
  d.size = bytes.size();
  return d;
}

int NoAddress(const char* /*host*/, std::vector<unsigned>& /*out*/) { return 0; }

class UdpUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
    {
      std::lock_guard<std::mutex> lock(g_lock);
      g_reports.clear();
    }
    P2PConfig::Uptest_Sever_Address = "127.0.0.1";
    server.reset(new UdpPeer(UploadThread::ServerPort.load()));
    ASSERT_TRUE(server->Ok());
    ASSERT_TRUE(server->SetRecvBuffer(8 << 20));
    udp = Singleton<publiclib::UdpService>::GetInstance();
    ASSERT_TRUE(udp->Init());
    test.reset(new UploadThread());
    test->SetCallback(&Record, nullptr);
  }
  void TearDown() override {
    test.reset();
    if (udp != nullptr) udp->Uninit();
    publiclib::Dns::SetResolver(nullptr);
  }

  // Starts the test and answers its login; the port it logs in from.
  unsigned short LogIn(const std::string& answer) {
    EXPECT_TRUE(test->Start());
    std::string login;
    unsigned short from = 0;
    EXPECT_TRUE(server->Recv(&login, 5000, &from));
    const Datagram d = Read(login);
    EXPECT_EQ(d.cmd, UPLOAD_TEST_LOGIN_CMD);
    EXPECT_EQ(d.uin, 0u);
    EXPECT_TRUE(server->SendTo(from, answer));
    return from;
  }

  // Data datagrams received until none came for ms.
  std::vector<Datagram> Drain(int ms) {
    std::vector<Datagram> got;
    std::string bytes;
    while (server->Recv(&bytes, ms)) got.push_back(Read(bytes));
    return got;
  }

  std::unique_ptr<UdpPeer> server;
  std::unique_ptr<UploadThread> test;
  publiclib::UdpService* udp = nullptr;
};

// The count ends the loop first: exactly that many data packets and no
// final one; a duration of 0 sends only the final packet. Then the
// server's result reaches the callback with its speed.
TEST_F(UdpUploadTest, DataLoopFollowsCountDurationAndFinalPacketRule) {
  const struct {
    const char* name;
    int64_t durationMs, count;
    unsigned data;
    bool final;
  } cases[] = {
      {"500 packets within 60 s", 60000, 500, 500, false},
      {"no time at all", 0, 500, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test.reset(new UploadThread());
    test->SetCallback(&Record, nullptr);
    const unsigned short from = LogIn(LoginAnswer(UPLOAD_TEST_RSP_GO, 77, c.durationMs, c.count));
    ASSERT_TRUE(WaitFor(
        [&] {
          return test->DataPacketsSent() == c.data && test->FinalPacketSent() == c.final &&
                 test->GetState() == -1;
        },
        5000));
    const std::vector<Datagram> got = Drain(300);
    unsigned data = 0, last = 0;
    for (const Datagram& d : got) {
      EXPECT_EQ(d.cmd, UPLOAD_TEST_DATA_CMD);
      EXPECT_EQ(d.uin, 77u);
      EXPECT_GT(d.size, 1024u);
      (d.last ? last : data) += 1;
    }
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(last, c.final ? 1u : 0u);
    EXPECT_EQ(test->SessionId(), 77u);
    ASSERT_TRUE(server->SendTo(from, ResultAnswer(1, 812.9)));
    ASSERT_TRUE(WaitFor([] { return !Reports().empty(); }, 3000));
    EXPECT_EQ(Reports().back(), std::make_pair(0, 812u));
    std::lock_guard<std::mutex> lock(g_lock);
    g_reports.clear();
  }
}

// A long duration with a large count: the time runs out first (capped at
// 10 s) and the final packet goes out.
TEST_F(UdpUploadTest, TimeRunningOutSendsTheFinalPacket) {
  LogIn(LoginAnswer(UPLOAD_TEST_RSP_GO, 5, 150, 2000000));
  ASSERT_TRUE(WaitFor([&] { return test->FinalPacketSent(); }, 5000));
  EXPECT_LT(test->DataPacketsSent(), UploadThread::kMaxPackets);
}

// Results follow the upload-test rules: ok flag clear is 5, an unreadable
// result is 5 with speed 0, speeds are clamped.
TEST_F(UdpUploadTest, ResultRules) {
  const unsigned short from = LogIn(LoginAnswer(UPLOAD_TEST_RSP_REFUSED, 3, 0, 0));
  const struct {
    std::string answer;
    int result;
    unsigned speed;
  } cases[] = {
      {ResultAnswer(0, 300.5), UPLOAD_TEST_SERVER_FAILED, 300},
      {ResultAnswer(1, -4.0), UPLOAD_TEST_OK, 0},
      {ResultAnswer(1, 1e300), UPLOAD_TEST_OK, 2147483647u},
      {MoxFrame(UPLOAD_TEST_DATA_CMD, [](auto& os) { os.write(std::string("ok"), 1); }),
       UPLOAD_TEST_SERVER_FAILED, 0},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    ASSERT_TRUE(server->SendTo(from, cases[i].answer));
    ASSERT_TRUE(WaitFor([&] { return Reports().size() == i + 1; }, 3000)) << i;
    EXPECT_EQ(Reports()[i], std::make_pair(cases[i].result, cases[i].speed)) << i;
  }
}

// Answers other than 10010 (and bytes that are no frame) leave the test
// without data and without a result.
TEST_F(UdpUploadTest, OtherLoginAnswersSendNothingFurther) {
  const unsigned short from = LogIn(LoginAnswer(UPLOAD_TEST_RSP_RETRY, 9, 60000, 500));
  ASSERT_TRUE(server->SendTo(from, "not a frame"));
  ASSERT_TRUE(server->SendTo(from, LoginAnswer(UPLOAD_TEST_RSP_REFUSED, 9, 60000, 500)));
  ASSERT_TRUE(WaitFor([&] { return test->RecvCount() == 3; }, 3000));
  EXPECT_TRUE(Drain(300).empty());
  EXPECT_EQ(test->DataPacketsSent(), 0u);
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(test->SessionId(), 9u);
}

// A host that does not resolve: nothing is sent and no session registered.
TEST_F(UdpUploadTest, UnresolvableHostSendsNothing) {
  P2PConfig::Uptest_Sever_Address = "uptest.vidhub.invalid";
  publiclib::Dns::SetResolver(&NoAddress);
  const size_t sessions = udp->SessionCount();
  ASSERT_TRUE(test->Start());
  ASSERT_TRUE(WaitFor([&] { return test->GetState() == -1; }, 5000));
  EXPECT_EQ(test->ServerIp(), 0u);
  EXPECT_EQ(udp->SessionCount(), sessions);
  EXPECT_TRUE(Drain(200).empty());
  EXPECT_EQ(test->sendData("x", 1), -1);
  EXPECT_EQ(test->LoginServer(), 2);
}

// The tester starts the UDP test at most once at a time and again after
// it ended; its results reach the tester's completion handler.
TEST_F(UdpUploadTest, TesterStartsTheUdpTest) {
  test.reset();
  UploadTester tester;
  ASSERT_EQ(tester.StartUploadTest(), 1);
  std::string login;
  unsigned short from = 0;
  ASSERT_TRUE(server->Recv(&login, 5000, &from));
  ASSERT_TRUE(WaitFor([&] { return tester.UdpTest().GetState() == -1; }, 5000));
  ASSERT_EQ(tester.StartUploadTest(), 1);
  ASSERT_TRUE(server->Recv(&login, 5000, &from));
  ASSERT_TRUE(server->SendTo(from, ResultAnswer(1, 640.0)));
  ASSERT_TRUE(WaitFor([&] { return tester.GetMaxUploadSpeed() == 640; }, 3000));
}

}  // namespace
