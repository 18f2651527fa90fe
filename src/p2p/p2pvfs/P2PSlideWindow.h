// The sliding window of one remote peer: the pieces requested from it and
// not yet answered (keyed by the pair block, piece, so pieces of large
// blocks never share a key), the window that bounds them, and the peer's
// grade (qos 0 .. 10000) from its answers and time-outs.
//
// Not locked: the download side that owns the peer serialises every call.
// The block table passed to checkTimeOut / releaseDownloadingPiece takes its
// own lock. Times come from P2PDownloadClock.
#pragma once

#include <time.h>

#include <set>
#include <vector>

class P2PBlockAdapter;

struct BlockAndPieceIDPair {
  int blockId = 0;
  int pieceId = 0;
  bool operator<(const BlockAndPieceIDPair& o) const {
    return blockId != o.blockId ? blockId < o.blockId : pieceId < o.pieceId;
  }
};

// Why a piece leaves the window.
enum P2PPieceDoneReason { P2P_PIECE_ANSWERED = 0, P2P_PIECE_TIMED_OUT = 1 };

class P2PSlideWindow {
 public:
  static constexpr int kInitialQos = 8000;
  static constexpr int kFullQos = 10000;
  static constexpr int kInitialWindow = 2;
  static constexpr int kInitialMaxWindow = 16;
  static constexpr int kWindowLimit = 64;
  // qos rules: after this many checks without any answer or time-out the
  // peer is graded 0; up to kGraceChecks a low grade is raised to 8000; a
  // peer whose last answer is kSilentSec old is graded 0.
  static constexpr int kSilentChecks = 15;
  static constexpr int kGraceChecks = 5;
  static constexpr int kSilentSec = 31;

  P2PSlideWindow() { Init(); }

  // Window 2, maximum 16, qos 8000, counters and time 0, nothing pending. 0.
  int Init();
  void setMaxWindowSize(int size) { maxWindowSize = size; }

  // Adds the piece unless it is pending already. 0.
  int addDL(int blockId, int piece, bool fast);
  // Removes a pending piece (nothing when it is not pending). Answered: one
  // more success and a larger window; timed out: one more time-out and a
  // smaller window when it was full. Other reasons only remove. 0.
  int delDL(int blockId, int piece, int reason);

  // +1 below the maximum; from the maximum on, one step per windowSize
  // answers; never past 64.
  void increaseWindowSize();
  // -1 while above 2 and not below pending + 1.
  void decreaseWindowSize();
  // Free places of the window (0 when none).
  int blankWindowSize() const;
  int downloadingSize() const { return static_cast<int>(pending.size()); }

  // Every pending piece whose request timed out goes back to idle in table,
  // is appended to timedOut and leaves the window as timed out; then one
  // more check and a new grade. 0; 2 for a null table.
  int checkTimeOut(P2PBlockAdapter* table, std::vector<BlockAndPieceIDPair>& timedOut);
  // Every pending piece back to idle in table (they stay pending). 0; 2 for
  // a null table.
  int releaseDownloadingPiece(P2PBlockAdapter* table);
  // Grades the peer (see the rules above) and returns qos.
  int CaclPeerQos();

  int getQos() const { return qos; }
  int getSuccessCount() const { return successCount; }
  int getTimeoutCount() const { return timeoutCount; }
  int getCheckCount() const { return checkCount; }
  int getWindowSize() const { return windowSize; }
  int getMaxWindowSize() const { return maxWindowSize; }
  bool isPending(int blockId, int piece) const {
    return pending.count(BlockAndPieceIDPair{blockId, piece}) != 0;
  }

 private:
  int qos;
  time_t lastSuccessTime;
  int successCount;
  int timeoutCount;
  int checkCount;
  int windowSize;
  int maxWindowSize;
  int rampCounter;
  std::set<BlockAndPieceIDPair> pending;
};
