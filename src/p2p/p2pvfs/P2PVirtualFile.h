// One video as the P2P side sees it: its blocks in memory (a P2PBlockAdapter)
// backed, when the disk cache admitted it, by its disk copy (an iP2PCache the
// file owns once init succeeded). HTTP data is written in by the download
// tasks; the upload manager reads bitmaps and pieces, loading blocks from the
// disk copy when they are not in memory.
//
// Created, looked up and destroyed only by P2PVirtualFileManager. Threads:
// the download thread, the UDP receive and upload threads, the 1 s timer.
// Every operation that reaches the block table holds the file's recursive
// mutex (lock order: manager, file, block table). A file whose size is not
// valid has no block table: every operation that needs one answers 1 (or
// false / 0) instead. Results: 0 success, 1 not available, 2 bad argument,
// 3 out of memory.
#pragma once

#include <stdint.h>

#include <atomic>
#include <list>
#include <string>
#include <utility>

#include "p2p/p2pvfs/P2PUtilHelper.h"
#include "publiclib/Mutex.h"

class iP2PCache;
class P2PBlockAdapter;

// Creation and lookup record of a virtual file.
struct P2PVirtualFileConfig {
  std::string key;  // empty: look up by tptFileId
  uint32_t tptFileId = 0;
  int64_t fileSize = 0;
  int duration = 0;   // not used by the file
  int blockMode = 1;  // 1 block size by file size, 2 by block count
  int blockNum = 0;   // input of mode 2
  // The disk copy offered to a new file. A successful init takes it over and
  // clears this field; whatever is still here afterwards is the caller's.
  iP2PCache* p2pCache = nullptr;
};

class P2PVirtualFile {
 public:
  // Memory release only touches blocks below this id unless marks say less.
  static const int kNoProtect = 0x10000;

  P2PVirtualFile();
  // Destroys the table and the disk copy; a file without a disk copy reports
  // itself as deleted to the peer server.
  ~P2PVirtualFile();
  P2PVirtualFile(const P2PVirtualFile&) = delete;
  P2PVirtualFile& operator=(const P2PVirtualFile&) = delete;

  // 0; 2 empty key, size <= 0 or mode 2 without a block count; 1 invalid
  // geometry; 3 the table cannot be had. On failure the disk copy stays in
  // config.p2pCache (the caller's).
  int init(P2PVirtualFileConfig& config);
  // Takes the TPT file id from a parsable blob (others are ignored) and,
  // unless it came from the disk copy, stores the blob there. 0.
  int setFileTPTInfo(const unsigned char* blob, int len, bool fromCache);
  // A different size rebuilds the table (every block leaves memory): 0; 1
  // invalid geometry (the file is then without a table); 3 no memory.
  int resetRealFileSize(int64_t size);
  // Passes the size to the disk copy; marks it confirmed when it matches. 0.
  int notifyFileSize(int64_t size);

  // Blocks in memory in bytes, 0 without a table.
  int64_t getCacheSize();
  int getBlockNum();
  // Size of every block but the last, 0 without a table.
  int getBlockSize();
  bool isDownloadFinish();
  // Every block in memory, or the whole file on the disk copy.
  bool isComplete();
  bool isBlockFinishDownloadInMemory(int blockId);

  // source 1 HTTP, 2 P2P: the data goes into the blocks, and every block of
  // the range that is complete in memory is written to the disk copy.
  // 2 for another source, else 1.
  int writeData(int source, int64_t offset, const char* data, int len, int& dupBytes);
  int updateDownloadSum(int64_t httpBytes, int64_t p2pBytes);
  // A byte range from complete blocks in memory: 0 all of it, 1 it stopped
  // (outLen bytes read), 2 bad argument.
  int readData(int64_t offset, char* buf, int len, int& outLen);
  int readBlockData(int blockId, int offset, char* dst, int dstSize, int& outLen);
  // One 1 KB piece for a peer (values from the network, checked): loads the
  // block from the disk copy unless memoryOnly. 0; 1 not complete; 2 out
  // of range.
  int readBlockPieceDataForP2PUpload(int blockId, int piece, char* dst, int len, int& outLen,
                                     bool memoryOnly);
  int getBlockBitmapForP2PUpload(int startBlock, int blockCount, char* out, int outSize,
                                 int& outLen, bool memoryOnly);
  int readBlockDataFromDisk(int) { return 0; }
  int writeBlockDataToDisk(int) { return 0; }
  int setProtectBlockID(int owner, int blockId);
  // Frees up to bytes of blocks below the protect mark (complete and saved
  // ones, or any complete one without a disk copy); bytes -= freed.
  int releaseMemory(int64_t& bytes);

  int updateStatisticInfo();
  static void calAllSpeed();
  static int64_t getTotalMemorySize();
  int getStatisticInfo(std::string& out);
  int getStatisticInfo2(std::string& out);

  // Reports the TPT id (nothing while it is 0). A completed file with a disk
  // copy is also recorded in the disk cache's profile list. 0.
  int reportSelfToPS(bool deleted);

  void incRefCounter();
  void decRefCounter();  // never below 0
  int getRefCounter();

  const std::string& getKey() const { return key; }  // fixed after init
  uint32_t getTPTFileId();
  int64_t getFileSize();
  bool hasDiskCache();
  bool isRealFileSize();

  static std::atomic<int64_t> AllHttpDownloadSum;
  static std::atomic<int64_t> AllP2PDownloadSum;
  static P2PUtilHelper::SpeedCount AllHttpDownloadSpeedCount;  // under gSpeedMutex
  static P2PUtilHelper::SpeedCount AllP2PDownloadSpeedCount;
  // Copies of the process-wide speed counters.
  static void getAllSpeedCount(P2PUtilHelper::SpeedCount& http, P2PUtilHelper::SpeedCount& p2p);

 private:
  // Builds the table for the current size and mode.
  int buildTable() REQUIRES(mutex);
  // Geometry and memory of the table, zeros without one.
  void tableFigures(int& blockSize, int& lastBlockSize, int64_t& mem, int& n) REQUIRES(mutex);

  publiclib::Mutex mutex;
  P2PBlockAdapter* blockAdapter GUARDED_BY(mutex);
  iP2PCache* p2pCache GUARDED_BY(mutex);
  int64_t httpRecvSum GUARDED_BY(mutex);
  P2PUtilHelper::SpeedCount httpSpeed GUARDED_BY(mutex);
  int64_t p2pRecvSum GUARDED_BY(mutex);
  P2PUtilHelper::SpeedCount p2pSpeed GUARDED_BY(mutex);
  std::string key;  // fixed after init
  uint32_t tptFileId GUARDED_BY(mutex);
  int64_t fileSize GUARDED_BY(mutex);
  int blockMode GUARDED_BY(mutex);
  int blockNum GUARDED_BY(mutex);
  bool realFileSize GUARDED_BY(mutex);
  int protectBlockId GUARDED_BY(mutex);
  std::list<std::pair<int, int>> protectList GUARDED_BY(mutex);  // {owner, blockId}
  int refCount GUARDED_BY(mutex);
};
