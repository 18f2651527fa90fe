#include "p2p/p2pservice/base/NetLayerAdapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "GlobalInfo.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/UdpService.h"
#include "support/NetNamespace.h"
#include "support/UdpPeer.h"
#include "support/WaitFor.h"

using publiclib::Singleton;

namespace {

// Brings up the shared UDP socket (the daemon's ports: private namespace).
publiclib::UdpService* StartUdp() {
  publiclib::UdpService* udp = Singleton<publiclib::UdpService>::GetInstance();
  if (udp == nullptr || !udp->Init()) return nullptr;
  return udp;
}

std::mutex g_lock;
std::string g_ip, g_data;
unsigned short g_port = 0;
int RecordDatagram(const char* ip, unsigned short port, const char* data, int len) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_ip = ip;
  g_port = port;
  g_data.assign(data, static_cast<size_t>(len));
  return 1;
}

}  // namespace

// Datagrams keep arriving while the adapter registers its catch-all session:
// the session must be complete (owner and callbacks set) before the select
// thread can reach it, so every dispatch sees a finished session. A thread
// sanitizer build reports the unordered owner write otherwise.
TEST(NetLayerAdapter, CatchAllSessionIsCompleteWhenRegistered) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  publiclib::UdpService* udp = StartUdp();
  ASSERT_NE(udp, nullptr);
  const unsigned short port = udp->GetLocalPort();

  std::atomic<bool> stop{false};
  std::thread flooder([&] {
    testsupport::UdpPeer peer;
    for (int i = 0; i < 20000 && !stop.load(); ++i) {
      peer.SendTo(port, "x");
      usleep(100);
    }
  });

  NetLayerAdapter* adapter = Singleton<NetLayerAdapter>::GetInstance();
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->Init(), 0);
  EXPECT_EQ(adapter->GetLocalPort(), port);
  EXPECT_TRUE(testsupport::WaitFor([&] { return adapter->ReceivedCount() > 0; }, 2000));

  stop = true;
  flooder.join();
  adapter->DeInit();
  udp->Uninit();
}

// The dispatcher gets the sender's dotted address and port and the bytes;
// a send to a loopback peer arrives whole and records its byte count.
TEST(NetLayerAdapter, DispatchesReceivedDatagramsAndSendsThroughTheSharedSocket) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  publiclib::UdpService* udp = StartUdp();
  ASSERT_NE(udp, nullptr);
  NetLayerAdapter* adapter = Singleton<NetLayerAdapter>::GetInstance();
  ASSERT_EQ(adapter->Init(), 0);
  adapter->SetDispatcher(&RecordDatagram);

  testsupport::UdpPeer peer;
  ASSERT_TRUE(peer.Ok());
  ASSERT_TRUE(peer.SendTo(udp->GetLocalPort(), std::string("\xFE\x01\x02", 3)));
  ASSERT_TRUE(testsupport::WaitFor([] {
    std::lock_guard<std::mutex> lock(g_lock);
    return !g_data.empty();
  }));
  {
    std::lock_guard<std::mutex> lock(g_lock);
    EXPECT_EQ(g_ip, "127.0.0.1");
    EXPECT_EQ(g_port, peer.Port());
    EXPECT_EQ(g_data, std::string("\xFE\x01\x02", 3));
  }

  EXPECT_EQ(adapter->UDP_SendtoData("127.0.0.1", peer.Port(), "hello", 5),
            NetLayerAdapter::kSendOK);
  EXPECT_EQ(GlobalInfo::P2PUDPNetErrorCode.load(), 5);
  std::string got;
  unsigned short from = 0;
  ASSERT_TRUE(peer.Recv(&got, 2000, &from));
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(from, udp->GetLocalPort());
  adapter->DeInit();
  udp->Uninit();
}

// A destination that is no unicast IPv4 address, port 0 or no data sends
// nothing and records -1: the shared socket has broadcast enabled, so an
// unparsable text must never become 255.255.255.255.
TEST(NetLayerAdapter, BadDestinationsAndArgumentsAreRefused) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  publiclib::UdpService* udp = StartUdp();
  ASSERT_NE(udp, nullptr);
  NetLayerAdapter* adapter = Singleton<NetLayerAdapter>::GetInstance();
  testsupport::UdpPeer peer;
  ASSERT_TRUE(peer.Ok());
  const unsigned short p = peer.Port();
  const struct {
    const char* ip;
    unsigned short port;
    const char* data;
    int len;
  } cases[] = {
      {nullptr, p, "x", 1},           {"", p, "x", 1},
      {"not-an-ip", p, "x", 1},       {"127.0.0", p, "x", 1},
      {"127.0.0.1.5", p, "x", 1},     {"0.0.0.0", p, "x", 1},
      {"255.255.255.255", p, "x", 1}, {"224.0.0.1", p, "x", 1},
      {"239.255.255.250", p, "x", 1}, {"127.0.0.1", 0, "x", 1},
      {"127.0.0.1", p, nullptr, 1},   {"127.0.0.1", p, "x", 0},
      {"127.0.0.1", p, "x", -4},
  };
  for (const auto& c : cases) {
    GlobalInfo::P2PUDPNetErrorCode = 12345;
    EXPECT_EQ(adapter->UDP_SendtoData(c.ip, c.port, c.data, c.len), NetLayerAdapter::kSendRefused)
        << (c.ip != nullptr ? c.ip : "(null)") << ":" << c.port << " len " << c.len;
    EXPECT_EQ(GlobalInfo::P2PUDPNetErrorCode.load(), -1);
  }
  std::string got;
  EXPECT_FALSE(peer.Recv(&got, 300));
  udp->Uninit();
  // Without the shared socket nothing is sent either.
  EXPECT_EQ(adapter->UDP_SendtoData("127.0.0.1", p, "x", 1), NetLayerAdapter::kSendRefused);
}
