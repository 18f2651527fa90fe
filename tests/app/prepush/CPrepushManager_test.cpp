/*
 * Runs a prepush manager from Start to Stop against a loopback HTTP server that holds one canned
 * time answer. The network thread has to run and the service host has to point at the fake before
 * Start, because the request goes out from there. The answer is seen through the process-wide
 * server time and random string.
 */
#include "app/prepush/CPrepushManager.h"

#include <gtest/gtest.h>

#include <string>

#include "GlobalInfo.h"
#include "app/prepush/clientkey/CheckTimeCGI.h"
#include "app/prepush/clientkey/ClientKey.h"
#include "app/prepush/clientkey/ClientKeyHelper.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/TcpLayer.h"
#include "support/LoopbackHttpServer.h"
#include "support/WaitFor.h"

using testsupport::LoopbackHttpServer;

// Start asks the time service first and starts the client-key module; Stop
// ends the time request.
TEST(CPrepushManager, StartLearnsServerTimeAndStopEndsTheRequest) {
  publiclib::TcpLayer* layer = publiclib::Singleton<publiclib::TcpLayer>::GetInstance();
  ASSERT_NE(layer, nullptr);
  ASSERT_TRUE(layer->StartThread());
  LoopbackHttpServer server({LoopbackHttpServer::Reply(
      LoopbackHttpServer::Answer(200, "<r><s>o</s><t>1650000000</t><rand>first</rand></r>"))});
  ASSERT_TRUE(server.Ok());
  CheckTimeCGI::s_videoInfoHost = "127.0.0.1:" + std::to_string(server.Port());
  GlobalInfo::MacAddress = "";  // the token exchange then makes no connection
  // Cleared first, so a time left by another case cannot satisfy the wait below.
  SetServerTime(0);

  CPrepushManager manager;
  manager.Start();
  EXPECT_TRUE(testsupport::WaitFor([] { return g_llServerTime.load() == 1650000000; }, 10000));
  EXPECT_EQ(GetRandStr(), "first");
  EXPECT_TRUE(CKEY::WaitRegistration(10000));
  manager.Stop();
  layer->StopThread();
}
