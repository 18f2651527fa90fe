/*
 * Holds a block's bytes with one received flag per piece; the block is complete when recvPieceNum
 * reaches pieceNum. After initBlock, data comes in through insertPieceData, insertHttpRecvData or
 * readDataFromCache, and each calls ownBytes before changing bytes that a queued disk write may
 * share. Peer requests are tracked apart from the flags: checkStartPiece finds a run,
 * constructRequestInfo marks it requested and checkPieceTimeOut releases late pieces. Receiving a
 * piece does not change its request status. There is no lock here, so callers must serialize
 * access.
 */
#include "p2p/p2pvfs/P2PBlock.h"

#include <string.h>

#include <new>

#include "p2p/p2pvfs/P2PUtilHelper.h"
#include "p2p/p2pvfs/iP2PCache.h"

std::atomic<time_t (*)()> P2PDownloadClock::Source{nullptr};

P2PBlock::P2PBlock()
    : blockSize(0),
      blockId(0),
      pieceNum(0),
      recvPieceNum(0),
      startPiece(0),
      downloadStatus(0),
      p2pRecvBytes(0),
      httpRecvBytes(0),
      cacheReadBytes(0),
      allPieceDownloading(true),
      writtenToCache(false),
      readFromCache(false) {}

P2PBlock::~P2PBlock() = default;

int P2PBlock::initBlock(int id, int size, int pieces) {
  // The pieces must cover the size: 3000 bytes need 3, since 2 hold only 2048. The product is
  // formed in 64 bits so that a large count cannot overflow.
  if (size <= 0 || pieces <= 0 || static_cast<int64_t>(pieces) * kP2PPieceSize < size) return 2;
  // Bytes and flags are made in locals and moved in after the last step that can fail. On a fresh
  // block a failure thus leaves data empty, which the methods touching the bytes test for.
  BlockBytes buf = BlockBytes::Make(static_cast<size_t>(pieces) * kP2PPieceSize);
  std::unique_ptr<unsigned char[]> flags(new (std::nothrow) unsigned char[pieces]());
  if (!buf || !flags) return 3;
  try {
    pieceInfos.assign(static_cast<size_t>(pieces), DownloadInfo());
  } catch (...) {
    return 3;
  }
  for (int p = 0; p < pieces; ++p) {
    pieceInfos[p].blockId = id;
    pieceInfos[p].pieceId = p;
  }
  data = std::move(buf);
  pieceFlags = std::move(flags);
  blockId = id;
  blockSize = size;
  pieceNum = pieces;
  recvPieceNum = startPiece = downloadStatus = 0;
  p2pRecvBytes = httpRecvBytes = cacheReadBytes = 0;
  allPieceDownloading = true;
  writtenToCache = readFromCache = false;
  return 0;
}

// Copy on write: when a queued write shares the buffer, the block moves to a copy and the writer
// keeps the old bytes unchanged until it drops its reference.
bool P2PBlock::ownBytes() {
  if (!data) return false;
  if (data.Unique()) return true;
  BlockBytes copy = BlockBytes::Make(data.size());
  if (!copy) return false;
  memcpy(copy.data(), data.data(), data.size());
  data = std::move(copy);
  return true;
}

void P2PBlock::markPiece(int piece, int& dupBytes) {
  if (pieceFlags[piece] != 0) {
    // A repeat counts as a full 1024 bytes, even for a shorter last piece.
    dupBytes += kP2PPieceSize;
    return;
  }
  pieceFlags[piece] = 1;
  // Raised only when a flag goes from 0 to 1, so the count stays equal to the number of set flags.
  ++recvPieceNum;
}

int P2PBlock::insertPieceData(int piece, const char* src, int len, bool fromP2P, int& dupBytes) {
  // In a block of 2500 bytes piece 2 may bring at most 452. Any accepted length marks the piece
  // received, so the caller must pass all of it.
  if (!data || src == nullptr || piece < 0 || piece >= pieceNum || len <= 0 ||
      len > kP2PPieceSize ||
      static_cast<int64_t>(piece) * kP2PPieceSize + len > static_cast<int64_t>(blockSize))
    return 2;
  // Tested before ownBytes, so a duplicate neither overwrites the stored bytes nor costs a copy of
  // the block.
  if (pieceFlags[piece] != 0) {
    dupBytes += kP2PPieceSize;
    return 0;
  }
  if (!ownBytes()) return 2;
  memcpy(data.data() + static_cast<size_t>(piece) * kP2PPieceSize, src, static_cast<size_t>(len));
  if (fromP2P)
    p2pRecvBytes += len;
  else
    httpRecvBytes += len;
  markPiece(piece, dupBytes);
  return 1;
}

int P2PBlock::insertHttpRecvData(int offset, const char* src, int len, int& dupBytes) {
  if (!data || src == nullptr || offset < 0 || len < 0 ||
      static_cast<int64_t>(offset) + len > static_cast<int64_t>(blockSize))
    return 2;
  if (!ownBytes()) return 2;
  httpRecvBytes += len;
  memcpy(data.data() + offset, src, static_cast<size_t>(len));
  const int64_t end = static_cast<int64_t>(offset) + len;
  // With blockSize 2500, a chunk of 1500 bytes at 0 marks piece 0 only, as piece 1 ends at 2048.
  // The next 1000 bytes reach 2500 and mark piece 1, then piece 2 because the block ends there. A
  // chunk that starts inside a piece marks it too, which relies on the stream having delivered the
  // front earlier. The pieceNum bound matters when the end falls exactly on the last piece
  // boundary.
  for (int64_t p = offset / kP2PPieceSize; p <= end / kP2PPieceSize && p < pieceNum; ++p) {
    if (end >= (p + 1) * kP2PPieceSize || end == blockSize)
      markPiece(static_cast<int>(p), dupBytes);
  }
  return 1;
}

int P2PBlock::readBlockData(char* dst, int dstSize, int offset, int& outLen) {
  // The received flags are not consulted here, nor in readData or copyPieceData. The buffer starts
  // uncleared, so callers must first make sure that the pieces they read have arrived.
  if (dst == nullptr || !data || offset < 0 || offset >= blockSize) return 2;
  const int rest = blockSize - offset;
  if (dstSize < rest) return 2;
  memcpy(dst, data.data() + offset, static_cast<size_t>(rest));
  outLen = rest;
  return 0;
}

int P2PBlock::readData(char* dst, int len, int offset, int& outLen) {
  if (dst == nullptr || !data || offset < 0 || offset >= blockSize || len < 0) return 2;
  const int rest = blockSize - offset;
  const int n = len < rest ? len : rest;
  memcpy(dst, data.data() + offset, static_cast<size_t>(n));
  outLen = n;
  return 0;
}

int P2PBlock::writeDataToCache(iP2PCache* cache, int64_t offset) {
  if (cache == nullptr || offset < 0 || !data) return 2;
  int written = 0;
  if (cache->writeBlock(offset, data, blockSize, written) != 0) return kP2PCacheWriteFailed;
  if (written != blockSize) return 1;
  // May be set while the write is still queued, which is why isCanDelete also asks whether the
  // bytes are unshared.
  writtenToCache = true;
  return 0;
}

int P2PBlock::readDataFromCache(iP2PCache* cache, int64_t offset) {
  if (cache == nullptr || offset < 0 || !ownBytes()) return 2;
  int read = 0;
  if (cache->readData(offset, data.data(), blockSize, read) != 0) return kP2PCacheReadFailed;
  if (read != blockSize) return 1;
  readFromCache = true;
  cacheReadBytes = blockSize;
  // A full load marks every piece received but leaves the P2P and HTTP counters alone, so a fresh
  // block loaded this way reports state 21.
  memset(pieceFlags.get(), 1, static_cast<size_t>(pieceNum));
  recvPieceNum = pieceNum;
  return 0;
}

bool P2PBlock::isCanDelete(bool force) const {
  if (!IsFinishDownload()) return false;
  return force || (writtenToCache && data.Unique()) || readFromCache;
}

bool P2PBlock::IsFinishDownloadFromPiece(int piece) const {
  // A block without pieces answers true here, while IsFinishDownload answers false for it.
  if (piece >= pieceNum) return true;
  if (piece < 0) piece = 0;
  for (int p = piece; p < pieceNum; ++p)
    if (pieceFlags[p] == 0) return false;
  return true;
}

int P2PBlock::getDownloadState() const {
  // Any HTTP byte turns a complete block into 21. While incomplete, P2P is tested first, so a
  // mixed block reports 18.
  if (IsFinishDownload()) return (p2pRecvBytes > 0 && httpRecvBytes == 0) ? 19 : 21;
  if (p2pRecvBytes > 0) return 18;
  if (httpRecvBytes > 0) return 20;
  return 16;
}

void P2PBlock::setPieceDownloadStatus(int piece, ePieceStatus status) {
  if (piece >= 0 && piece < pieceNum) pieceInfos[piece].status = status;
}

bool P2PBlock::checkPieceTimeOut(int64_t now, int piece) {
  if (piece < 0 || piece >= pieceNum) return false;
  DownloadInfo& info = pieceInfos[piece];
  if (info.status == PIECE_STATUS_IDLE) return false;
  // Strictly later: a piece requested at 100 with 3 seconds is released at 104, not at 103.
  // startPiece stays put; checkStartPiece finds the piece again if it is still missing.
  if (now - static_cast<int64_t>(info.requestTime) > info.timeoutSec) {
    info.status = PIECE_STATUS_IDLE;
    return true;
  }
  return false;
}

int P2PBlock::constructRequestInfo(int firstPiece, int count, iPieceRequestSink* sink, bool fast) {
  if (firstPiece < 0 || count < 1 || static_cast<int64_t>(firstPiece) + count > pieceNum) return 2;
  // With startPiece 4, requesting 4 to 6 moves it to 7. With startPiece 2 it stays, because pieces
  // 2 and 3 come before the range.
  if (startPiece >= firstPiece) startPiece = firstPiece + count;
  const time_t now = P2PDownloadClock::Now();
  for (int p = firstPiece; p < firstPiece + count; ++p) {
    DownloadInfo& info = pieceInfos[p];
    info.status = PIECE_STATUS_REQUESTED;
    info.requestTime = now;
    info.timeoutSec = fast ? kPieceTimeoutFastSec : kPieceTimeoutSec;
    if (sink != nullptr) sink->AddDownloadInfo2SlideWindow(blockId, p, fast);
  }
  return 0;
}

int P2PBlock::checkStartPiece(int maxCount) {
  if (maxCount <= 0 || pieceNum <= 0) return 0;
  int from = -1;
  for (int p = 0; p < pieceNum; ++p) {
    if (pieceFlags[p] == 0 && pieceInfos[p].status == PIECE_STATUS_IDLE) {
      from = p;
      break;
    }
  }
  // With nothing both missing and idle, the run may still start at a startPiece that is already
  // received but idle.
  if (from >= 0)
    startPiece = from;
  else if (startPiece >= 0 && startPiece < pieceNum &&
           pieceInfos[startPiece].status == PIECE_STATUS_IDLE)
    from = startPiece;
  else
    return 0;
  int run = 0;
  // The run looks at the request status alone, so an idle piece already received over HTTP does
  // not end it.
  while (run < maxCount && from + run < pieceNum &&
         pieceInfos[from + run].status == PIECE_STATUS_IDLE)
    ++run;
  return run;
}

bool P2PBlock::getDownloadPieceInfo(int piece, DownloadInfo*& out) {
  if (piece < 0 || piece >= pieceNum) return false;
  out = &pieceInfos[piece];
  return true;
}

void P2PBlock::setStartPiece(int piece) {
  if (piece >= 0 && piece < startPiece) startPiece = piece;
}

bool P2PBlock::isAllPieceDownloading() {
  // startPiece reaches pieceNum through constructRequestInfo; once cleared, the flag is set again
  // only by initBlock.
  if (!allPieceDownloading || startPiece < pieceNum) return false;
  allPieceDownloading = false;
  return true;
}

double P2PBlock::getProgressPercent() const {
  return pieceNum > 0 ? static_cast<double>(recvPieceNum) / pieceNum : 0.0;
}

int P2PBlock::copyPieceData(char* dst, int offset, int len) const {
  // The whole range must lie in the block; unlike readData, this does not shorten it.
  if (dst == nullptr || !data || offset < 0 || len < 0 ||
      static_cast<int64_t>(offset) + len > static_cast<int64_t>(blockSize))
    return 2;
  memcpy(dst, data.data() + offset, static_cast<size_t>(len));
  return 0;
}

void P2PBlock::getFinishDownloadPieceNo(int& n) const {
  int p = 0;
  while (p < pieceNum && pieceFlags[p] != 0) ++p;
  n = p;
}

void P2PBlock::getNotFinishHole(int& start, int& len) const {
  start = len = 0;
  int p = 0;
  while (p < pieceNum && pieceFlags[p] != 0) ++p;
  // With flags 1,1,0,0,1 the scan stops at piece 2 and the hole is (2, 2), counted in pieces, not
  // bytes.
  if (p >= pieceNum) return;
  start = p;
  while (p < pieceNum && pieceFlags[p] == 0) ++p;
  len = p - start;
}
