#include "p2p/p2pservice/NetLayerAdapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "publiclib/Singleton.h"
#include "publiclib/network/UdpService.h"
#include "support/UdpPeer.h"
#include "support/WaitFor.h"

using publiclib::Singleton;

// Datagrams keep arriving while the adapter registers its catch-all session:
// the session must be complete (owner and callbacks set) before the select
// thread can reach it, so every dispatch sees a finished session. A thread
// sanitizer build reports the unordered owner write otherwise.
TEST(NetLayerAdapter, CatchAllSessionIsCompleteWhenRegistered) {
  publiclib::UdpService* udp = Singleton<publiclib::UdpService>::GetInstance();
  ASSERT_NE(udp, nullptr);
  ASSERT_TRUE(udp->Init());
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
