// The daemon binary in a private network: a finished data file with its TPT
// side file placed in the cache directory before start is served to a peer
// on loopback, bitmap and pieces byte-exact.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CachePaths.h"
#include "GlobalInfo.h"
#include "p2p/p2pupload/CachedFile.h"
#include "p2p/p2pupload/PeerRequests.h"
#include "p2p/p2pvfs/FakeP2PCache.h"
#include "p2p/p2pvfs/P2PCacheManager.h"
#include "p2p/p2pvfs/P2PVirtualFile.h"
#include "publiclib/network/UdpService.h"
#include "support/NetNamespace.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/UdpPeer.h"

namespace {

const uint32_t kTpt = 4321;
const int64_t kSize = (1 << 20) + 300;  // 32 KiB blocks, a short last one

TEST(UploadEndToEnd, DaemonServesACachedFileToAPeer) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  testsupport::TempDir cache;
  const std::string dataDir = cachepaths::DataDir(cache.path());
  ASSERT_EQ(0, P2PCacheManager::Init(dataDir.c_str()));
  GlobalInfo::setDiskCacheLimit(100);
  std::vector<char> data(static_cast<size_t>(kSize));
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 3);
  ASSERT_NO_FATAL_FAILURE(p2ptest::WriteCachedFile("e2e", data, kTpt));

  testsupport::ProcessResult result;
  std::thread daemon([&] {
    result = testsupport::RunProcess(
        {VIDHUBD_BINARY, "--mac==00:11:22:33:44:55", "--cache_path=" + cache.path()}, 10000);
  });

  testsupport::UdpPeer peer;
  ASSERT_TRUE(peer.Ok());
  const unsigned short port = publiclib::UdpService::kFirstPort;
  std::string rsp;
  bool answered = false;
  for (int i = 0; i < 30 && !answered; ++i) {  // until the daemon is up
    peer.SendTo(port, p2ptest::BitmapReq(kTpt, 0, 40));
    answered = peer.Recv(&rsp, 250) && rsp.size() > 6 && uint8_t(rsp[6]) != 0xCC;
  }
  std::vector<std::string> pieces;
  if (answered) {
    // 33 blocks: 32 full ones and the 300-byte last one; bits 33-39 clear.
    EXPECT_EQ(size_t(33 + 5), rsp.size());
    for (int b = 0; b < 4; ++b) EXPECT_EQ(0xFF, uint8_t(rsp[33 + b])) << b;
    EXPECT_EQ(0x80, uint8_t(rsp[37]));
    peer.SendTo(port, p2ptest::DataReq(kTpt, 7, 0, 32));
    peer.SendTo(port, p2ptest::DataReq(kTpt, 32, 0, 1));
    std::string d;
    for (int i = 0; i < 33 && peer.Recv(&d, 3000); ++i) pieces.push_back(d);
  }
  daemon.join();
  ASSERT_TRUE(answered) << result.err.substr(0, 2000);
  ASSERT_EQ(33u, pieces.size());
  for (const std::string& d : pieces) {
    p2ptest::PieceAnswer a;
    ASSERT_TRUE(p2ptest::ReadPieceAnswer(d, &a));
    const int64_t at = int64_t(a.block) * 32768 + int64_t(a.piece) * 1024;
    const size_t n = size_t(std::min<int64_t>(1024, kSize - at));
    ASSERT_EQ(n, a.length);
    EXPECT_EQ(std::string(data.data() + at, n), a.data) << a.block << "/" << a.piece;
  }
}

}  // namespace
