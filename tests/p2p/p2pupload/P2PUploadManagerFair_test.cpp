// Peers on loopback competing for the upload budget: whatever one peer
// asks, every other peer gets its share, and one that asks little is
// answered at once. The limit is lowered to 100 KB/s (100 pieces a second)
// so that a run of seconds shows the shares.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/p2pupload/P2PUploadManager.h"
#include "p2p/p2pupload/PeerRequests.h"
#include "p2p/p2pupload/ServedFile.h"
#include "support/UdpPeer.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kLimit = 100;          // KB/s: pieces a second
const int kBlockPieces = 64;     // 64 KiB blocks of the served file
const int kFullBlocks = 48;      // the 49th is short
const int kLostMs = 3000;        // a request unanswered this long is asked anew
const int64_t kMaxRequest = 64;  // the largest request a test peer sends

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A peer asking the served file for pieces, count pieces a request, with at
// most window pieces asked and unanswered (a request unanswered for
// kLostMs counts as lost and its pieces are asked again), waiting pauseMs
// after each answered request before it asks on. Each answer is checked
// byte for byte against the file.
class AskingPeer {
 public:
  AskingPeer(uint32_t count, int window, int pauseMs)
      : count_(count), window_(window), pauseMs_(pauseMs) {}

  bool Ok() const { return peer_.Ok(); }

  void Run(unsigned short to, const std::vector<char>* file, Clock::time_point end) {
    peer_.SetRecvBuffer(1 << 20);
    Clock::time_point nextAsk = Clock::now();
    while (Clock::now() < end) {
      const Clock::time_point now = Clock::now();
      for (auto it = asked_.begin(); it != asked_.end();) {
        if (now - it->second.sentAt > std::chrono::milliseconds(kLostMs)) {
          outstanding_ -= it->second.left;
          ++lost;
          it = asked_.erase(it);
        } else {
          ++it;
        }
      }
      if (now >= nextAsk) {
        while (outstanding_ + int(count_) <= window_) {
          const uint32_t perBlock = kBlockPieces / count_;
          const uint32_t block = (next_ / perBlock) % kFullBlocks;
          const uint32_t first = (next_ % perBlock) * count_;
          ++next_;
          if (!peer_.SendTo(to,
                            p2ptest::DataReq(p2ptest::ServedFileTest::kTpt, block, first, count_)))
            break;
          asked_[Key(block, first)] = Asked{now, int(count_), std::vector<bool>(count_)};
          outstanding_ += int(count_);
        }
      }
      std::string d;
      for (int wait = 5; peer_.Recv(&d, wait); wait = 0) {
        Answer(d, *file);
        if (pauseMs_ > 0 && completedNow_) {
          nextAsk = Clock::now() + std::chrono::milliseconds(pauseMs_);
          completedNow_ = false;
        }
      }
    }
  }

  std::atomic<int64_t> pieces{0};  // pieces received, byte-exact
  int64_t bad = 0;                 // answers that are not the file's bytes
  int64_t lost = 0;                // requests given up
  int64_t completed = 0;           // requests answered whole
  int64_t slowestMs = 0;           // longest wait for a whole request

 private:
  struct Asked {
    Clock::time_point sentAt;
    int left;
    std::vector<bool> got;
  };
  static uint64_t Key(uint32_t block, uint32_t first) { return uint64_t(block) << 32 | first; }

  void Answer(const std::string& d, const std::vector<char>& file) {
    p2ptest::PieceAnswer a;
    if (!p2ptest::ReadPieceAnswer(d, &a)) {
      ++bad;
      return;
    }
    const int64_t at = int64_t(a.block) * kBlockPieces * 1024 + int64_t(a.piece) * 1024;
    const int64_t n = std::min<int64_t>(1024, int64_t(file.size()) - at);
    if (at < 0 || n <= 0 || a.length != uint32_t(n) ||
        a.data != std::string(file.data() + at, size_t(n))) {
      ++bad;
      return;
    }
    ++pieces;
    auto it = asked_.find(Key(a.block, a.piece - a.piece % count_));
    if (it == asked_.end() || it->second.got[a.piece % count_]) return;  // late or twice
    it->second.got[a.piece % count_] = true;
    --outstanding_;
    if (--it->second.left == 0) {
      ++completed;
      slowestMs = std::max<int64_t>(slowestMs, MsSince(it->second.sentAt));
      completedNow_ = true;
      asked_.erase(it);
    }
  }

  testsupport::UdpPeer peer_;
  const uint32_t count_;
  const int window_;
  const int pauseMs_;
  uint32_t next_ = 0;
  int outstanding_ = 0;
  bool completedNow_ = false;
  std::map<uint64_t, Asked> asked_;
};

class Fair : public p2ptest::ServedFileTest {
 protected:
  // Opens the served file (data requests never load one) and lowers the
  // limit.
  void Prepare() {
    testsupport::UdpPeer opener;
    ASSERT_TRUE(opener.Ok());
    std::string d;
    ASSERT_TRUE(opener.SendTo(udp->GetLocalPort(), p2ptest::BitmapReq(kTpt, 0, 8)));
    ASSERT_TRUE(opener.Recv(&d, 3000));
    manager->setUploadSpeedLimit(kLimit);
    ASSERT_EQ(kLimit, manager->getCurUploadSpeedLimit());
  }

  // Runs the peers side by side for secs seconds; the seconds it took.
  double RunPeers(std::vector<std::unique_ptr<AskingPeer>>& peers, int secs) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(secs);
    const unsigned short to = udp->GetLocalPort();
    std::vector<std::thread> threads;
    for (auto& p : peers) threads.emplace_back([this, &p, to, end] { p->Run(to, &data, end); });
    for (std::thread& th : threads) th.join();
    return double(MsSince(start)) / 1000.0;
  }
};

// Four peers that each keep ten times the limit asked, in requests of 1, 4,
// 16 and 64 pieces: each gets at least a fifth of the budget and none more
// than its share, every piece byte-exact, the limit held.
TEST_F(Fair, FourGreedyPeersShareTheBudget) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  std::vector<std::unique_ptr<AskingPeer>> peers;
  for (uint32_t count : {1u, 4u, 16u, 64u}) {
    peers.emplace_back(new AskingPeer(count, 10 * kLimit, 0));
    ASSERT_TRUE(peers.back()->Ok());
  }
  const int secs = 20;
  const double took = RunPeers(peers, secs);
  int64_t total = 0;
  for (auto& p : peers) total += p->pieces;
  const int64_t budget = int64_t(kLimit) * secs;
  for (size_t i = 0; i < peers.size(); ++i) {
    EXPECT_EQ(0, peers[i]->bad) << i;
    EXPECT_GE(peers[i]->pieces, budget / 5) << "peer " << i << " of " << total;
    EXPECT_LE(peers[i]->pieces, total * 35 / 100) << "peer " << i << " of " << total;
  }
  EXPECT_LE(double(total), kLimit * (took + 1.0) + kMaxRequest) << took;
}

// One peer keeping ten times the limit asked beside three that ask four
// pieces at a time, twice a second: those get every piece they ask within
// a second or two, the greedy one the rest of the budget.
TEST_F(Fair, ModestPeersBesideAGreedyOneAreAnsweredAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  std::vector<std::unique_ptr<AskingPeer>> peers;
  peers.emplace_back(new AskingPeer(16, 10 * kLimit, 0));
  for (int i = 0; i < 3; ++i) peers.emplace_back(new AskingPeer(4, 4, 500));
  for (auto& p : peers) ASSERT_TRUE(p->Ok());
  const int secs = 12;
  const double took = RunPeers(peers, secs);
  int64_t total = 0;
  for (auto& p : peers) {
    EXPECT_EQ(0, p->bad);
    total += p->pieces;
  }
  for (size_t i = 1; i < peers.size(); ++i) {
    EXPECT_EQ(0, peers[i]->lost) << i;
    EXPECT_GE(peers[i]->completed, secs / 2) << i;  // up to two a second
    EXPECT_LE(peers[i]->slowestMs, 2500) << i;
  }
  EXPECT_GE(peers[0]->pieces, int64_t(kLimit) * secs / 2);
  EXPECT_LE(double(total), kLimit * (took + 1.0) + kMaxRequest) << took;
}

}  // namespace
