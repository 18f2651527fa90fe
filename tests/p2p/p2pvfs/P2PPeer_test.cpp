// The peer download window: piece bookkeeping of a block, the sliding
// window's tables (pending, qos, growth, time-outs) on an injected clock,
// the bitmap and the requests a peer sends.
#include "p2p/p2pvfs/P2PPeer.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <string>
#include <vector>

#include "p2p/p2pvfs/P2PBlockAdapter.h"
#include "p2p/p2pvfs/P2PSlideWindow.h"
#include "support/UdpPeer.h"
#include "support/hex_bytes.h"

using testsupport::toHex;

namespace {

time_t g_now = 1000;
time_t FakeNow() { return g_now; }

// Sends what the peer hands it; records each datagram.
struct FakeNet {
  struct Sent {
    std::string ip;
    unsigned short port;
    std::string bytes;
  };
  int UDP_SendtoData(const char* ip, unsigned short port, const char* data, int len) {
    sent.push_back({ip, port, std::string(data, static_cast<size_t>(len))});
    if (wire != nullptr) wire->SendTo(port, sent.back().bytes);
    return len;
  }
  std::vector<Sent> sent;
  testsupport::UdpPeer* wire = nullptr;
};

class PeerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000;
    P2PDownloadClock::Source = &FakeNow;
    ASSERT_EQ(peer.Init(0x7F000001u, 4321, true), 0);
    // A 1 GiB file: blocks of 1024 pieces.
    ASSERT_EQ(table.init(int64_t(4) << 20, 4, 1 << 20, 1 << 20), 0);
  }
  void TearDown() override { P2PDownloadClock::Source = nullptr; }

  P2PBlock* Block(int id) { return table.getBlock(id, true); }
  P2PSlideWindow& Window() { return *peer.getSlideWindow(); }

  P2PPeer peer;
  P2PBlockAdapter table;
};

ePieceStatus StatusOf(P2PBlock* block, int piece) {
  DownloadInfo* info = nullptr;
  EXPECT_TRUE(block->getDownloadPieceInfo(piece, info));
  return info != nullptr ? info->status : PIECE_STATUS_IDLE;
}

TEST_F(PeerWindowTest, RepeatedRequestIsPendingOnce) {
  P2PBlock* block = Block(0);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(block->constructRequestInfo(4, 2, &peer, true), 0);
  ASSERT_EQ(block->constructRequestInfo(4, 2, &peer, true), 0);
  EXPECT_EQ(Window().downloadingSize(), 2);
  EXPECT_EQ(StatusOf(block, 4), PIECE_STATUS_REQUESTED);
  EXPECT_EQ(Window().blankWindowSize(), 0);
  // An answer for a piece that is not pending changes nothing.
  peer.DelDownloadInfoFromSlideWindow(0, 9, P2P_PIECE_ANSWERED);
  EXPECT_EQ(peer.getSuccessCount(), 0);
}

// Pieces 1000 and above of a block of 1024 pieces stay apart from the next
// block's first pieces.
TEST_F(PeerWindowTest, LargeBlocksKeepTheirPiecesApart) {
  ASSERT_EQ(Block(0)->constructRequestInfo(1000, 24, &peer, false), 0);
  ASSERT_EQ(Block(1)->constructRequestInfo(0, 24, &peer, false), 0);
  EXPECT_EQ(Window().downloadingSize(), 48);
  peer.DelDownloadInfoFromSlideWindow(1, 0, P2P_PIECE_ANSWERED);
  EXPECT_TRUE(Window().isPending(0, 1000));
  EXPECT_FALSE(Window().isPending(1, 0));
  // Only block 1's pieces time out when only they are old enough.
  g_now += 4;
  ASSERT_EQ(Block(1)->constructRequestInfo(24, 1, &peer, true), 0);  // fresh
  g_now = 1000 + 7;
  std::vector<BlockAndPieceIDPair> timedOut;
  ASSERT_EQ(Window().checkTimeOut(&table, timedOut), 0);
  EXPECT_EQ(timedOut.size(), 47u);
  EXPECT_EQ(Window().downloadingSize(), 1);
  EXPECT_TRUE(Window().isPending(1, 24));
  EXPECT_EQ(StatusOf(Block(0), 1000), PIECE_STATUS_IDLE);
  EXPECT_EQ(StatusOf(Block(1), 24), PIECE_STATUS_REQUESTED);
}

// Fast requests time out after 3 s, others after 6 s; timed-out pieces go
// back to idle, leave the window and shrink it while it is full.
TEST_F(PeerWindowTest, TimeOutsResetPiecesAndShrinkTheWindow) {
  P2PSlideWindow& w = Window();
  for (int i = 0; i < 4; ++i) w.increaseWindowSize();  // 6
  ASSERT_EQ(w.getWindowSize(), 6);
  P2PBlock* block = Block(2);
  ASSERT_EQ(block->constructRequestInfo(0, 3, &peer, true), 0);
  ASSERT_EQ(block->constructRequestInfo(3, 3, &peer, false), 0);
  EXPECT_EQ(block->getStartPiece(), 6);
  std::vector<BlockAndPieceIDPair> timedOut;
  g_now += 3;  // not yet more than 3 s
  ASSERT_EQ(w.checkTimeOut(&table, timedOut), 0);
  EXPECT_TRUE(timedOut.empty());
  g_now += 1;
  ASSERT_EQ(w.checkTimeOut(&table, timedOut), 0);
  ASSERT_EQ(timedOut.size(), 3u);
  EXPECT_EQ(timedOut[0].pieceId, 0);
  // Each time-out of a full window shrinks it: 6 pending in 6, then 5 in 5,
  // then 4 in 4.
  EXPECT_EQ(w.getWindowSize(), 3);
  EXPECT_EQ(w.getTimeoutCount(), 3);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(StatusOf(block, p), PIECE_STATUS_IDLE) << p;
  EXPECT_EQ(StatusOf(block, 3), PIECE_STATUS_REQUESTED);
  g_now += 3;
  timedOut.clear();
  ASSERT_EQ(w.checkTimeOut(&table, timedOut), 0);
  EXPECT_EQ(timedOut.size(), 3u);
  EXPECT_EQ(w.downloadingSize(), 0);
  EXPECT_EQ(w.getWindowSize(), 2);  // never below 2
  EXPECT_EQ(w.checkTimeOut(nullptr, timedOut), 2);
  // The idle pieces are handed out again from the front.
  EXPECT_EQ(block->checkStartPiece(10), 10);
  EXPECT_EQ(block->getStartPiece(), 0);
}

TEST_F(PeerWindowTest, QosFollowsAnswersChecksAndSilence) {
  const struct {
    const char* name;
    int answered, timedOut, checks, silentSec, qos;
  } cases[] = {
      {"8 answers of 10", 8, 2, 1, 0, 8000},
      {"5 of 10 after 6 checks", 5, 5, 6, 0, 5000},
      {"5 of 10 within the first 5 checks", 5, 5, 5, 0, 8000},
      {"all answered", 4, 0, 7, 30, 10000},
      {"last answer 31 s old", 4, 0, 7, 31, 0},
      {"15 silent checks", 0, 0, 15, 0, 8000},
      {"16 silent checks", 0, 0, 16, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_now = 1000;
    P2PSlideWindow w;
    for (int i = 0; i < c.answered + c.timedOut; ++i) w.addDL(3, i, false);
    for (int i = 0; i < c.answered; ++i) w.delDL(3, i, P2P_PIECE_ANSWERED);
    for (int i = c.answered; i < c.answered + c.timedOut; ++i) w.delDL(3, i, P2P_PIECE_TIMED_OUT);
    g_now += c.silentSec;
    std::vector<BlockAndPieceIDPair> none;
    for (int i = 0; i < c.checks; ++i) ASSERT_EQ(w.checkTimeOut(&table, none), 0);
    EXPECT_EQ(w.getQos(), c.qos);
  }
}

// From 2 to the maximum of 16 one step per answer; then 17 on the next
// answer, 18 after 16 more, 19 after 18 more; never past 64.
TEST_F(PeerWindowTest, WindowGrowsOneStepPerWindowOfAnswers) {
  P2PSlideWindow w;
  int piece = 0;
  auto answer = [&](int n) {
    for (int i = 0; i < n; ++i) {
      w.addDL(0, piece, false);
      w.delDL(0, piece++, P2P_PIECE_ANSWERED);
    }
  };
  const struct {
    int answers;
    int window;  // after those answers
  } steps[] = {{14, 16}, {1, 17}, {15, 17}, {1, 18}, {17, 18}, {1, 19}, {5000, 64}};
  for (const auto& step : steps) {
    answer(step.answers);
    EXPECT_EQ(w.getWindowSize(), step.window) << "after " << piece << " answers";
  }
  EXPECT_EQ(w.getQos(), 8000);  // graded only by the checks
  EXPECT_EQ(w.CaclPeerQos(), 10000);
}

TEST_F(PeerWindowTest, BitmapBitsAreMostSignificantFirst) {
  EXPECT_FALSE(peer.hasBlock(0, 0));  // no bitmap yet
  const char bits[] = {static_cast<char>(0xA0), 0x01};
  ASSERT_EQ(peer.UpdateBitmap(8, 16, bits, 2), 0);
  const struct {
    int block;
    bool has;
  } cases[] = {{7, false}, {8, true}, {9, false}, {10, true}, {23, true}, {24, false}, {-5, false}};
  for (const auto& c : cases) EXPECT_EQ(peer.hasBlock(c.block, 0), c.has) << c.block;
  EXPECT_EQ(peer.UpdateBitmap(0, 8, bits, -1), 2);
  EXPECT_EQ(peer.UpdateBitmap(0, 8, nullptr, 1), 2);
  EXPECT_TRUE(peer.hasBlock(8, 0));  // refused updates keep the bitmap
  ASSERT_EQ(peer.UpdateBitmap(0, 0, nullptr, 0), 0);
  EXPECT_FALSE(peer.hasBlock(8, 0));
  EXPECT_EQ(peer.getPeerIPAndPort(), "127.0.0.1:4321:1");
  EXPECT_TRUE(peer.IsCurrentPeer(0x7F000001u, 4321));
  EXPECT_FALSE(peer.IsCurrentPeer(0x7F000001u, 4322));
}

TEST_F(PeerWindowTest, BitmapRequestsAreThreeSecondsApart) {
  FakeNet net;
  ASSERT_EQ(peer.SendBitmapRequest(&net, 0x5A17, 7, 0, 20), 0);
  g_now += 2;
  ASSERT_EQ(peer.SendBitmapRequest(&net, 0x5A18, 7, 0, 20), 0);
  ASSERT_EQ(net.sent.size(), 1u);
  g_now += 1;
  ASSERT_EQ(peer.SendBitmapRequest(&net, 0x5A19, 7, 0, 20), 0);
  ASSERT_EQ(net.sent.size(), 2u);
  EXPECT_EQ(net.sent[0].ip, "127.0.0.1");
  EXPECT_EQ(net.sent[0].port, 4321);
  P2PBitmapInfo info;
  const std::string& req = net.sent[1].bytes;
  ASSERT_EQ(req.size(), 67u);
  ASSERT_EQ(P2PBitmapHelper::acceptBitmapRequest(req.data(), static_cast<int>(req.size()), info),
            0);
  EXPECT_EQ(info.serial, 0x5A19u);
  EXPECT_EQ(info.blockCount, 20u);
  EXPECT_EQ(peer.SendBitmapRequest(&net, 1, 7, 0, 0), 2);
  EXPECT_EQ(peer.SendBitmapRequest(&net, 1, 7, -1, 4), 2);
}

// The data request's own bytes, received by a loopback peer: the whole
// serial in bytes 9-12 and one {block, piece} pair per piece.
TEST_F(PeerWindowTest, DataRequestBytesReachTheLoopbackPeer) {
  testsupport::UdpPeer receiver, wire;
  ASSERT_TRUE(receiver.Ok() && wire.Ok());
  ASSERT_EQ(peer.Init(testsupport::UdpPeer::LoopbackIp(), receiver.Port(), false), 0);
  FakeNet net;
  net.wire = &wire;
  ASSERT_EQ(peer.SendDataRequest(&net, 0x12345, 0x01020304, 5, 10, 2), 0);
  std::string got;
  ASSERT_TRUE(receiver.Recv(&got, 2000));
  EXPECT_EQ(toHex(got.data(), got.size()),
            "FE 2A 00 00 00 DE CC 45 23 45 23 01 00 02 00 00 00 00 00 00 00 00 00 00 00 "
            "01 02 03 04 05 00 00 00 0A 00 00 00 05 00 00 00 0B 00 00 00");

  // Counts below 1 or beyond one datagram, and pieces past the int range,
  // send nothing.
  const struct {
    int block, first, count;
  } refused[] = {{5, 0, 0}, {5, 0, -1}, {5, 0, 509}, {5, -1, 1}, {-1, 0, 1}, {5, INT_MAX, 2}};
  net.wire = nullptr;
  net.sent.clear();
  for (const auto& r : refused)
    EXPECT_EQ(peer.SendDataRequest(&net, 1, 1, r.block, r.first, r.count), 2)
        << r.first << " " << r.count;
  EXPECT_TRUE(net.sent.empty());
  ASSERT_EQ(peer.SendDataRequest(&net, 1, 1, 5, 0, 508), 0);
  ASSERT_EQ(net.sent.size(), 1u);
  EXPECT_EQ(net.sent[0].bytes.size(), 508u * 8 + 29);
}

TEST(P2PBlockPieces, BookkeepingStaysInsideTheBlock) {
  P2PBlock block;
  ASSERT_EQ(block.initBlock(3, 5 * 1024, 5), 0);
  int dup = 0;
  const std::string piece(1024, 'x');
  ASSERT_EQ(block.insertPieceData(1, piece.data(), 1024, true, dup), 1);
  ASSERT_EQ(block.insertPieceData(2, piece.data(), 1024, true, dup), 1);
  EXPECT_FALSE(block.IsDataEmpty());
  EXPECT_DOUBLE_EQ(block.getProgressPercent(), 0.4);
  int start = -1, len = -1, n = -1;
  block.getNotFinishHole(start, len);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(len, 1);
  block.getFinishDownloadPieceNo(n);
  EXPECT_EQ(n, 0);

  // Piece 0 is handed out first, its run counting idle pieces; then 3 and 4.
  EXPECT_EQ(block.checkStartPiece(8), 5);
  ASSERT_EQ(block.constructRequestInfo(0, 1, nullptr, true), 0);
  EXPECT_EQ(block.checkStartPiece(8), 2);
  EXPECT_EQ(block.getStartPiece(), 3);
  EXPECT_EQ(block.checkStartPiece(0), 0);
  ASSERT_EQ(block.constructRequestInfo(3, 2, nullptr, false), 0);
  EXPECT_EQ(block.remainPieceNum(), 0);
  EXPECT_TRUE(block.isAllPieceDownloading());
  EXPECT_FALSE(block.isAllPieceDownloading());  // once
  EXPECT_EQ(block.checkStartPiece(8), 0);       // nothing idle is left
  block.setStartPiece(1);
  EXPECT_EQ(block.getStartPiece(), 1);
  block.setStartPiece(4);  // only lowers
  EXPECT_EQ(block.getStartPiece(), 1);

  // Ranges outside the block change nothing.
  const struct {
    int first, count;
  } bad[] = {{-1, 1}, {0, 0}, {4, 2}, {5, 1}, {INT_MAX, 1}, {1, INT_MAX}};
  for (const auto& b : bad)
    EXPECT_EQ(block.constructRequestInfo(b.first, b.count, nullptr, true), 2);
  DownloadInfo* info = nullptr;
  EXPECT_FALSE(block.getDownloadPieceInfo(5, info));
  EXPECT_FALSE(block.getDownloadPieceInfo(-1, info));
  EXPECT_EQ(info, nullptr);

  char out[2048];
  EXPECT_EQ(block.copyPieceData(out, 1024, 1024), 0);
  EXPECT_EQ(std::string(out, 1024), piece);
  EXPECT_EQ(block.copyPieceData(out, 4 * 1024, 1025), 2);
  EXPECT_EQ(block.copyPieceData(out, -1, 1), 2);
  EXPECT_EQ(block.copyPieceData(out, 0, -1), 2);
  EXPECT_EQ(block.copyPieceData(nullptr, 0, 1), 2);

  P2PBlock empty;
  EXPECT_EQ(empty.getProgressPercent(), 0.0);
  EXPECT_EQ(empty.checkStartPiece(4), 0);
}

}  // namespace
