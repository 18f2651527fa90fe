// The upload tester as the upload manager's start runs it: both tests start,
// their results reach the global state, and a host that does not resolve
// sends nothing anywhere.
#include "p2p/p2pupload/UploadTester.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "GlobalInfo.h"
#include "p2p/p2pservice/base/P2PConfig.h"
#include "p2p/p2pupload/P2PUploadManager.h"
#include "p2p/p2pupload/UploadTestProtocol.h"
#include "p2p/p2pupload/UploadTestServer.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/Dns.h"
#include "publiclib/network/TcpLayer.h"
#include "publiclib/network/UdpService.h"
#include "support/LanInterface.h"
#include "support/LoopbackTcpPeer.h"
#include "support/NetNamespace.h"
#include "support/UdpPeer.h"
#include "support/WaitFor.h"

using publiclib::Singleton;
using testsupport::WaitFor;

namespace {

std::atomic<int> g_lookups{0};
std::atomic<int> g_lastResult{-1};

int FailingResolver(const char* /*host*/, std::vector<unsigned>& out) {
  g_lookups.fetch_add(1);
  out.clear();
  return -2;  // the name does not exist
}

int Record(void* user, int result, unsigned int speed) {
  g_lastResult = result;
  return UploadTester::OnUploadTestComplete(user, result, speed);
}

// A socket on every address of the namespace at a fixed port; counts what
// reaches it.
int Listen(int type, unsigned short port) {
  const int fd = socket(AF_INET, type | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      (type == SOCK_STREAM && listen(fd, 8) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

int Drain(int fd, int type) {
  int count = 0;
  char buf[64];
  for (;;) {
    if (type == SOCK_STREAM) {
      const int c = accept(fd, nullptr, nullptr);
      if (c < 0) break;
      close(c);
    } else if (recv(fd, buf, sizeof(buf), 0) < 0) {
      break;
    }
    ++count;
  }
  return count;
}

// Inside a namespace whose bridge carries broadcasts back to its own
// sockets: with an unresolved host neither test sends to 0.0.0.0, to
// 255.255.255.255 or anywhere else; the TCP test ends with result 1 and the
// ping series publishes 1000 ms.
TEST(UploadTester, UnresolvableHostSendsNothing) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  if (!testsupport::AddBridgeInterface("br-lan", "10.9.0.1", "255.255.255.0") ||
      !testsupport::AddDefaultRoute("br-lan"))
    GTEST_SKIP() << "no bridge";
  publiclib::Dns::SetResolver(&FailingResolver);
  // Every attempt asks the resolver: no failure is held as the answer.
  publiclib::Dns::FailureHoldMs = 0;
  P2PConfig::Uptest_Sever_Address = "uptest.vidhub.invalid";
  UploadTestServer::TcpPort = 11863;
  UploadTestServer::PingPort = 15575;
  PingThread::ProbeIntervalMs = 100;
  GlobalInfo::P2PPingCost = 0;
  const int tcp = Listen(SOCK_STREAM, 11863);
  const int udp = Listen(SOCK_DGRAM, 15575);
  ASSERT_GE(tcp, 0);
  ASSERT_GE(udp, 0);

  publiclib::TcpLayer* layer = Singleton<publiclib::TcpLayer>::GetInstance();
  ASSERT_TRUE(layer->StartThread());
  publiclib::UdpService* service = Singleton<publiclib::UdpService>::GetInstance();
  ASSERT_TRUE(service->Init());
  {
    UploadTester tester;
    tester.TcpTest().SetCallback(&Record, &tester);
    EXPECT_EQ(tester.StartTcpUploadTest(), 1);
    EXPECT_EQ(tester.StartPingTest(), 1);
    EXPECT_TRUE(WaitFor([&] { return !tester.TcpTest().InProgress(); }, 5000));
    EXPECT_EQ(g_lastResult.load(), UPLOAD_TEST_NO_CONNECTION);
    EXPECT_EQ(tester.TcpTest().Attempts(), 3);
    EXPECT_EQ(tester.TcpTest().ServerIp(), 0u);
    EXPECT_TRUE(WaitFor([] { return GlobalInfo::P2PPingCost.load() == 1000; }, 5000));
    EXPECT_EQ(tester.PingTest().ServerIp(), 0u);
    EXPECT_GE(g_lookups.load(), 4);  // a lookup per connection attempt (the ping may share one)
    usleep(200000);
  }
  EXPECT_EQ(Drain(tcp, SOCK_STREAM), 0);
  EXPECT_EQ(Drain(udp, SOCK_DGRAM), 0);
  close(tcp);
  close(udp);
  service->Uninit();
  layer->StopThread();
  publiclib::Dns::SetResolver(nullptr);
}

// The upload manager's start runs the TCP upload test and the ping test.
TEST(UploadTester, ManagerStartRunsBothTests) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  P2PConfig::Uptest_Sever_Address = "127.0.0.1";
  PingThread::ProbeIntervalMs = 100;
  CVideoPacket login;
  ASSERT_TRUE(uploadtest::BuildLoginPacket(login, 0));
  testsupport::ScriptedTcpPeer tcpPeer(
      {testsupport::ScriptedTcpPeer::Expect(static_cast<int>(login.bufferLength()))});
  testsupport::UdpPeer udpPeer;
  ASSERT_TRUE(udpPeer.Ok());
  UploadTestServer::TcpPort = tcpPeer.Port();
  UploadTestServer::PingPort = udpPeer.Port();

  publiclib::TcpLayer* layer = Singleton<publiclib::TcpLayer>::GetInstance();
  ASSERT_TRUE(layer->StartThread());
  publiclib::UdpService* service = Singleton<publiclib::UdpService>::GetInstance();
  ASSERT_TRUE(service->Init());

  P2PUploadManager manager;
  EXPECT_EQ(manager.Start(), 0);
  EXPECT_TRUE(tcpPeer.WaitReceived(login.bufferLength(), 5000));
  EXPECT_EQ(tcpPeer.Received(),
            std::string(reinterpret_cast<const char*>(login.buffer()), login.bufferLength()));
  std::string probe;
  ASSERT_TRUE(udpPeer.Recv(&probe, 3000));
  EXPECT_EQ(probe.size(), 20u);

  // The singleton lives on; its threads end before the process does.
  UploadTester* tester = Singleton<UploadTester>::GetInstance();
  tester->PingTest().Join(publiclib::Thread::kInfinite);
  tester->TcpTest().Reset();
  tester->TcpTest().Join(publiclib::Thread::kInfinite);
  service->Uninit();
  layer->StopThread();
}

}  // namespace
