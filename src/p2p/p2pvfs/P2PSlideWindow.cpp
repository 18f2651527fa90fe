/*
 * Tracks the pieces requested from one peer and adapts how many may be outstanding. addDL records
 * a request; delDL removes it and, depending on the reason, counts an answer or a timeout and
 * moves the window. checkTimeOut sends expired pieces through delDL, then rescores the peer from
 * the counts. Nothing here locks, so callers must serialise the calls.
 */
#include "p2p/p2pvfs/P2PSlideWindow.h"

#include <stdint.h>

#include "p2p/p2pvfs/P2PBlock.h"
#include "p2p/p2pvfs/P2PBlockAdapter.h"

int P2PSlideWindow::Init() {
  qos = kInitialQos;
  lastSuccessTime = 0;
  successCount = timeoutCount = checkCount = 0;
  windowSize = kInitialWindow;
  maxWindowSize = kInitialMaxWindow;
  rampCounter = 0;
  pending.clear();
  return 0;
}

int P2PSlideWindow::addDL(int blockId, int piece, bool /*fast*/) {
  try {
    pending.insert(BlockAndPieceIDPair{blockId, piece});
  } catch (...) {
    // Without memory the piece simply is not tracked; its block still times
    // it out.
  }
  return 0;
}

int P2PSlideWindow::delDL(int blockId, int piece, int reason) {
  auto it = pending.find(BlockAndPieceIDPair{blockId, piece});
  // A late or repeated answer finds nothing pending and so is not counted twice.
  if (it == pending.end()) return 0;
  const int before = static_cast<int>(pending.size());
  pending.erase(it);
  if (reason == P2P_PIECE_ANSWERED) {
    ++successCount;
    lastSuccessTime = P2PDownloadClock::Now();
    increaseWindowSize();
  } else if (reason == P2P_PIECE_TIMED_OUT) {
    ++timeoutCount;
    // Shrinks only while the window covers what was pending, this piece included. With window 8
    // and 10 pending, two timeouts leave it at 8 and the third makes it 7.
    if (windowSize > kInitialWindow && windowSize >= before) --windowSize;
  }
  return 0;
}

// Grows by one per answer up to maxWindowSize, then slowly. With a maximum of 10, the answer at 10
// gives 11, the next step to 12 takes 10 answers, and the one to 13 takes 12.
void P2PSlideWindow::increaseWindowSize() {
  if (windowSize >= kWindowLimit) return;
  if (windowSize < maxWindowSize) {
    ++windowSize;
  } else if (windowSize == maxWindowSize) {
    rampCounter = -windowSize;
    ++windowSize;
  } else if (++rampCounter >= 0) {
    ++windowSize;
    rampCounter = -windowSize;
  }
}

void P2PSlideWindow::decreaseWindowSize() {
  if (windowSize > kInitialWindow && windowSize >= downloadingSize() + 1) --windowSize;
}

int P2PSlideWindow::blankWindowSize() const {
  // Negative when more is pending than a shrunken window allows.
  const int blank = windowSize - downloadingSize();
  return blank > 0 ? blank : 0;
}

int P2PSlideWindow::checkTimeOut(P2PBlockAdapter* table,
                                 std::vector<BlockAndPieceIDPair>& timedOut) {
  if (table == nullptr) return 2;
  const int64_t now = static_cast<int64_t>(P2PDownloadClock::Now());
  try {
    // Collected first because delDL erases from pending, which would break the loop over it.
    std::vector<BlockAndPieceIDPair> expired;
    for (const BlockAndPieceIDPair& p : pending) {
      if (!table->checkBlockPieceTimeOut(now, p.blockId, p.pieceId)) continue;
      table->setBlockPieceDownloadStatus(p.blockId, p.pieceId, PIECE_STATUS_IDLE);
      expired.push_back(p);
    }
    for (const BlockAndPieceIDPair& p : expired) delDL(p.blockId, p.pieceId, P2P_PIECE_TIMED_OUT);
    timedOut.insert(timedOut.end(), expired.begin(), expired.end());
  } catch (...) {
    // Without memory the pieces stay pending for the next check.
  }
  ++checkCount;
  CaclPeerQos();
  return 0;
}

int P2PSlideWindow::releaseDownloadingPiece(P2PBlockAdapter* table) {
  if (table == nullptr) return 2;
  for (const BlockAndPieceIDPair& p : pending)
    table->setBlockPieceDownloadStatus(p.blockId, p.pieceId, PIECE_STATUS_IDLE);
  return 0;
}

int P2PSlideWindow::CaclPeerQos() {
  const int64_t total = static_cast<int64_t>(successCount) + timeoutCount;
  // Three answers and one timeout give three quarters of kFullQos.
  if (total > 0) qos = static_cast<int>(static_cast<int64_t>(successCount) * kFullQos / total);
  if (checkCount > kSilentChecks && qos == kInitialQos && total == 0) qos = 0;
  if (checkCount <= kGraceChecks && qos < kInitialQos) qos = kInitialQos;
  // Comes last so that a long silence after earlier answers overrides even the grace minimum
  // above.
  if (successCount > 0 && P2PDownloadClock::Now() - lastSuccessTime >= kSilentSec) qos = 0;
  return qos;
}
