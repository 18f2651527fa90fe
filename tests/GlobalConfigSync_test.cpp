// The configuration cycle against a loopback HTTP server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "GlobalConfig.h"
#include "GlobalInfo.h"
#include "p2p/p2pservice/base/P2PConfig.h"
#include "p2p/p2pupload/P2PUploadManager.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/TcpLayer.h"
#include "support/LoopbackHttpServer.h"
#include "support/OwnProcess.h"
#include "support/WaitFor.h"

// These cases need a process of their own: they rely on process-wide state
// (singletons, global figures) that other cases change.
VIDHUB_OWN_PROCESS("ConfigSync.AnswerIsAppliedThenTheUploadModeRule");
VIDHUB_OWN_PROCESS("ConfigSync.DrippingAnswerEndsAtTheDeadlineAndTheNextRequestComesOnTime");
VIDHUB_OWN_PROCESS("ConfigSync.FailedRequestChangesNothing");

using publiclib::Singleton;
using testsupport::LoopbackHttpServer;

using testsupport::WaitFor;

namespace {

class ConfigSync : public ::testing::Test {
 protected:
  void SetUp() override {
    layer = Singleton<publiclib::TcpLayer>::GetInstance();
    ASSERT_TRUE(layer->StartThread());
    GlobalInfo::UploadMode = eUploadMode_Limit;
  }
  void TearDown() override {
    config.DeInit();
    layer->StopThread();
  }
  // The request the daemon must send to the server on `port`.
  static std::string Request(unsigned short port) {
    GlobalConfig::GlobalConfigURL =
        "http://127.0.0.1:" + std::to_string(port) + "/commdatav2?cmd=54";
    return "GET /commdatav2?cmd=54&version=" + GlobalInfo::AppVersion +
           "&channel_id=" + std::to_string(GlobalInfo::ChannelID) +
           "&platform=" + std::to_string(GlobalInfo::Platform) +
           " HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
  }

  publiclib::TcpLayer* layer = nullptr;
  GlobalConfig config;
};

}  // namespace

TEST_F(ConfigSync, AnswerIsAppliedThenTheUploadModeRule) {
  const std::string body =
      "WROutputJson={\"P2PUploadSpeedMinLimit\":\"40\",\"PeriodReportInterval\":\"900\","
      "\"GlobalConfigSyncInterval\":\"0x258\"})";
  LoopbackHttpServer server({LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(200, body))});
  ASSERT_TRUE(server.Ok());
  const std::string request = Request(server.Port());
  GlobalConfig::ProfileConfigSyncInterval = 0;  // no profile exchange here
  GlobalConfig::GlobalConfigSyncInterval = 5;
  config.OnTimer(0, 3);  // not due
  usleep(100000);
  EXPECT_EQ(server.Connections(), 0);
  config.OnTimer(0, 10);
  ASSERT_TRUE(WaitFor([] { return GlobalConfig::CGIGetConfigNew.load() == 1; }));
  ASSERT_TRUE(server.WaitRequests(1, 2000));
  EXPECT_EQ(server.Requests()[0], request);
  EXPECT_FALSE(GlobalConfig::mbCGIWorking.load());
  EXPECT_EQ(GlobalConfig::PeriodReportInterval.load(), 900);
  EXPECT_EQ(GlobalConfig::GlobalConfigSyncInterval.load(), 600);
  EXPECT_EQ(P2PConfig::P2PUploadSpeedMinLimit.load(), 40);
  // Limit mode: the new minimum limit reaches the upload manager at once.
  EXPECT_EQ(Singleton<P2PUploadManager>::GetInstance()->getMaxUploadSpeedLimit(), 40);
  EXPECT_EQ(GlobalInfo::P2PUploadSpeedLimit.load(), 40);
}

TEST_F(ConfigSync, FailedRequestChangesNothing) {
  const std::string body = "WROutputJson={\"PeriodReportInterval\":\"900\"}";
  LoopbackHttpServer server({LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(404, body))});
  Request(server.Port());
  GlobalConfig::syncGlobalConfig();
  ASSERT_TRUE(WaitFor([] { return !GlobalConfig::mbCGIWorking.load(); }));
  EXPECT_EQ(GlobalConfig::CGIGetConfigNew.load(), 0);
  EXPECT_EQ(GlobalConfig::PeriodReportInterval.load(), 600);
}

TEST_F(ConfigSync, OneRequestInFlightAtATime) {
  // The server never answers: the first request stays in flight.
  LoopbackHttpServer server({LoopbackHttpServer::Response{LoopbackHttpServer::Sleep(1500)}});
  Request(server.Port());
  GlobalConfig::syncGlobalConfig();
  ASSERT_TRUE(WaitFor([&] { return server.Connections() == 1; }));
  EXPECT_TRUE(GlobalConfig::mbCGIWorking.load());
  GlobalConfig::syncGlobalConfig();
  usleep(200000);
  EXPECT_EQ(server.Connections(), 1);
}

// A server that answers one byte a second cannot hold the sync: the request
// ends at its deadline (three tries of 3000 ms) and the next one goes out at
// the first due tick after it.
TEST_F(ConfigSync, DrippingAnswerEndsAtTheDeadlineAndTheNextRequestComesOnTime) {
  LoopbackHttpServer server(
      {LoopbackHttpServer::Drip(LoopbackHttpServer::Answer(200, "WROutputJson={}"), 1000)});
  Request(server.Port());
  GlobalConfig::ProfileConfigSyncInterval = 0;
  GlobalConfig::GlobalConfigSyncInterval = 2;
  int firstAt = -1, secondAt = -1;
  for (int tick = 0; tick <= 14 && secondAt < 0; ++tick) {
    config.OnTimer(0, tick);
    usleep(50000);
    if (firstAt < 0 && server.Connections() >= 1) firstAt = tick;
    if (server.Connections() >= 2) secondAt = tick;
    usleep(950000);
  }
  EXPECT_EQ(firstAt, 0);
  // Ended after 9 s of dripping: the request of tick 10 is the next one.
  EXPECT_EQ(secondAt, 10);
  EXPECT_EQ(GlobalConfig::CGIGetConfigNew.load(), 0);
}
