// The block table of one file: which of its blocks are in memory, the
// mapping of file offsets to blocks, HTTP and P2P data into the blocks,
// bitmaps and reads for uploads, and the transfer of whole blocks to and from
// the disk copy. Every operation holds the table's recursive mutex for its
// whole run (the upload thread, the download thread and the 1 s timer call
// it). Block numbers are the ones peers use: every block, piece and count
// from outside is checked against the geometry before an offset is computed
// (in 64 bits). Results: 0 success, 1 not available, 2 bad argument or out
// of range; a block that cannot be allocated stays absent.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "p2p/p2pvfs/P2PBlock.h"
#include "publiclib/Mutex.h"

class iP2PCache;

class P2PBlockAdapter {
 public:
  P2PBlockAdapter();
  // Destroys the blocks in memory, giving their bytes back to the total.
  ~P2PBlockAdapter();
  P2PBlockAdapter(const P2PBlockAdapter&) = delete;
  P2PBlockAdapter& operator=(const P2PBlockAdapter&) = delete;

  // Sets the geometry with every block absent (blocks held before are
  // dropped). 0; 2 for a geometry that is not consistent with fileSize.
  int init(int64_t fileSize, int blockNum, int blockSize, int lastBlockSize);

  int getBlockNum();
  int64_t getCurrentWindowSize();
  int64_t getFileSize();
  int getBlockSize(int& blockSize, int& lastBlockSize);
  // Block and in-block offset of a file offset (clamped to the last byte);
  // 2 for a negative offset or an empty table.
  int getBlockIDAndBlockOffset(int64_t offset, int& blockId, int& blockOffset);
  int getBlockSizeAndPieceNum(int blockId, int& size, int& pieceNum);
  // In-block offset of piece `piece` of block blockId, when the count
  // pieces from it all lie in that block: 0, else 2. Takes peer values.
  int getPieceOffset(int64_t blockId, int64_t piece, int64_t count, int& offset);

  // The block, or null (out of range, or absent and create is false, or
  // its memory cannot be had).
  P2PBlock* getBlock(int blockId, bool create);

  // In memory and complete, or every piece from the one holding offset on.
  bool isBlockFinishDownloadOnMemory(int blockId, int offset);
  bool isBlockFinishDownload(int blockId, int offset);
  int isBlockFinishDownloadInCache(int) { return 0; }
  int handleDataFromDisk(int, const char*, int) { return 0; }

  // One bit per block from startBlock, most significant first, set for a
  // block complete in memory or on the disk copy (cache may be null); bits
  // past the table stay 0. 0 with outLen = ceil(blockCount / 8); 1 for a
  // count <= 0, a negative start or a bitmap larger than outSize (refused
  // before any block is looked at).
  int getBlockBitmap(int64_t startBlock, int64_t blockCount, char* out, int outSize, int& outLen,
                     iP2PCache* cache);

  // Reads of a block that is complete in memory from offset on: 1 when it
  // is not; else the block's readBlockData / readData.
  int readBlockData(int blockId, int offset, char* dst, int dstSize, int& outLen);
  int readData(int blockId, int offset, char* dst, int len, int& outLen);

  // A stream chunk at a file offset; creates the blocks it touches. 0; 2
  // for a negative offset or length, or a null src with data.
  int handleHttpRecvData(int64_t offset, const char* src, int len, int& dupBytes);
  // One P2P piece at a file offset (len <= 1024); P2P data never creates a
  // block. 0 stored; 1 block absent or piece already there; 2 bad argument.
  int handleP2PRecvData(int64_t offset, const char* src, int len, int& dupBytes);
  int handleUDPRecvPieceData(int blockId, int piece, const char* src, int len, int& dupBytes);

  // Whole block to / from the disk copy at blockId x blockSize: 2 for a
  // null cache or block out of range, 1 when the block cannot be had, else
  // the block's result (0, 1, 4098, 4099).
  int writeBlockDataToCache(int blockId, iP2PCache* cache);
  int readBlockDataFromCache(int blockId, iP2PCache* cache);

  int setBlockPieceDownloadStatus(int blockId, int piece, ePieceStatus status);
  bool checkBlockPieceTimeOut(int64_t now, int blockId, int piece);

  // Frees blocks fromBlock .. toBlock - 1 that may be deleted until more
  // than bytes are freed; bytes -= freed (it may go negative). Incomplete
  // blocks stay; without force a block must be saved or loaded. 0.
  int releaseBlock(const std::string& key, int fromBlock, int toBlock, int64_t& bytes, bool force);

  // Bytes of all blocks in memory in the process (each counted as a whole
  // nominal block).
  static int64_t GetAllActiveWindowSize() { return AllActiveWindowSize.load(); }

 private:
  P2PBlock* createBlock(int blockId) REQUIRES(mutex);
  void dropBlocks() REQUIRES(mutex);

  int64_t fileSize GUARDED_BY(mutex);
  int blockNum GUARDED_BY(mutex);
  int blockSize GUARDED_BY(mutex);
  int lastBlockSize GUARDED_BY(mutex);
  int pieceSize GUARDED_BY(mutex);
  std::vector<P2PBlock*> blocks GUARDED_BY(mutex);
  publiclib::Mutex mutex;
  int64_t currentWindowSize GUARDED_BY(mutex);

  static std::atomic<int64_t> AllActiveWindowSize;
};
