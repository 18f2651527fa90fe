#include <gtest/gtest.h>

#include "DownloadManager.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/TcpLayer.h"
#include "publiclib/network/UdpService.h"
#include "support/NetNamespace.h"

using publiclib::Singleton;
using publiclib::TcpLayer;
using publiclib::UdpService;

// Start-up brings up the TCP layer thread and the shared UDP socket on the
// first port of its range; shut-down stops both and frees the singletons.
TEST(DownloadManagerSocketsTest, StartsAndStopsSocketLayers) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  EXPECT_EQ(download_manager::dmInit(""), 0);
  UdpService* udp = Singleton<UdpService>::m_pInstance.load();
  TcpLayer* tcp = Singleton<TcpLayer>::m_pInstance.load();
  ASSERT_NE(udp, nullptr);
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(udp->GetLocalPort(), UdpService::kFirstPort);
  EXPECT_NE(udp->GetThreadID(), 0u);
  EXPECT_NE(tcp->GetThreadID(), 0u);
  EXPECT_EQ(download_manager::dmDeInit(), 0);
  EXPECT_EQ(Singleton<UdpService>::m_pInstance.load(), nullptr);
  EXPECT_EQ(Singleton<TcpLayer>::m_pInstance.load(), nullptr);
}
