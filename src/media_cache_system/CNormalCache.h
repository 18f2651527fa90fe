// The normal cache file: one data file on disk cut into blocks, plus its row
// in the media cache index. Bytes written arrive in block buffers
// (CBlockData) in the block map; a full block goes to disk at once on the
// caller's thread (synchronous mode) or through the write thread
// (asynchronous mode). Reads take a block's bytes from a full buffer in
// memory, else from disk when the block's bit is set, else from a partly
// filled buffer.
//
// Locks, always taken in this order: the main lock (every public
// operation), the write lock (the write handle; held by the write thread for
// a whole block write), the bitset lock (the item's block bitset and block
// layout, read and saved by the write thread too) and the block-map lock.
// The index's mutex is taken inside the main, write or bitset lock. Callers
// of the write thread's waits hold only the main lock. The room lock (a
// writer's wait for a free block buffer) is innermost and taken alone.
//
// No full block that a Write accepted is lost: a block the write thread
// refuses is written on the caller's thread, and WriteAllFullBlocks and the
// destructor write every full block still in memory. A block bitset is saved
// only after the data handle was synced (fdatasync; no block is synced on its
// own), so the index never marks a block present whose bytes might not be on
// disk. In asynchronous mode the bitset is saved once more than a tenth of
// the file size was written since the last save (a count shared by every
// cache) and at least a second has passed since this cache's last save, at
// once when the file is complete, and at close and move.
//
// Memory: block buffers of one cache (in the map, held by a queued write or
// kept spare for the next block) stay within the memory budget,
// ceil(budget / block size) of them. A write that needs a new buffer when
// none is free waits, holding the main lock, while the write thread goes on:
// until a quarter of the buffers (at least one) is free again, or none of
// the cache's writes is left with the thread. Then, still without room, the
// full blocks are written on the caller's thread, and a budget used up by
// partly filled blocks refuses the write (17). Results are MCSError codes.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "media_cache_system/CBlockData.h"
#include "media_cache_system/CCacheDB.h"
#include "media_cache_system/CWriteFileThread.h"
#include "media_cache_system/iCacheInner.h"
#include "publiclib/Mutex.h"
#include "publiclib/pi/file/iFile.h"
#include "publiclib/pi/utility/cSmartPtr.h"

namespace NXMediaCacheSystem {

enum { CACHE_STATE_OPEN = 0, CACHE_STATE_CLOSED = 1, CACHE_STATE_DELETED = 2 };

class CNormalCache : public iCacheInner, public iAsyncBlockWriter {
 public:
  static const int kMinMemory = 0x200000;   // 2 MiB
  static const int kMaxMemory = 0x1E00000;  // 30 MiB
  static const int kWaitAll = 0x7FFFFFFF;
  // Bytes of block writes after which the data file's write-back is started.
  static const int64_t kWriteBackBytes = 4 << 20;

  // thread may be null (no asynchronous mode).
  CNormalCache(CCacheDB* db, CWriteFileThread* thread);
  ~CNormalCache() override;

  // Loads the id's row (the stored row wins; 12 when the request names
  // another path or size) or makes a new one, opens the data file (1) and
  // inserts or updates the row. 25 for an empty id or a negative size.
  int Init(const CacheConfig& config);
  bool OpenFile();
  bool CloseFile();
  // Flushes the data handle: 0, 3 when the flush fails.
  int FlushFile();
  // Writes every full block still in memory (waiting for the write thread
  // first) and saves the bitset when it changed since its last save. The
  // media cache system calls it when the last handle closes.
  void WriteAllFullBlocks();
  // Called by the write thread for a posted block: write lock, then bitset
  // and block-map locks.
  int AsynWriteFile(CBlockData* block) override;
  // A write request of this cache made / gone (any thread; room lock only).
  void OnWriteQueued() override;
  void OnWriteReleased() override;

  // Test seams, process-wide; meant for a moment when no cache is open.
  // The opener of data files (null: piCreateFile).
  typedef publiclib::iFile* (*FileOpener)(const char* path, uint32_t flags);
  static void SetFileOpener(FileOpener opener);
  // The least time between two intermediate bitset saves of a cache in
  // asynchronous mode, 1000 ms unless a test changes it.
  static void SetSaveIntervalMs(int ms);

  // iCache
  int Read(int64_t offset, int& count, char* buf, int bufLen) override;
  int Write(int64_t offset, int& count, const char* data, int dataLen) override;
  int StreamRead(int64_t, int&, char*, int) override { return errNotSupported; }
  int32_t FileType() const override;
  std::string CacheId() const override { return item.cacheId; }
  int64_t PhysicSize() override;
  int64_t FileSize() const override;
  int32_t BlockCount() const override;
  int32_t BlockSize() const override;
  int64_t DownloadedSize() override;
  int64_t GetNextWriteOffsetFrom(int64_t offset) override;
  // 25 for a negative size. A new size drops the blocks in memory and the
  // cache's queued writes and starts an all-clear bitset.
  int SetFileSize(int64_t size) override;
  int SetTPT(const char* data, int len) override;
  int GetTPT(char* buf, int bufLen, int& size) override;
  int GetDataBitSet(char* buf, int bufLen, int& len) override;
  int GetProfile(CacheProfile& profile) override;
  int SetExtXmlInfo(const char* text) override;
  // 25 for an index outside the file.
  int ResetDataBitSet(int index) override;
  int SetTag(int tag) override;
  bool IsBlockFinishWrite(int index) const override;

  // iCacheInner
  int32_t State() override { return mState.load(); }
  int Delete(bool deleteFile) override;
  bool IsOpen() override { return mState.load() == CACHE_STATE_OPEN; }
  int MoveTo(const std::string& newPath) override;
  int CancelWrite() override;
  // Asynchronous mode: the write thread performs this cache's queued writes
  // within timeoutMs; blocks whose requests it dropped become failed, so the
  // next write into them posts them again. 0 at once otherwise.
  int WaitWrite(int timeoutMs) override;

  // Data size of a block: 0 outside the file or without a layout.
  int BlockDataSize(int64_t index) const;
  // Block buffers in use now: in the map or held by a queued write.
  int BlocksInMemory() const;
  // Block buffers held now: in use or kept spare for the next blocks; never
  // more than ceil(budget / block size).
  int BuffersHeld() const;

  struct BlockPool;  // the cache's block buffers (CNormalCache.cpp)

 private:
  typedef std::map<unsigned long, publiclib::cSmartPtr<CBlockData>> BlockMap;

  int WriteBlock(int index, int pos, const char* data, int& len);
  // The block's buffer, created when missing within the memory budget; null
  // for an index outside the file or when the budget is used up.
  publiclib::cSmartPtr<CBlockData> GetOrCreateBlockData(int index);
  // As above, but a block waiting for the disk is written first, so a new
  // write never changes a buffer the writer may be copying.
  publiclib::cSmartPtr<CBlockData> AcquireBlock(int index);
  int SynWriteFile(CBlockData* block);
  // One full block to disk through h: 0, 7, 16, 4, 3 or 42.
  int WriteBlockToDisk(publiclib::iFile* h, CBlockData* block);
  // Records a disk write's result: bit, bitset save, state, leaves the map.
  int FinishBlock(CBlockData* block, int result, bool async);
  // Flushes the data handle, then saves the bitset; 3 when the flush fails.
  int SaveBitset();
  int ReadBlock(int index, int pos, char* dst, int& len);
  int64_t GetSizeFrom(int64_t offset);
  // Waits for the write thread (when told to) and writes every full block
  // left in the map on this thread.
  void DrainWrites(bool waitThread);
  // Another buffer fits in the memory budget. Main lock held.
  bool RoomForABlock() const;
  // The pool's buffer size and bound after a layout change. Main lock held.
  void ConfigurePool();
  // Until a quarter of the buffers is free or no write of this cache is
  // left with the thread; then, still without room, the full blocks go to
  // disk from here.
  void WaitForRoom();
  // A waiting writer may go on.
  bool RoomToGoOn() const;
  bool FileUsable() const;

  std::atomic<int> mState{CACHE_STATE_CLOSED};
  CCacheItem item;
  publiclib::cSmartPtr<CCacheDB> mDb;
  int mMemBudget = kMinMemory;
  BlockMap mBlocks;
  mutable publiclib::Mutex mMapLock;
  publiclib::cSmartPtr<publiclib::iFile> mFile;
  bool _useAsynWriteFile = false;
  publiclib::Mutex mWriteLock;
  publiclib::cSmartPtr<publiclib::iFile> mWriteFile;
  publiclib::cSmartPtr<CWriteFileThread> mThread;
  mutable publiclib::Mutex mMainLock;
  mutable publiclib::Mutex mBitsLock;
  bool mBitsDirty = false;                  // a bit set since the last save; under mBitsLock
  std::atomic<int64_t> mUnstartedBytes{0};  // written since the last write-back start
  int64_t mLastSaveMs = 0;  // monotonic time of the last bitset save; under mBitsLock
  // This cache's block buffers; shared with each block.
  std::shared_ptr<BlockPool> mPool;
  // A writer waiting for a free buffer: it sleeps on mRoomCv (under
  // mRoomLock, the innermost lock) until this cache has no write request
  // left with the thread or its buffers in use are down to mWakeAt.
  std::atomic<int> mInFlight{0};
  std::atomic<int> mWaiters{0};
  std::atomic<int> mWakeAt{0};
  std::mutex mRoomLock;
  std::condition_variable mRoomCv;
};

}  // namespace NXMediaCacheSystem
