// One block of a file in memory: pieceNum pieces of 1 KB with a received
// flag each, filled from HTTP streams or single P2P pieces, saved to and
// loaded from the file's disk copy. Used only by its P2PBlockAdapter, under
// the table's mutex. Every piece index and offset is checked against the
// block before it is used: out-of-range arguments answer 2 (or false) and
// touch no byte outside the block.
#pragma once

#include <stdint.h>
#include <time.h>

#include <memory>
#include <vector>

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
  // as saved (or loaded) only when all of it went through.
  int readDataFromCache(iP2PCache* cache, int64_t offset);
  int writeDataToCache(iP2PCache* cache, int64_t offset);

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
  std::unique_ptr<char[]> data;
  bool writtenToCache;
  bool readFromCache;
};
