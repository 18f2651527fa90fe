#include "p2p/p2pupload/UploadRequestQueue.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <vector>

namespace {

P2PUploadDataInfo Request(unsigned short port, uint32_t pieces, uint32_t first = 0,
                          const char* ip = "127.0.0.1") {
  P2PUploadDataInfo r;
  snprintf(r.ip, sizeof(r.ip), "%s", ip);
  r.port = port;
  r.info.pieceCount = pieces;
  r.info.pieceId = first;
  return r;
}

// Four peers that keep their queues full, asking 1, 4, 16 and 64 pieces a
// request: each gets a quarter of the pieces (within a turn), where taking
// requests in turn or in arrival order would give the large asker 64 times
// the small one's share.
TEST(UploadRequestQueue, PiecesAreSharedEquallyWhateverTheRequestSize) {
  UploadRequestQueue q(512, 64);
  const uint32_t sizes[] = {1, 4, 16, 64};
  for (int i = 0; i < 64; ++i)
    for (unsigned short p = 0; p < 4; ++p)
      ASSERT_EQ(UploadRequestQueue::kQueued, q.Push(Request(p, sizes[p])));
  std::map<unsigned short, int64_t> got;
  int64_t total = 0;
  P2PUploadDataInfo r;
  while (total < 40000) {
    ASSERT_TRUE(q.Pop(&r));
    got[r.port] += r.info.pieceCount;
    total += r.info.pieceCount;
    ASSERT_EQ(UploadRequestQueue::kQueued, q.Push(Request(r.port, sizes[r.port])));
  }
  for (unsigned short p = 0; p < 4; ++p) {
    EXPECT_GE(got[p], total / 4 - 2 * 64) << "peer asking " << sizes[p];
    EXPECT_LE(got[p], total / 4 + 2 * 64) << "peer asking " << sizes[p];
  }
}

// A peer that asks little waits behind at most one turn of each peer that
// asks a lot, however long their queues are.
TEST(UploadRequestQueue, ModestPeerWaitsAtMostOneTurnOfEach) {
  UploadRequestQueue q(512, 64);
  for (int i = 0; i < 64; ++i)
    for (unsigned short p = 1; p <= 3; ++p) q.Push(Request(p, 64));
  P2PUploadDataInfo r;
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(UploadRequestQueue::kQueued, q.Push(Request(9, 2)));
    int64_t before = 0;
    for (;;) {
      ASSERT_TRUE(q.Pop(&r));
      if (r.port == 9) break;
      before += r.info.pieceCount;
      q.Push(Request(r.port, 64));  // the others keep asking
    }
    EXPECT_LE(before, 3 * int64_t(UploadRequestQueue::kTurnPieces + 64)) << round;
  }
}

TEST(UploadRequestQueue, BoundsOrderAndEviction) {
  UploadRequestQueue q(6, 3);
  P2PUploadDataInfo r;
  EXPECT_FALSE(q.Pop(&r));
  // A peer's own bound; its requests come out oldest first.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(UploadRequestQueue::kQueued, q.Push(Request(1, 1, i)));
  EXPECT_EQ(UploadRequestQueue::kDropped, q.Push(Request(1, 1, 3)));
  // Same port, other address: another peer.
  EXPECT_EQ(UploadRequestQueue::kQueued, q.Push(Request(1, 1, 0, "127.0.0.2")));
  EXPECT_EQ(UploadRequestQueue::kQueued, q.Push(Request(2, 1, 0)));
  EXPECT_EQ(UploadRequestQueue::kQueued, q.Push(Request(2, 1, 1)));
  EXPECT_EQ(6u, q.size());
  EXPECT_EQ(3u, q.peerCount());
  // Full: a new peer takes the newest place of the peer with the most.
  EXPECT_EQ(UploadRequestQueue::kQueuedEvicting, q.Push(Request(3, 1, 0)));
  EXPECT_EQ(2u, q.peerSize("127.0.0.1", 1));
  EXPECT_EQ(1u, q.peerSize("127.0.0.1", 3));
  // Now no peer holds more than two: a third from peer 2 is dropped, a
  // second from peer 3 takes one of them.
  EXPECT_EQ(UploadRequestQueue::kDropped, q.Push(Request(2, 1, 2)));
  EXPECT_EQ(UploadRequestQueue::kQueuedEvicting, q.Push(Request(3, 1, 1)));
  EXPECT_EQ(6u, q.size());
  std::vector<std::pair<unsigned short, uint32_t>> order;
  while (q.Pop(&r)) order.emplace_back(r.port, r.info.pieceId);
  EXPECT_EQ(0u, q.size());
  EXPECT_EQ(0u, q.peerCount());
  // Peer 1 first, then the others in the order they came, oldest first
  // within each.
  const std::vector<std::pair<unsigned short, uint32_t>> expected = {{1, 0}, {1, 1}, {1, 0},
                                                                     {2, 0}, {3, 0}, {3, 1}};
  EXPECT_EQ(expected, order);

  // A request larger than any block, alone or among others, comes out.
  EXPECT_EQ(UploadRequestQueue::kQueued, q.Push(Request(5, 0xFFFFFFFFu)));
  EXPECT_EQ(UploadRequestQueue::kQueued, q.Push(Request(6, 4096)));
  ASSERT_TRUE(q.Pop(&r));
  ASSERT_TRUE(q.Pop(&r));
  EXPECT_TRUE(q.empty());
}

}  // namespace
