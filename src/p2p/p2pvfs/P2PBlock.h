// One block of a file in memory: pieceNum pieces of 1 KB with a received
// flag each, filled from HTTP streams or single P2P pieces, saved to and
// loaded from the file's disk copy, with the request record of each piece
// for a peer download. Used by its P2PBlockAdapter and the peer download
// window, under the table's mutex. Every piece index and offset is checked
// against the block before it is used: out-of-range arguments answer 2 (or
// false) and touch no byte outside the block.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <vector>

#include "p2p/p2pvfs/BlockBytes.h"

class iP2PCache;

enum ePieceStatus { PIECE_STATUS_IDLE = 0, PIECE_STATUS_REQUESTED = 1 };

// Request record of one piece, kept for a peer download.
struct DownloadInfo {
  int blockId = 0;
  int pieceId = 0;
  time_t requestTime = 0;
  int timeoutSec = 0;
  ePieceStatus status = PIECE_STATUS_IDLE;
};

// Seconds clock of the peer request bookkeeping: time(nullptr) unless a
// test sets Source. Any thread.
struct P2PDownloadClock {
  static std::atomic<time_t (*)()> Source;
  static time_t Now() {
    time_t (*source)() = Source.load();
    return source != nullptr ? source() : time(nullptr);
  }
};

// Told of every piece a block marks as requested, with the peer it was asked
// of (the peer's sliding window). Called under the block table's lock.
class iPieceRequestSink {
 public:
  virtual void AddDownloadInfo2SlideWindow(int blockId, int piece, bool fast) = 0;

 protected:
  ~iPieceRequestSink() = default;
};

// Time-outs of a requested piece, seconds.
const int kPieceTimeoutFastSec = 3;
const int kPieceTimeoutSec = 6;

// Results of the disk-copy transfers.
const int kP2PCacheReadFailed = 4098;
const int kP2PCacheWriteFailed = 4099;

class P2PBlock {
 public:
  P2PBlock();
  ~P2PBlock();
  P2PBlock(const P2PBlock&) = delete;
  P2PBlock& operator=(const P2PBlock&) = delete;

  // Allocates the data (pieceNum x 1 KB, not cleared) and the cleared flags.
  // 0; 2 for a geometry that does not fit (blockSize above pieceNum x 1 KB);
  // 3 when memory cannot be had (the block stays unusable).
  int initBlock(int blockId, int blockSize, int pieceNum);

  // One whole piece: 1 stored; 0 already there (dupBytes += 1024); 2 for a
  // piece outside the block or data past its end.
  int insertPieceData(int piece, const char* src, int len, bool fromP2P, int& dupBytes);
  // A stream chunk at in-block offset: 1; 2 when it does not lie in the
  // block. A piece is marked when the chunk reaches its end (or the block's).
  int insertHttpRecvData(int offset, const char* src, int len, int& dupBytes);

  // The rest of the block from offset: 0; 2 for a null dst, an offset
  // outside the block, or a dst smaller than the rest.
  int readBlockData(char* dst, int dstSize, int offset, int& outLen);
  // min(len, rest of the block) bytes from offset: 0; 2 as above.
  int readData(char* dst, int len, int offset, int& outLen);

  // Whole block from / to the disk copy at file offset: 0; 1 short
  // transfer; 2 bad argument; 4098 / 4099 the copy failed. The block counts
  // as saved (or loaded) only when all of it went through; a copy that
  // queues the write shares the bytes until it is done (the block stays in
  // memory until then, and a change to it first takes a copy of its own).
  int readDataFromCache(iP2PCache* cache, int64_t offset);
  int writeDataToCache(iP2PCache* cache, int64_t offset);

  // A complete block may go when forced, or when it was loaded from the
  // disk copy, or written to it and no queued write still holds its bytes.
  bool isCanDelete(bool force) const;
  bool IsFinishDownload() const { return recvPieceNum > 0 && recvPieceNum == pieceNum; }
  // True for piece >= pieceNum, or when every piece from piece on is there.
  bool IsFinishDownloadFromPiece(int piece) const;
  // 19/21 complete (P2P only / otherwise), 18/20 partial, 16 empty.
  int getDownloadState() const;

  // Peer-request bookkeeping of one piece; out-of-range pieces are ignored.
  void setPieceDownloadStatus(int piece, ePieceStatus status);
  // True (status reset to idle) when a requested piece timed out.
  bool checkPieceTimeOut(int64_t now, int piece);
  // Marks count pieces from firstPiece requested now (time-out 3 s when
  // fast, else 6 s), moves startPiece past them when it lay at or after
  // firstPiece, and tells sink (may be null) of each. 0; 2 for a range
  // outside the block (nothing changes).
  int constructRequestInfo(int firstPiece, int count, iPieceRequestSink* sink, bool fast);
  // Makes the first piece neither received nor requested startPiece and
  // returns the run of idle pieces from it (at most maxCount); without such
  // a piece the run from the current startPiece when that one is idle,
  // else 0. 0 for maxCount <= 0.
  int checkStartPiece(int maxCount);
  // The request record of a piece; out is untouched (false) for a bad index.
  bool getDownloadPieceInfo(int piece, DownloadInfo*& out);
  void setDownloadStatus(int status) { downloadStatus = status; }
  int getDownloadStatus() const { return downloadStatus; }
  // Lowers startPiece to piece (a piece of the block).
  void setStartPiece(int piece);
  int getStartPiece() const { return startPiece; }
  int remainPieceNum() const { return pieceNum - startPiece; }
  // True once, when every piece was handed out; the flag is then cleared.
  bool isAllPieceDownloading();
  bool IsDataEmpty() const { return recvPieceNum == 0; }
  // Received pieces as a fraction of the block, 0 for an empty block.
  double getProgressPercent() const;
  // Copies len bytes of the block from offset to dst: 0; 2 for a null dst
  // or a range outside the block.
  int copyPieceData(char* dst, int offset, int len) const;
  // Received pieces at the front of the block.
  void getFinishDownloadPieceNo(int& n) const;
  // First missing piece and the run of missing pieces from it; (0, 0) when
  // none is missing.
  void getNotFinishHole(int& start, int& len) const;

  int getBlockId() const { return blockId; }
  int getBlockSize() const { return blockSize; }
  int getPieceNum() const { return pieceNum; }
  int getRecvPieceNum() const { return recvPieceNum; }
  bool isPieceReceived(int piece) const {
    return piece >= 0 && piece < pieceNum && pieceFlags[piece] != 0;
  }
  bool isWrittenToCache() const { return writtenToCache; }
  bool isReadFromCache() const { return readFromCache; }
  int getP2PRecvBytes() const { return p2pRecvBytes; }
  int getHttpRecvBytes() const { return httpRecvBytes; }

 private:
  void markPiece(int piece, int& dupBytes);
  // Before the bytes change: false when they cannot be had alone (a queued
  // write shares them and no copy can be made).
  bool ownBytes();

  int blockSize;
  int blockId;
  int pieceNum;
  int recvPieceNum;
  int startPiece;
  int downloadStatus;
  int p2pRecvBytes;
  int httpRecvBytes;
  int cacheReadBytes;
  bool allPieceDownloading;
  std::unique_ptr<unsigned char[]> pieceFlags;
  std::vector<DownloadInfo> pieceInfos;
  BlockBytes data;
  bool writtenToCache;
  bool readFromCache;
};
