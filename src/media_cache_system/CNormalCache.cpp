/*
 * Stores one cache's file block by block: Write gathers data in memory buffers, a full block goes
 * to the data file, and its bit in the index row then marks it present. WriteBlock queues full
 * blocks for the write thread or writes them itself; both routes end in FinishBlock, which sets
 * the bit, saves the bitset at intervals and drops the buffer. Reads combine memory blocks and the
 * file. Init must first load or create the row and open the file. Locks nest in the order main,
 * write, bits, map; block writing avoids the main lock, because a caller may sleep holding it.
 */
#include "media_cache_system/CNormalCache.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "log/LogService.h"
#include "media_cache_system/MCSError.h"
#include "publiclib/pi/file/cFile.h"
#include "publiclib/pi/file/piPath.h"
#include "publiclib/pi/utility/cMemory.h"
#include "publiclib/pi/utility/piString.h"
#include "publiclib/pi/utility/piSystem.h"

namespace NXMediaCacheSystem {

using publiclib::AutoLock;
using publiclib::cSmartPtr;

namespace {

// Synchronous mode reads and writes through one handle. Asynchronous mode opens a writer and a
// reader, so that seeks of the write thread do not move the position a read relies on.
const uint32_t kOpenReadWrite =
    publiclib::PI_FILE_READ | publiclib::PI_FILE_WRITE | publiclib::PI_FILE_CREATE_PARENTS;  // 14
const uint32_t kOpenWrite = publiclib::PI_FILE_WRITE | publiclib::PI_FILE_CREATE_PARENTS;    // 12
const uint32_t kOpenRead = publiclib::PI_FILE_READ | publiclib::PI_FILE_CREATE_PARENTS;      // 10
// Exactly the columns whose members CCacheItem::SetFileSize changes.
const uint64_t kBitsFields =
    FIELD_FILE_SIZE | FIELD_BLOCK_COUNT | FIELD_BLOCK_SIZE | FIELD_TPT_DATA | FIELD_BLK_BITSET;

// Bytes written by asynchronous block writes since a bitset was last saved,
// over every cache of the process.
std::atomic<int64_t> g_bitsetSaveCounter{0};
// Least time between two bitset saves of one cache during asynchronous writes; the save that
// completes a file does not wait for it.
std::atomic<int> g_saveIntervalMs{1000};
std::atomic<CNormalCache::FileOpener> g_fileOpener{nullptr};

// Uptime instead of the system clock, so setting the clock cannot stretch or shorten the save
// interval.
int64_t NowMs() { return static_cast<int64_t>(publiclib::piGetUpTimeUS() / 1000); }

cSmartPtr<publiclib::iFile> OpenData(const char* path, uint32_t flags) {
  if (CNormalCache::FileOpener opener = g_fileOpener.load()) return opener(path, flags);
  return publiclib::piCreateFile(path, flags);
}

}  // namespace

// The block buffers of one cache, shared by the cache and each of its
// blocks: how many are in use (in the block map or held by a queued write),
// and spare ones of the current block size kept for the next blocks, so a
// new block neither allocates nor clears memory and the write thread does
// not free it. In use and spare together never pass the bound, the number
// of buffers the memory budget allows.
struct CNormalCache::BlockPool {
  // Atomic because the room checks read it without the pool lock.
  std::atomic<int> inUse{0};
  std::mutex lock;
  std::vector<cSmartPtr<publiclib::iMemory>> spare;  // under lock
  uint64_t size = 0;                                 // under lock
  size_t bound = 0;                                  // under lock

  // A spare buffer of exactly bytes, or null.
  cSmartPtr<publiclib::iMemory> Take(uint64_t bytes) {
    std::lock_guard<std::mutex> hold(lock);
    if (spare.empty() || size != bytes) return nullptr;
    cSmartPtr<publiclib::iMemory> out = spare.back();
    spare.pop_back();
    return out;
  }
  // A buffer no longer in use: kept when it fits, else freed (outside the
  // lock).
  void Give(cSmartPtr<publiclib::iMemory> buf) {
    {
      std::lock_guard<std::mutex> hold(lock);
      // With a bound of 4, 3 in use and 1 spare, used is 2 and 2 + 1 < 4, so the buffer is kept.
      // With 2 spare the sum reaches 4 and it is freed.
      const size_t used = static_cast<size_t>(inUse.load()) - 1;  // this one's block is going
      if (!buf.IsNull() && buf->Size() == size && used + spare.size() < bound) {
        spare.push_back(buf);
        buf = nullptr;
      }
      // Lowered under the same lock as the push, so Held neither misses nor double-counts a buffer
      // on its way from use to spare.
      inUse.fetch_sub(1);
    }
    buf = nullptr;
  }
  // New layout or none: spares are dropped.
  void Configure(uint64_t bytes, size_t buffers) {
    // Declared before the lock guard and therefore destroyed after it: the buffers are freed once
    // the lock is released.
    std::vector<cSmartPtr<publiclib::iMemory>> drop;
    std::lock_guard<std::mutex> hold(lock);
    if (bytes != size || buffers < bound) drop.swap(spare);
    size = bytes;
    bound = buffers;
  }
  void DropSpares() {
    std::vector<cSmartPtr<publiclib::iMemory>> drop;
    std::lock_guard<std::mutex> hold(lock);
    drop.swap(spare);
  }
  int Held() {
    std::lock_guard<std::mutex> hold(lock);
    return inUse.load() + static_cast<int>(spare.size());
  }
};

namespace {

// A block buffer of a cache's pool.
class PooledBlock : public CBlockData {
 public:
  // Counts itself as in use for its whole life, whether its buffer was reused or not. The shared
  // pointer keeps the pool alive until the last block has returned its buffer, even if the cache
  // is gone by then.
  PooledBlock(std::shared_ptr<CNormalCache::BlockPool> pool, cSmartPtr<publiclib::iMemory> reuse,
              int index, int blockSize, int dataSize)
      : CBlockData(index, blockSize, dataSize, reuse.Get()), mPool(std::move(pool)) {
    mPool->inUse.fetch_add(1);
  }
  // Give lowers the count even when there is no buffer to return, which balances the constructor
  // for a block whose allocation failed.
  ~PooledBlock() override { mPool->Give(TakeBuffer()); }

 private:
  std::shared_ptr<CNormalCache::BlockPool> mPool;
};

// A row whose layout disagrees with its size starts again from its size:
// table block size, all blocks clear. The TPT data stays.
void RestartLayout(CCacheItem& item) {
  const int64_t size = item.fileSize;
  cSmartPtr<publiclib::iMemory> tpt = item.tptData;
  // Zeroed first because SetFileSize ignores a size equal to the current one. SetFileSize also
  // drops the TPT data, so it is put back afterwards.
  item.fileSize = 0;
  item.blockSize = 0;
  item.blockCount = 0;
  item.blkBitSet = nullptr;
  item.SetFileSize(size);
  item.tptData = tpt;
}

// Copies `have` bytes to buf when it holds them: 0, 23 (logged) when small.
int CopyOutBytes(const void* bytes, int have, char* buf, int bufLen, const char* smallText) {
  // A null buffer is a size query. Both callers store the needed size before calling, so it is
  // known after a too-small buffer as well.
  if (buf == nullptr) return errOK;
  if (bufLen < have) {
    LOG_AT(LOG_ERROR, "%s", smallText);
    return errBufNotEnough;
  }
  memcpy(buf, bytes, static_cast<size_t>(have));
  return errOK;
}

}  // namespace

CNormalCache::CNormalCache(CCacheDB* db, CWriteFileThread* thread)
    : mDb(db), mThread(thread), mPool(std::make_shared<BlockPool>()) {}

void CNormalCache::SetFileOpener(FileOpener opener) { g_fileOpener.store(opener); }

// Zero or less removes the time condition and leaves the byte threshold as the one limit on saves.
void CNormalCache::SetSaveIntervalMs(int ms) { g_saveIntervalMs.store(ms > 0 ? ms : 0); }

CNormalCache::~CNormalCache() {
  AutoLock main(mMainLock);
  // No write request can refer to this cache any more (each holds a
  // reference), so nothing is asked of the write thread here.
  if (mState.load() != CACHE_STATE_DELETED) {
    DrainWrites(false);
    bool dirty;
    {
      AutoLock bits(mBitsLock);
      dirty = mBitsDirty;
    }
    // Must run while the file handles and the index reference are still held, because the save
    // uses both.
    if (dirty) SaveBitset();
  }
  {
    AutoLock write(mWriteLock);
    if (!mWriteFile.IsNull()) mWriteFile->SyncData();
    mWriteFile = nullptr;
  }
  // In asynchronous mode this handle is the reader and has nothing to sync.
  if (!mFile.IsNull() && !_useAsynWriteFile) mFile->SyncData();
  mFile = nullptr;
  mDb = nullptr;
  AutoLock map(mMapLock);
  mBlocks.clear();
}

// Finds or prepares the row, opens the data file and only then writes the row, so a file that
// cannot be opened adds no row. An existing row wins over the configuration: an empty path or a
// size of 0 accepts what is stored, and a differing value is a conflict.
int CNormalCache::Init(const CacheConfig& config) {
  AutoLock main(mMainLock);
  _useAsynWriteFile = false;
  if (config.useAsynWriteFile && !mThread.IsNull()) {
    LOG_AT(LOG_INFO, "_useAsynWriteFile is true.");
    _useAsynWriteFile = true;
  }
  if (config.cacheId.empty() || config.fileSize < 0) {
    LOG_AT(LOG_ERROR, "Init.errParamInvalid");
    return errParamInvalid;
  }
  if (mDb.IsNull()) {
    LOG_AT(LOG_ERROR, "Init.errCacheDbIsNull");
    return errCacheDbIsNull;
  }
  CCacheItem next;
  // Any lookup error counts as no row. If the id is present after all, Insert refuses it with 34.
  const bool insert = mDb->FindByCacheId(next, config.cacheId, FIELD_ALL) != errOK;
  if (insert) {
    next = CCacheItem();
    next.cacheId = config.cacheId;
    next.fileType = config.fileType;
    next.targetPath = config.targetPath;
    next.tag = config.tag;
    next.SetFileSize(config.fileSize);
  } else {
    if (!config.targetPath.empty() && config.targetPath != next.targetPath) {
      LOG_AT(LOG_ERROR, "Init.errCacheConflict 1.%s.%s", config.targetPath.c_str(),
             next.targetPath.c_str());
      return errCacheConflict;
    }
    if (config.fileSize != 0 && config.fileSize != next.fileSize) {
      LOG_AT(LOG_ERROR, "Init.errCacheConflict 2.%lld.%lld",
             static_cast<long long>(config.fileSize), static_cast<long long>(next.fileSize));
      return errCacheConflict;
    }
    if (!next.LayoutMatchesSize()) RestartLayout(next);
    // Without the data file the stored bits would promise blocks that cannot be read.
    if (!publiclib::piFileExists(next.targetPath.c_str())) next.ClearBlock();
  }
  int64_t budget = config.maxMemorySize;
  if (budget < kMinMemory) budget = kMinMemory;
  if (budget > kMaxMemory) budget = kMaxMemory;
  mMemBudget = static_cast<int>(budget);
  {
    AutoLock write(mWriteLock);
    AutoLock bits(mBitsLock);
    // Replaced under both locks because the block-writing path reads the layout and changes the
    // bitset.
    item = next;
    mBitsDirty = false;
  }
  {
    AutoLock map(mMapLock);
    mBlocks.clear();
  }
  // Needs the memory budget and the item's block size, so it follows both assignments.
  ConfigurePool();
  if (!OpenFile()) {
    LOG_AT(LOG_ERROR, "Init.errFileOpenFailed");
    CloseFile();
    return errFileOpenFailed;
  }
  int r;
  {
    AutoLock bits(mBitsLock);
    if (insert) {
      item.createTime = publiclib::piGetSystemTimeMS();
      r = mDb->Insert(item);
    } else {
      // All columns are written back, since the layout may have been restarted or the bits cleared
      // above.
      r = mDb->Update(item, FIELD_ALL);
    }
    mLastSaveMs = NowMs();  // the row's bitset was just written
  }
  if (r != errOK) {
    LOG_AT(LOG_ERROR, "Init.Insert&Update db error: %d. needInsert: %d.", r, insert ? 1 : 0);
    // With the handles gone, later reads and writes report errFileIsClosed, except for fileType 2.
    CloseFile();
    return r;
  }
  return errOK;
}

// Opens the handles for the current mode at the item's path. On failure a handle that did open
// stays in place, so each caller follows with CloseFile.
bool CNormalCache::OpenFile() {
  AutoLock main(mMainLock);
  const char* path = item.targetPath.c_str();
  bool ok;
  if (_useAsynWriteFile) {
    AutoLock write(mWriteLock);
    mWriteFile = nullptr;
    mFile = nullptr;
    // The writer first, so that the file exists when the reader opens it.
    mWriteFile = OpenData(path, kOpenWrite);
    if (!mWriteFile.IsNull()) mFile = OpenData(path, kOpenRead);
    ok = !mWriteFile.IsNull() && !mFile.IsNull();
  } else {
    mFile = OpenData(path, kOpenReadWrite);
    ok = !mFile.IsNull();
  }
  if (!ok) {
    LOG_AT(LOG_ERROR, "open file %s error.%d.", path, publiclib::piGetErrno());
    return false;
  }
  mState.store(CACHE_STATE_OPEN);
  return true;
}

// Syncs before closing and can be called again, because absent handles are skipped. Blocks in
// memory and an unsaved bitset are left alone; a caller that needs them stored must drain and save
// first.
bool CNormalCache::CloseFile() {
  AutoLock main(mMainLock);
  {
    AutoLock write(mWriteLock);
    if (!mWriteFile.IsNull()) {
      mWriteFile->SyncData();
      mWriteFile->Close();
    }
    mWriteFile = nullptr;
  }
  if (!mFile.IsNull()) {
    if (!_useAsynWriteFile) mFile->SyncData();
    mFile->Close();
  }
  mFile = nullptr;
  // A deleted cache stays deleted; closing must not turn it back into one that is merely closed.
  if (mState.load() != CACHE_STATE_DELETED) mState.store(CACHE_STATE_CLOSED);
  return true;
}

// Syncs what has already reached the file. Blocks still in memory and the bitset are not part of
// it, and without an open file there is nothing to do.
int CNormalCache::FlushFile() {
  AutoLock main(mMainLock);
  if (_useAsynWriteFile) {
    AutoLock write(mWriteLock);
    if (!mWriteFile.IsNull()) return mWriteFile->SyncData() ? errOK : errFileWriteFailed;
  }
  if (mFile.IsNull()) return errOK;
  return mFile->SyncData() ? errOK : errFileWriteFailed;
}

// Partly filled blocks stay in memory. A deleted cache is skipped, so neither its file nor its row
// is written again.
void CNormalCache::WriteAllFullBlocks() {
  AutoLock main(mMainLock);
  if (mState.load() == CACHE_STATE_DELETED) return;
  DrainWrites(true);
  bool dirty;
  {
    AutoLock bits(mBitsLock);
    dirty = mBitsDirty;
  }
  if (dirty) SaveBitset();
  mPool->DropSpares();  // an idle cache keeps no spare memory
}

// Writes the full blocks left in the map from the calling thread, after the queue has finished
// when waitThread is set. Callers hold the main lock.
void CNormalCache::DrainWrites(bool waitThread) {
  if (waitThread && _useAsynWriteFile && !mThread.IsNull())
    mThread->WaitWrite(item.cacheId.c_str(), kWaitAll);
  // References are collected first and written after the map lock is released: FinishBlock erases
  // from the map, which would break the loop, and the write lock must be taken before the map
  // lock.
  std::vector<cSmartPtr<CBlockData>> full;
  {
    AutoLock map(mMapLock);
    for (const auto& entry : mBlocks)
      if (entry.second->IsFull()) full.push_back(entry.second);
  }
  // The handles change only under the main lock, which the caller holds.
  const bool async = _useAsynWriteFile && !mWriteFile.IsNull();
  for (const auto& block : full) {
    if (async)
      AsynWriteFile(block.Get());
    else if (!mFile.IsNull())
      SynWriteFile(block.Get());
  }
}

// ---- layout and metadata ----

int32_t CNormalCache::FileType() const {
  AutoLock bits(mBitsLock);
  return item.fileType;
}

int64_t CNormalCache::FileSize() const {
  AutoLock bits(mBitsLock);
  return item.fileSize;
}

int32_t CNormalCache::BlockCount() const {
  AutoLock bits(mBitsLock);
  return item.blockCount;
}

int32_t CNormalCache::BlockSize() const {
  AutoLock bits(mBitsLock);
  return item.blockSize;
}

int CNormalCache::BlockDataSize(int64_t index) const {
  AutoLock bits(mBitsLock);
  if (item.blockSize <= 0 || index < 0 || index >= item.blockCount) return 0;
  // 100000 bytes in 32768-byte blocks: block 3 starts at 98304, so its rest is 1696 bytes, while
  // blocks 0 to 2 have the full size. The 64-bit index keeps the product from overflowing.
  const int64_t rest = item.fileSize - index * item.blockSize;
  return static_cast<int>(rest < item.blockSize ? rest : item.blockSize);
}

int CNormalCache::BlocksInMemory() const { return mPool->inUse.load(); }

int CNormalCache::BuffersHeld() const { return mPool->Held(); }

void CNormalCache::ConfigurePool() {
  const int64_t bs = item.blockSize;
  // Rounded up to agree with RoomForABlock: a budget of 10.5 blocks gives 11 buffers, as an
  // eleventh block is still admitted while 10 are in use.
  mPool->Configure(static_cast<uint64_t>(bs > 0 ? bs : 0),
                   static_cast<size_t>(bs > 0 ? (mMemBudget + bs - 1) / bs : 0));
}

int64_t CNormalCache::PhysicSize() {
  AutoLock main(mMainLock);
  if (!publiclib::piFileExists(item.targetPath.c_str())) return 0;
  const int64_t size = publiclib::piGetFileSize(item.targetPath.c_str());
  return size > 0 ? size : 0;
}

int CNormalCache::SetFileSize(int64_t size) {
  AutoLock main(mMainLock);
  if (size < 0) {
    LOG_AT(LOG_ERROR, "SetFileSize.errParamInvalid");
    return errParamInvalid;
  }
  // Returning early keeps the blocks and bits of an unchanged size.
  if (size == FileSize()) return errOK;
  // Queued writes belong to the old layout; once the cancel returns, none
  // of them is in progress either.
  CancelWrite();
  {
    // The write lock keeps a block write from computing its file position with a half-changed
    // layout.
    AutoLock write(mWriteLock);
    AutoLock bits(mBitsLock);
    item.SetFileSize(size);
    // The item keeps its old size when the block count would not fit 32 bits, which is how the
    // refusal shows here.
    if (size != 0 && item.fileSize != size) {
      LOG_AT(LOG_ERROR, "SetFileSize.errParamInvalid");
      return errParamInvalid;
    }
    mBitsDirty = false;
  }
  {
    AutoLock map(mMapLock);
    // Buffers cut for the old block size would land at wrong offsets, so they are dropped
    // unwritten.
    mBlocks.clear();
  }
  ConfigurePool();
  if (mDb.IsNull()) return errDbNotInit;
  // Held during the update because the statement reads the bitset's bytes in place.
  AutoLock bits(mBitsLock);
  return mDb->Update(item, kBitsFields);
}

int CNormalCache::SetTag(int tag) {
  AutoLock main(mMainLock);
  if (mDb.IsNull()) {
    LOG_AT(LOG_ERROR, "SetTag.errDbNotInit");
    return errDbNotInit;
  }
  item.tag = tag;
  // Updates one column. An unsaved bitset stays unsaved, as it may reach the row only after a data
  // sync.
  return mDb->Update(item, FIELD_TAG);
}

int CNormalCache::SetExtXmlInfo(const char* text) {
  AutoLock main(mMainLock);
  if (mDb.IsNull()) {
    LOG_AT(LOG_ERROR, "SetExtXmlInfo.errDbNotInit");
    return errDbNotInit;
  }
  // Null clears the text.
  item.extXmlInfo = text != nullptr ? text : "";
  return mDb->Update(item, FIELD_EXT_XML_INFO);
}

int CNormalCache::SetTPT(const char* data, int len) {
  AutoLock main(mMainLock);
  if (data == nullptr || len <= 0) {
    LOG_AT(LOG_ERROR, "SetTPT.errParamInvalid");
    return errParamInvalid;
  }
  item.tptData = nullptr;
  cSmartPtr<publiclib::iMemory> mem = publiclib::piCreateMemory(static_cast<uint64_t>(len));
  if (mem.IsNull()) {
    LOG_AT(LOG_ERROR, "SetTPT.errBufAllocErr");
    return errBufAllocErr;
  }
  // The caller's bytes are copied into a new block, not over the old one, which copies of the item
  // may still share.
  memcpy(mem->Ptr(), data, static_cast<size_t>(len));
  item.tptData = mem;
  if (mDb.IsNull()) return errDbNotInit;
  const int r = mDb->Update(item, FIELD_TPT_DATA);
  if (r != errOK) LOG_AT(LOG_ERROR, "SetTPT.Update error.%d.", r);
  return r;
}

int CNormalCache::GetTPT(char* buf, int bufLen, int& size) {
  AutoLock main(mMainLock);
  if (item.tptData.IsNull()) {
    LOG_AT(LOG_ERROR, "GetTPT.errNoTptData");
    return errNoTptData;
  }
  // Set before the copy, so calling with a null buffer tells how much room is needed.
  size = static_cast<int>(item.tptData->Size());
  return CopyOutBytes(item.tptData->Ptr(), size, buf, bufLen, "GetTPT.errBufNotEnough");
}

int CNormalCache::GetDataBitSet(char* buf, int bufLen, int& len) {
  AutoLock main(mMainLock);
  // The write thread sets bits without the main lock, so the copy needs this one too.
  AutoLock bits(mBitsLock);
  if (item.blkBitSet.IsNull()) {
    LOG_AT(LOG_ERROR, "GetDataBitSet.errNoDataBitSet");
    return errNoDataBitSet;
  }
  len = static_cast<int>(item.blkBitSet->Size());
  return CopyOutBytes(item.blkBitSet->Data(), len, buf, bufLen, "GetDataBitSet.errBufNotEnough");
}

int CNormalCache::GetProfile(CacheProfile& profile) {
  AutoLock main(mMainLock);
  {
    AutoLock bits(mBitsLock);
    CacheItemToProfile(item, profile);
  }
  // Adds the bytes still waiting in memory blocks to those the bitset accounts for.
  profile.downloadedSize = DownloadedSize();
  return errOK;
}

// ---- deletion and moving ----

int CNormalCache::Delete(bool deleteFile) {
  AutoLock main(mMainLock);
  // Queued blocks must not reach the file or its row once deletion has begun.
  CancelWrite();
  if (mState.load() == CACHE_STATE_DELETED) {
    LOG_AT(LOG_ERROR, "Delete.errCacheDeleted.");
    return errCacheDeleted;
  }
  if (mDb.IsNull()) return errDbNotInit;
  // The row goes first: if this fails, the file and its handles are untouched and the cache stays
  // usable.
  const int r = mDb->Delete(item.cacheId);
  if (r != errOK) {
    LOG_AT(LOG_ERROR, "Delete.Delete db err: %d.", r);
    return r;
  }
  LOG_AT(LOG_INFO, "Delete.Delete file %s", item.cacheId.c_str());
  CloseFile();
  if (!deleteFile) {
    // The file is kept, but the state now bars further saves by the destructor and
    // WriteAllFullBlocks.
    mState.store(CACHE_STATE_DELETED);
    return errOK;
  }
  LOG_AT(LOG_ERROR, "Close File ---- down%s", item.targetPath.c_str());
  if (publiclib::piFileExists(item.targetPath.c_str()) &&
      !publiclib::piDeleteFile(item.targetPath.c_str())) {
    {
      AutoLock bits(mBitsLock);
      // The file could not be removed, so its row is put back and the file reopened; the cache
      // goes on with its blocks.
      mDb->Insert(item);
    }
    if (!OpenFile()) CloseFile();
    return errFileDeleteFailed;
  }
  mState.store(CACHE_STATE_DELETED);
  {
    AutoLock write(mWriteLock);
    AutoLock bits(mBitsLock);
    item.ClearBlock();
    mBitsDirty = false;
  }
  AutoLock map(mMapLock);
  mBlocks.clear();
  return errOK;
}

int CNormalCache::MoveTo(const std::string& newPath) {
  AutoLock main(mMainLock);
  // Full blocks are written before the handles close, so they move along with the file.
  DrainWrites(true);
  // Tested before the state, so moving to the current path succeeds even for a closed or deleted
  // cache.
  if (newPath == item.targetPath) {
    LOG_AT(LOG_INFO, "move to the same path.");
    return errOK;
  }
  if (mState.load() == CACHE_STATE_DELETED) {
    LOG_AT(LOG_ERROR, "MoveTo.errFileIsDeleted");
    return errFileIsDeleted;
  }
  if (mFile.IsNull()) {
    LOG_AT(LOG_ERROR, "MoveTo.errFileIsClosed");
    return errFileIsClosed;
  }
  if (mDb.IsNull()) return errDbNotInit;
  const std::string oldPath = item.targetPath;
  auto setPath = [this](const std::string& p) {
    AutoLock bits(mBitsLock);
    item.targetPath = p;
  };
  // The row names the new path before the file moves. An update error puts the old path back while
  // the file has not been touched.
  setPath(newPath);
  const int saved = mDb->Update(item, FIELD_TARGET_PATH);
  if (saved != errOK) {
    setPath(oldPath);
    mDb->Update(item, FIELD_TARGET_PATH);
    return saved;
  }
  CloseFile();
  int result = errOK;
  // The data file is opened with its parents created; a move does the same.
  const std::string newDir = publiclib::piGetDirectory(newPath.c_str());
  if (!newDir.empty() && !publiclib::piDirectoryExists(newDir.c_str()))
    publiclib::piCreateDirectory(newDir.c_str(), publiclib::PI_DIR_CREATE_PARENTS);
  if (publiclib::piMoveFile(oldPath.c_str(), newPath.c_str())) {
    publiclib::piDeleteFile(oldPath.c_str());
  } else {
    LOG_AT(LOG_ERROR, "MoveTo.piMoveFile Fail. SysErr: %d.", publiclib::piGetErrno());
    // These opens just choose the error code: errFileDataCopyError when both paths can be opened,
    // errFileOpenFailed otherwise. No data is copied here.
    cSmartPtr<publiclib::iFile> from = publiclib::piCreateFile(oldPath.c_str(), kOpenRead);
    cSmartPtr<publiclib::iFile> to =
        from.IsNull() ? nullptr : publiclib::piCreateFile(newPath.c_str(), kOpenWrite);
    if (!from.IsNull() && !to.IsNull()) {
      LOG_AT(LOG_ERROR, "MoveTo.errFileDataCopyError. sysErr: %d.", publiclib::piGetErrno());
      result = errFileDataCopyError;
    } else {
      LOG_AT(LOG_ERROR, "MoveTo.errFileOpenFailed. sysErr: %d.", publiclib::piGetErrno());
      result = errFileOpenFailed;
    }
    // Restored before OpenFile below, which opens whatever path the item holds: the new one after
    // a move, the old one after a failure.
    setPath(oldPath);
    AutoLock bits(mBitsLock);
    mDb->Update(item, FIELD_ALL);
  }
  if (!OpenFile()) CloseFile();
  return result;
}

// ---- write thread ----

int CNormalCache::WaitWrite(int timeoutMs) {
  AutoLock main(mMainLock);
  if (!_useAsynWriteFile || mThread.IsNull()) return errOK;
  const int r = mThread->WaitWrite(item.cacheId.c_str(), timeoutMs);
  AutoLock map(mMapLock);
  // A block still pending after the wait is marked failed. WriteBlock can then post it again, and
  // AcquireBlock no longer waits for it.
  for (const auto& entry : mBlocks)
    if (entry.second->writeState == BLOCK_WRITE_PENDING)
      entry.second->writeState = BLOCK_WRITE_FAILED;
  return r;
}

int CNormalCache::CancelWrite() {
  AutoLock main(mMainLock);
  if (mThread.IsNull()) return errOK;
  return mThread->CancelWrite(item.cacheId.c_str());
}

// ---- block writes ----

bool CNormalCache::FileUsable() const {
  // With fileType 2 a closed file is accepted: full blocks then stay in the map, and ReadBlock
  // serves them from there.
  return item.fileType == 2 || (!mFile.IsNull() && mFile->IsOpen());
}

// Takes data at an offset that is a multiple of kUnit and reports in count how much was accepted,
// which can be less than offered. The caller continues from offset plus count.
int CNormalCache::Write(int64_t offset, int& count, const char* data, int dataLen) {
  AutoLock main(mMainLock);
  if (!FileUsable()) {
    LOG_AT(LOG_ERROR, "Write.errFileIsClosed");
    count = 0;
    return errFileIsClosed;
  }
  const int64_t fileSize = item.fileSize;
  const int64_t blockSize = item.blockSize;
  int64_t n = dataLen < count ? dataLen : count;
  if (data == nullptr || offset < 0 || offset % CBlockData::kUnit != 0 || n <= 0 ||
      offset >= fileSize) {
    LOG_AT(LOG_ERROR, "Write.errParamInvalid");
    count = 0;
    return errParamInvalid;
  }
  // Data past the end is cut to the file size. Data ending inside the file is cut to whole units,
  // so 2.5 units become 2 and less than one unit becomes 0. Data ending exactly at the file's end
  // keeps its odd tail.
  if (offset + n > fileSize)
    n = fileSize - offset;
  else if (offset + n < fileSize)
    n -= n % CBlockData::kUnit;
  if (blockSize <= 0) {
    LOG_AT(LOG_ERROR, "blkSize is zeror.");
    return errBlockSizeZero;
  }
  if (n <= 0) {
    count = 0;
    return errOK;
  }
  int64_t sum = 0;
  int err = errOK;
  while (sum < n) {
    int chunk = static_cast<int>(n - sum);
    // With 32768-byte blocks, offset 40960 is block 1, position 8192. The whole remainder is
    // offered and chunk comes back as what the block took.
    err = WriteBlock(static_cast<int>(offset / blockSize), static_cast<int>(offset % blockSize),
                     data + sum, chunk);
    // Stopping when nothing was taken keeps the loop from running forever.
    if (err != errOK || chunk <= 0) break;
    sum += chunk;
    offset += chunk;
  }
  // Bytes accepted before an error count as success; the caller meets the error when it writes the
  // rest.
  if (sum > 0) {
    count = static_cast<int>(sum);
    return errOK;
  }
  LOG_AT(LOG_ERROR, "Write.WriteBlock err: %d.", err);
  return err;
}

int CNormalCache::WriteBlock(int index, int pos, const char* data, int& len) {
  cSmartPtr<CBlockData> block = AcquireBlock(index);
  if (block.IsNull()) {
    LOG_AT(LOG_ERROR, "WriteBlock.errCacheBlockAllocFail");
    return errCacheBlockAllocFail;
  }
  const int taken = block->Write(pos, data, len);
  // A partly filled block waits in the map for more data and costs no disk access.
  if (!block->IsFull()) {
    len = taken;
    return errOK;
  }
  // The handles change only under the main lock, which Write holds: no
  // write lock here, so a block the thread is writing or a bitset save never
  // holds up the caller.
  if (_useAsynWriteFile && !mWriteFile.IsNull() && !mThread.IsNull()) {
    bool post;
    {
      AutoLock map(mMapLock);
      // Tested and set in one hold of the map lock, so a block already pending is not queued
      // twice. The post itself happens after the lock is released.
      post = block->writeState != BLOCK_WRITE_PENDING;
      if (post) block->writeState = BLOCK_WRITE_PENDING;
    }
    if (post && !mThread->PostWrite(this, block.Get())) {
      // The thread takes no more work: the block goes to disk from here.
      const int r = AsynWriteFile(block.Get());
      if (r != errOK) {
        LOG_AT(LOG_ERROR, "syn write file err.%d.", r);
        return r;
      }
    }
    len = taken;
    return errOK;
  }
  if (!mFile.IsNull()) {
    const int r = SynWriteFile(block.Get());
    if (r != errOK) {
      LOG_AT(LOG_ERROR, "syn write file err.%d.", r);
      return r;
    }
  }
  len = taken;
  return errOK;
}

// Returns the block in memory or adds an empty one. Null means an index outside the layout, no
// room even after waiting, or a failed allocation. Callers hold the main lock, so nobody else adds
// this index during the wait.
cSmartPtr<CBlockData> CNormalCache::GetOrCreateBlockData(int index) {
  // Read before the map lock is taken, because this call takes the bits lock, which comes first in
  // the order.
  const int dataSize = BlockDataSize(index);
  AutoLock map(mMapLock);
  const auto found = mBlocks.find(static_cast<unsigned long>(index));
  if (found != mBlocks.end()) return found->second;
  if (dataSize <= 0) return nullptr;
  if (!RoomForABlock()) {
    // FinishBlock needs the map lock to remove written blocks, so waiting with it held would never
    // free room.
    mMapLock.Unlock();
    WaitForRoom();
    mMapLock.Lock();
    if (!RoomForABlock()) return nullptr;
  }
  cSmartPtr<CBlockData> block = new (std::nothrow) PooledBlock(
      mPool, mPool->Take(static_cast<uint64_t>(item.blockSize)), index, item.blockSize, dataSize);
  // Releasing an unusable block runs its destructor, which takes it out of the in-use count.
  if (block.IsNull() || !block->IsValid()) return nullptr;
  mBlocks[static_cast<unsigned long>(index)] = block;
  return block;
}

bool CNormalCache::RoomForABlock() const {
  // Compares the memory already in use, so the last block admitted may pass the budget by part of
  // a block. Buffers of queued writes count as well.
  return static_cast<int64_t>(item.blockSize) * mPool->inUse.load() < mMemBudget;
}

// Sleeps with the main lock held, so the code that writes and releases queued blocks must not take
// that lock.
void CNormalCache::WaitForRoom() {
  if (_useAsynWriteFile && !mThread.IsNull() && item.blockSize > 0) {
    // ceil(budget / block size) buffers in all. The caller sleeps until a
    // quarter of them is free again (at least one), so one wake-up of this
    // thread covers several blocks while the write thread goes on with the
    // queue: waking it for every block would cost the writer a wake-up call
    // per block.
    const int64_t bound = (mMemBudget + item.blockSize - 1) / item.blockSize;
    std::unique_lock<std::mutex> room(mRoomLock);
    // With 16 buffers the sleeper wakes at 12 in use, with 3 at 2, with 1 at 0. The mark is stored
    // before the waiter is counted, so a release that sees the waiter also sees its mark.
    mWakeAt.store(static_cast<int>(bound - std::max<int64_t>(1, bound / 4)));
    mWaiters.fetch_add(1);
    mRoomCv.wait(room, [this] { return RoomToGoOn(); });
    mWaiters.fetch_sub(1);
  }
  // Nothing more comes back from the thread: full blocks whose requests it
  // dropped (a time budget, Exit) are written here.
  if (!RoomForABlock()) DrainWrites(false);
}

bool CNormalCache::RoomToGoOn() const {
  // With no request in flight no release will come, so the waiter must go on even if memory is
  // still full.
  return mInFlight.load() == 0 || mPool->inUse.load() <= mWakeAt.load();
}

// Each call needs a matching OnWriteReleased; a missing one would keep the in-flight count above
// zero and could leave a waiter asleep.
void CNormalCache::OnWriteQueued() { mInFlight.fetch_add(1); }

void CNormalCache::OnWriteReleased() {
  // The counts are atomics, so the write thread takes the lock only when a
  // waiter may go on. A waiter counts itself before it tests them, so it
  // either sees this release or is seen waiting here.
  mInFlight.fetch_sub(1);
  if (mWaiters.load() == 0 || !RoomToGoOn()) return;
  // A waiter holds this lock from its test until it sleeps, so taking it here keeps the
  // notification from falling in between.
  std::lock_guard<std::mutex> room(mRoomLock);
  mRoomCv.notify_all();
}

cSmartPtr<CBlockData> CNormalCache::AcquireBlock(int index) {
  cSmartPtr<CBlockData> block = GetOrCreateBlockData(index);
  bool pending;
  {
    AutoLock map(mMapLock);
    pending = !block.IsNull() && block->writeState == BLOCK_WRITE_PENDING;
  }
  if (!pending) return block;
  // A pending block's buffer may be on its way to disk and must not change. Draining writes it and
  // removes it from the map, so the second lookup normally starts an empty block.
  DrainWrites(true);
  return GetOrCreateBlockData(index);
}

int CNormalCache::WriteBlockToDisk(publiclib::iFile* h, CBlockData* block) {
  if (h == nullptr || !h->IsOpen()) return errFileIsClosed;
  if (!block->IsFull()) return errBlockNotFull;
  int64_t at;
  {
    AutoLock bits(mBitsLock);
    at = static_cast<int64_t>(block->Index()) * item.blockSize;
  }
  // Absolute position; the cast above makes the product 64-bit, so files past 2 GiB work.
  if (h->Seek(at, 0) != at) return errFileSeekFailed;
  // Cleared so that an old error is not mistaken for this write's. Error 28 is ENOSPC on Linux; a
  // short write is a failure too.
  publiclib::piClearErrno();
  const int64_t want = block->DataSize();
  if (h->Write(block->Data(), static_cast<uint64_t>(want)) != want)
    return publiclib::piGetErrno() == 28 ? errDiskFull : errFileWriteFailed;
  // Every few MiB the device is set to work on what is written so far, so
  // the next data sync waits only for the rest: the disk writes while the
  // blocks come in instead of all at once when progress is saved.
  if (mUnstartedBytes.fetch_add(want) + want >= kWriteBackBytes) {
    mUnstartedBytes.store(0);
    h->StartWriteBack();
  }
  return errOK;
}

// Writes through the shared handle, whose position is guarded by the main lock that the callers
// hold. The write lock is not needed for it.
int CNormalCache::SynWriteFile(CBlockData* block) {
  {
    AutoLock map(mMapLock);
    block->writeState = BLOCK_WRITE_PENDING;
    block->writeResult = 0;
  }
  const int r = WriteBlockToDisk(mFile.Get(), block);
  return FinishBlock(block, r, false);
}

// Writes through the writer handle, from the write thread or from a caller draining blocks. The
// write lock lets one block at a time use that handle.
int CNormalCache::AsynWriteFile(CBlockData* block) {
  AutoLock write(mWriteLock);
  {
    AutoLock map(mMapLock);
    const auto found = mBlocks.find(static_cast<unsigned long>(block->Index()));
    // Written (or dropped) already by another path.
    if (found == mBlocks.end() || found->second.Get() != block) return block->writeResult;
    block->writeState = BLOCK_WRITE_PENDING;
    block->writeResult = 0;
  }
  // No sync per block: a bitset save syncs the data first.
  const int r = WriteBlockToDisk(mWriteFile.Get(), block);
  return FinishBlock(block, r, true);
}

// Common end of both write routes. The caller must hold its own reference to the block, because
// erasing it here may drop the map's.
int CNormalCache::FinishBlock(CBlockData* block, int result, bool async) {
  if (result == errOK) {
    bool save;
    {
      AutoLock bits(mBitsLock);
      // Set only after the write succeeded, so a set bit means the block can be read from the
      // file.
      item.SetBlock(block->Index());
      mBitsDirty = true;
      // In synchronous mode only a complete file triggers a save here. Until then the dirty flag
      // leaves it to WriteAllFullBlocks or the destructor.
      save = item.AllBlockSet();
      if (async) {
        // More than a tenth of the file since the last save, and not within
        // a second of this cache's last one: saves (each a data sync and an
        // index transaction) come in batches whatever the disk's speed.
        const int64_t written = g_bitsetSaveCounter.fetch_add(item.blockSize) + item.blockSize;
        save = save ||
               (written > item.fileSize / 10 && NowMs() - mLastSaveMs >= g_saveIntervalMs.load());
      }
    }
    if (save) {
      if (async) g_bitsetSaveCounter.store(0);
      const int r = SaveBitset();
      // A failed save is logged but does not fail the block: its data is in the file, and the
      // dirty flag stays set for a later save.
      if (r != errOK) {
        std::string hex;
        {
          AutoLock bits(mBitsLock);
          if (!item.blkBitSet.IsNull())
            hex = publiclib::piBinToHexString(item.blkBitSet->Data(), item.blkBitSet->Size(), true);
        }
        const char* op = async ? "AsynWriteFile" : "SynWriteFile";
        LOG_AT(LOG_ERROR, "CNormalCache::%s Update BitSet Failed! ret:%d BlockIndex:%d, BitSet:%s",
               op, r, block->Index(), hex.c_str());
        fprintf(stderr, "CNormalCache::%s Update BitSet Failed! ret:%d BlockIndex:%d, BitSet:%s\n",
                op, r, block->Index(), hex.c_str());
      }
    }
  }
  // The block leaves the map after its bit is set. ReadBlock looks in the map first and at the bit
  // second, so it finds the data in one place or the other.
  AutoLock map(mMapLock);
  block->writeState = result == errOK ? BLOCK_WRITE_DONE : BLOCK_WRITE_FAILED;
  block->writeResult = result;
  const auto found = mBlocks.find(static_cast<unsigned long>(block->Index()));
  if (found != mBlocks.end() && found->second.Get() == block) mBlocks.erase(found);
  return result;
}

// Syncs the data before the row is updated, so after a crash the row does not claim blocks that
// never reached the device. The write lock spans both steps and keeps asynchronous writes from
// setting a bit in between. AsynWriteFile already holds it when it gets here, so the lock must be
// recursive.
int CNormalCache::SaveBitset() {
  AutoLock write(mWriteLock);
  {
    AutoLock bits(mBitsLock);
    mLastSaveMs = NowMs();  // a failed attempt counts too: no retry per block
  }
  publiclib::iFile* h = _useAsynWriteFile ? mWriteFile.Get() : mFile.Get();
  // A failed sync leaves the row and the dirty flag as they were.
  if (h != nullptr && h->IsOpen() && !h->SyncData()) return errFileWriteFailed;
  AutoLock bits(mBitsLock);
  if (mDb.IsNull()) return errDbNotInit;
  const int r = mDb->Update(item, FIELD_BLK_BITSET);
  if (r == errOK) mBitsDirty = false;
  return r;
}

// ---- reads and sizes ----

int CNormalCache::Read(int64_t offset, int& count, char* buf, int bufLen) {
  AutoLock main(mMainLock);
  if (buf == nullptr) {
    LOG_AT(LOG_ERROR, "Read.errParamInvalid.1");
    count = 0;
    return errParamInvalid;
  }
  if (!FileUsable()) {
    LOG_AT(LOG_ERROR, "Read.errFileIsClosed");
    count = 0;
    return errFileIsClosed;
  }
  const int64_t want = bufLen < count ? bufLen : count;
  if (offset < 0 || offset % CBlockData::kUnit != 0 || offset >= item.fileSize || want <= 0) {
    count = 0;
    LOG_AT(LOG_ERROR, "Read.errParamInvalid.2");
    return errParamInvalid;
  }
  const int64_t blockSize = item.blockSize;
  if (blockSize <= 0) {
    LOG_AT(LOG_ERROR, "block size is zero.");
    return errBlockSizeZero;
  }
  // Limits the read to the unbroken data from offset, so the buffer never spans a gap. No data yet
  // is success with count 0, not an error.
  const int64_t present = GetSizeFrom(offset);
  const int64_t len = present < want ? present : want;
  if (len <= 0) {
    count = 0;
    return errOK;
  }
  int64_t sum = 0;
  for (;;) {
    const int64_t index = offset / blockSize;
    const int pos = static_cast<int>(offset % blockSize);
    const int64_t room = BlockDataSize(index) - pos;
    // With 32768-byte blocks, 50000 bytes from offset 16384 are read as 16384, 32768 and 848 bytes
    // from blocks 0, 1 and 2.
    const int asked = static_cast<int>(len - sum < room ? len - sum : room);
    int chunk = asked;
    const int r = ReadBlock(static_cast<int>(index), pos, buf + sum, chunk);
    if (r != errOK) {
      // Bytes already copied are returned as success, and the next read runs into the error at its
      // start.
      if (sum > 0) break;
      return r;
    }
    sum += chunk;
    offset += chunk;
    // A short chunk means the rest of the block is not there; going on would leave a hole in the
    // buffer.
    if (chunk < asked || sum >= len || chunk <= 0) break;
  }
  count = static_cast<int>(sum);
  return errOK;
}

// Looks for the data in a full memory block, then in the file, then in a partly filled block. The
// first may hold data the file does not have yet.
int CNormalCache::ReadBlock(int index, int pos, char* dst, int& len) {
  cSmartPtr<CBlockData> block;
  {
    AutoLock map(mMapLock);
    const auto found = mBlocks.find(static_cast<unsigned long>(index));
    // The copied reference keeps the buffer alive if the write thread removes the block from the
    // map meanwhile.
    if (found != mBlocks.end()) block = found->second;
  }
  if (!block.IsNull() && block->IsFull()) {
    len = block->Read(pos, dst, len);
    return errOK;
  }
  bool onDisk;
  int64_t at;
  {
    AutoLock bits(mBitsLock);
    onDisk = item.HasBlock(index);
    at = static_cast<int64_t>(index) * item.blockSize + pos;
  }
  if (!mFile.IsNull() && onDisk) {
    if (mFile->Seek(at, 0) != at) {
      LOG_AT(LOG_ERROR, "file seek error.%d.", publiclib::piGetErrno());
      return errFileSeekFailed;
    }
    const int64_t n = mFile->Read(dst, static_cast<uint64_t>(len));
    if (n <= 0) {
      LOG_AT(LOG_ERROR, "read file error.%d.", publiclib::piGetErrno());
      return errFileReadFailed;
    }
    len = static_cast<int>(n);
    return errOK;
  }
  // Partial data, or nothing without a block; zero bytes is not an error here.
  len = block.IsNull() ? 0 : block->Read(pos, dst, len);
  return errOK;
}

// Adds up three pieces: the rest of a memory block at offset, the run of set bits after it, and
// the start of a memory block behind that run. Both locks stay held, so a block moving from memory
// to disk is not missed.
int64_t CNormalCache::GetSizeFrom(int64_t offset) {
  AutoLock bits(mBitsLock);
  const int64_t fileSize = item.fileSize;
  const int64_t blockSize = item.blockSize;
  if (offset < 0 || offset >= fileSize || offset % CBlockData::kUnit != 0 || blockSize <= 0)
    return 0;
  const int64_t index = offset / blockSize;
  const int pos = static_cast<int>(offset % blockSize);
  const int64_t last = (fileSize - 1) / blockSize;
  AutoLock map(mMapLock);
  int64_t total = 0;
  int64_t start = index;
  const auto here = mBlocks.find(static_cast<unsigned long>(index));
  if (here != mBlocks.end()) {
    const int r = here->second->DataLenFrom(pos);
    // A gap inside this block ends the unbroken data here.
    if (r < here->second->DataSize() - pos) return r;
    total = r;
    start = index + 1;
  }
  int64_t k = 0;
  if (!item.blkBitSet.IsNull() && start <= last &&
      static_cast<uint64_t>(start) < item.blkBitSet->GetBitsCount())
    k = static_cast<int64_t>(item.blkBitSet->GetBitsSetFrom(static_cast<uint64_t>(start)));
  if (k > last + 1 - start) k = last + 1 - start;  // stray bits past the file
  total += k * blockSize;
  // The run began in offset's own block, so the bytes before offset are taken off.
  if (start == index && k > 0) total -= pos;
  // The run reaches the last block, whose padding is taken off. For 100000 bytes in 32768-byte
  // blocks, all on disk, offset 16384 gives 131072 - 16384 - 31072 = 83616.
  if (k > 0 && start + k > last) return total - ((last + 1) * blockSize - fileSize);
  const auto next = mBlocks.find(static_cast<unsigned long>(start + k));
  if (next != mBlocks.end()) total += next->second->DataLenFrom(0);
  return total;
}

int64_t CNormalCache::DownloadedSize() {
  AutoLock main(mMainLock);
  AutoLock bits(mBitsLock);
  int64_t total = item.DownloadedBytes();
  AutoLock map(mMapLock);
  for (const auto& entry : mBlocks)
    if (!item.HasBlock(static_cast<int>(entry.first))) total += entry.second->AllDataLen();
  return total;
}

// Gives the offset itself when its block is missing, else the start of the next missing block,
// else the file size. With 32768-byte blocks and blocks 0 and 1 set, offset 4096 gives 65536. Data
// waiting in memory does not count as present.
int64_t CNormalCache::GetNextWriteOffsetFrom(int64_t offset) {
  AutoLock main(mMainLock);
  AutoLock bits(mBitsLock);
  if (offset < 0 || item.blockSize <= 0) return offset;
  const int64_t index = offset / item.blockSize;
  if (index >= item.blockCount) return offset;
  for (int64_t i = index; i < item.blockCount; ++i)
    if (!item.HasBlock(static_cast<int>(i))) return i == index ? offset : i * item.blockSize;
  return item.fileSize;
}

bool CNormalCache::IsBlockFinishWrite(int index) const {
  AutoLock main(mMainLock);
  AutoLock bits(mBitsLock);
  if (item.blkBitSet.IsNull()) {
    LOG_AT(LOG_ERROR, "IsBlockFinishWrite.errNoDataBitSet");
    return false;
  }
  // True once the block is in the file; a block that is full but still queued reads as false.
  return item.HasBlock(index);
}

int CNormalCache::ResetDataBitSet(int index) {
  AutoLock main(mMainLock);
  if (index < 0 || index >= BlockCount()) {
    LOG_AT(LOG_ERROR, "ResetDataBitSet.errParamInvalid");
    return errParamInvalid;
  }
  {
    AutoLock bits(mBitsLock);
    item.ResetBlock(index);
  }
  // Saved at once, so the row stops listing the block before its buffer is emptied.
  SaveBitset();
  // Waits for a pending write of this block, so its buffer is not reset while it is being written.
  // With no block in memory an empty one is added when there is room.
  cSmartPtr<CBlockData> block = AcquireBlock(index);
  if (!block.IsNull()) {
    AutoLock map(mMapLock);
    block->Reset(index, block->DataSize());
  }
  return errOK;
}

}  // namespace NXMediaCacheSystem
