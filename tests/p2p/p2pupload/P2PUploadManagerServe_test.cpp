// The serving side end to end on the shared UDP socket (private network
// namespace): a file cached on disk with its TPT side file, a peer on
// loopback asking for its bitmap and its pieces.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "GlobalInfo.h"
#include "p2p/p2pservice/base/P2PGlobalInfo.h"
#include "p2p/p2pupload/P2PUploadManager.h"
#include "p2p/p2pupload/PeerRequests.h"
#include "p2p/p2pupload/ServedFile.h"
#include "p2p/p2pvfs/P2PUtilHelper.h"
#include "p2p/p2pvfs/P2PVirtualFileManager.h"
#include "publiclib/Singleton.h"
#include "support/OwnProcess.h"
#include "support/UdpPeer.h"
#include "support/WaitFor.h"

// These cases need a process of their own: the fixture leaves the UDP service singleton bound
// (initialised, never shut down) for the cases after it.
VIDHUB_OWN_PROCESS("Serve.*");

using publiclib::Singleton;

namespace {

using p2ptest::BitmapReq;
using p2ptest::DataReq;

using p2ptest::BE32;

using Serve = p2ptest::ServedFileTest;

TEST_F(Serve, BitmapFromTheDiskCacheAndPiecesByteExact) {
  testsupport::UdpPeer peer;
  ASSERT_TRUE(peer.Ok());
  int blocks = 0, blockSize = 0, last = 0;
  P2PUtilHelper::CalcP2PBlockInfo(kSize, 1, blocks, blockSize, last);
  ASSERT_EQ(49, blocks);

  // Blocks 40..59: the file is opened from the disk copy; bits past the
  // file's 49 blocks are clear.
  GlobalInfo::TimeNow = 1000;  // the statistics page is open
  GlobalInfo::LastWebDebugInfoVisitTime = 995;
  ASSERT_TRUE(peer.SendTo(udp->GetLocalPort(), BitmapReq(kTpt, 40, 20)));
  std::string rsp;
  ASSERT_TRUE(peer.Recv(&rsp, 3000));
  ASSERT_EQ(size_t(33 + 3), rsp.size());
  EXPECT_EQ(0xFF, uint8_t(rsp[33]));
  EXPECT_EQ(0x80, uint8_t(rsp[34]));  // block 48 is the last
  EXPECT_EQ(0x00, uint8_t(rsp[35]));
  // The entry is recorded right after the answer goes out.
  std::string stat;
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return manager->getStatInfo(stat).find("size:1 ") != std::string::npos; }));
  EXPECT_EQ(0u, stat.find("==> P2PUpload Stat  P2PBitmapInfoReq size:1 \r\n")) << stat;
  EXPECT_NE(std::string::npos, stat.find(" fid:       555       127.0.0.1:")) << stat;
  EXPECT_NE(std::string::npos, stat.find(" 40( 20) [zero_cnt 11]\r\n")) << stat;

  // Pieces of an inner block and of the short last block.
  struct Ask {
    uint32_t block, piece, count;
  } asks[] = {{3, 10, 4}, {48, 0, 1}};
  for (const Ask& a : asks) {
    ASSERT_TRUE(peer.SendTo(udp->GetLocalPort(), DataReq(kTpt, a.block, a.piece, a.count)));
    std::vector<std::string> got = Collect(peer, a.count, 3000);
    ASSERT_EQ(a.count, got.size());
    for (uint32_t j = 0; j < a.count; ++j) {
      const std::string& d = got[j];
      ASSERT_GE(d.size(), 28u);
      EXPECT_EQ(a.block, BE32(d, 14));
      EXPECT_EQ(kTpt, BE32(d, 24));
      const uint32_t piece = uint32_t(uint8_t(d[18])) << 8 | uint8_t(d[19]);
      EXPECT_EQ(a.piece + j, piece);
      const int64_t at = int64_t(a.block) * blockSize + int64_t(piece) * 1024;
      const size_t n = size_t(std::min<int64_t>(1024, kSize - at));
      ASSERT_EQ(n, BE32(d, 20));
      EXPECT_EQ(std::string(data.data() + at, n), d.substr(28)) << a.block << "/" << piece;
    }
  }
  // Accounted right after the last send of each request.
  EXPECT_TRUE(testsupport::WaitFor([this] {
    return manager->getPeriodUploadBytes() == 4 * 1024 + 500;
  })) << manager->getPeriodUploadBytes();
}

TEST_F(Serve, HostileRequestsAreDroppedWithoutOpeningTheFile) {
  testsupport::UdpPeer peer;
  ASSERT_TRUE(peer.Ok());
  P2PVirtualFileManager* vfm = Singleton<P2PVirtualFileManager>::GetInstance();
  // None of these opens the cached file or sends anything.
  const std::string hostile[] = {
      BitmapReq(0, 0, 4),      // TPT id 0
      BitmapReq(kTpt, 0, 0),   // no blocks
      BitmapReq(kTpt, 49, 4),  // starts past the file
      BitmapReq(kTpt, 0xFFFFFFF0u, 4),
      DataReq(0, 0, 0, 1),  // TPT id 0
  };
  for (const std::string& h : hostile) ASSERT_TRUE(peer.SendTo(udp->GetLocalPort(), h));
  // Piece counts the codec lets through but no block holds.
  std::string zero = DataReq(kTpt, 0, 0, 1), huge = zero;
  zero[13] = zero[14] = zero[15] = zero[16] = 0;
  huge[13] = huge[14] = huge[15] = huge[16] = char(0xFF);
  ASSERT_TRUE(peer.SendTo(udp->GetLocalPort(), zero));
  ASSERT_TRUE(peer.SendTo(udp->GetLocalPort(), huge));
  std::string d;
  EXPECT_FALSE(peer.Recv(&d, 500));
  EXPECT_FALSE(vfm->isExistP2PVirtualFile("served"));
  EXPECT_EQ(0u, manager->getQueuedRequestCount());

  // Once open, requests outside a block or outside the file send nothing,
  // and a good request behind them is still served.
  ASSERT_TRUE(peer.SendTo(udp->GetLocalPort(), BitmapReq(kTpt, 0, 8)));
  ASSERT_TRUE(peer.Recv(&d, 3000));
  EXPECT_TRUE(vfm->isExistP2PVirtualFile("served"));
  std::string wide = BitmapReq(kTpt, 0, 8);  // 8193 blocks: past a response's bitmap
  wide[27] = char(0x01), wide[28] = char(0x20);
  ASSERT_TRUE(peer.SendTo(udp->GetLocalPort(), wide));
  ASSERT_TRUE(peer.SendTo(udp->GetLocalPort(), DataReq(kTpt, 49, 0, 1)));   // no block 49
  ASSERT_TRUE(peer.SendTo(udp->GetLocalPort(), DataReq(kTpt, 48, 0, 2)));   // last block: 1 piece
  ASSERT_TRUE(peer.SendTo(udp->GetLocalPort(), DataReq(kTpt, 0, 60, 10)));  // past piece 63
  ASSERT_TRUE(peer.SendTo(udp->GetLocalPort(), DataReq(kTpt, 1, 0, 1)));
  std::vector<std::string> got = Collect(peer, 2, 1500);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(1u, BE32(got[0], 14));
}

// After a burst the queue drains at the budget rate, not one request per
// wake-up; and the limit holds over the run (the overrun of a request is
// carried into the next second).
TEST_F(Serve, BurstDrainsAtTheBudgetAndTheLimitHolds) {
  testsupport::UdpPeer peer;
  ASSERT_TRUE(peer.Ok());
  std::string d;
  ASSERT_TRUE(peer.SendTo(udp->GetLocalPort(), BitmapReq(kTpt, 0, 8)));
  ASSERT_TRUE(peer.Recv(&d, 3000));

  // 64 one-piece requests (what the peer's receive buffer holds) at the
  // starting limit of 200 KB/s: all within 2 s, where a 50 ms wait per
  // request would take 3.2 s.
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(peer.SendTo(udp->GetLocalPort(), DataReq(kTpt, 2, uint32_t(i), 1)));
  EXPECT_EQ(64u, Collect(peer, 64, 2000).size());

  // At 20 KB/s, 40 requests of 3 pieces: about 20 pieces a second.
  manager->setUploadSpeedLimit(20);
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(peer.SendTo(udp->GetLocalPort(), DataReq(kTpt, 5, uint32_t(i % 20) * 3, 3)));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> got = Collect(peer, 120, 2500);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // At most one window's budget plus one request ahead of the clock.
  EXPECT_LE(double(got.size()), 20.0 * (secs + 1.0) + 3.0) << secs;
  EXPECT_GE(got.size(), 20u);
}

}  // namespace

namespace {

// On the wire: the 101st bitmap request of a window is answered, the 102nd
// is not (and counted); below the minimum speed it is answered again.
TEST_F(Serve, BitmapRequestPastTheWindowThresholdGoesUnanswered) {
  testsupport::UdpPeer peer;
  ASSERT_TRUE(peer.Ok());
  zmp2p::PSHeartBeatInfo& hb = zmp2p::P2PGlobalInfo::PSHBInfo;
  hb.Reset();
  const std::string req = BitmapReq(kTpt, 0, 8);
  std::string d;
  GlobalInfo::P2PUploadSpeed = manager->getMinUploadSpeed();
  hb.uploadSessionCounter = 100;  // 100 admitted in this window
  ASSERT_TRUE(peer.SendTo(udp->GetLocalPort(), req));
  EXPECT_TRUE(peer.Recv(&d, 3000));  // the 101st
  EXPECT_EQ(hb.uploadSessionCounter.load(), 101u);
  ASSERT_TRUE(peer.SendTo(udp->GetLocalPort(), req));
  EXPECT_FALSE(peer.Recv(&d, 500));  // the 102nd
  EXPECT_EQ(hb.rejectedBitmapReqCounter.load(), 1u);

  GlobalInfo::P2PUploadSpeed = manager->getMinUploadSpeed() - 1;
  ASSERT_TRUE(peer.SendTo(udp->GetLocalPort(), req));
  EXPECT_TRUE(peer.Recv(&d, 3000));
  EXPECT_EQ(hb.rejectedBitmapReqCounter.load(), 1u);
  GlobalInfo::P2PUploadSpeed = 0;
  hb.Reset();
}

}  // namespace
