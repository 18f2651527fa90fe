/*
 * Holds one video as a table of blocks in memory with an optional disk copy behind it, and counts
 * its traffic. init sets the geometry and takes over the disk copy; writeData then fills blocks
 * and passes complete ones to disk, while a piece read for upload can first bring a block back
 * from there. Rebuilding the table drops the blocks in memory. releaseMemory is bounded by the
 * mark that setProtectBlockID leaves. The file's recursive mutex guards its own state, gSpeedMutex
 * the process-wide speed counters, and the process-wide byte sums are atomic.
 */
#include "p2p/p2pvfs/P2PVirtualFile.h"

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "CachePaths.h"
#include "GlobalInfo.h"
#include "p2p/p2pvfs/P2PBlockAdapter.h"
#include "p2p/p2pvfs/P2PCacheManager.h"
#include "p2p/p2pvfs/P2PTPTManager.h"
#include "p2p/p2pvfs/iP2PCache.h"

using publiclib::AutoLock;

std::atomic<int64_t> P2PVirtualFile::AllHttpDownloadSum{0};
std::atomic<int64_t> P2PVirtualFile::AllP2PDownloadSum{0};
P2PUtilHelper::SpeedCount P2PVirtualFile::AllHttpDownloadSpeedCount;
P2PUtilHelper::SpeedCount P2PVirtualFile::AllP2PDownloadSpeedCount;

namespace {
// Guards the two process-wide speed counters.
publiclib::Mutex gSpeedMutex;
// Largest TPT blob read back from a disk copy.
const int kTPTBufferSize = 32768;
const int kStatTextSize = 4096;

// Keeps the joined text at 4095 bytes or fewer, so that it fits a buffer of kStatTextSize with its
// terminator.
void AppendLimited(std::string& out, const char* text) {
  out.append(text);
  if (out.size() > size_t(kStatTextSize - 1)) out.resize(kStatTextSize - 1);
}
}  // namespace

P2PVirtualFile::P2PVirtualFile()
    : blockAdapter(nullptr),
      p2pCache(nullptr),
      httpRecvSum(0),
      p2pRecvSum(0),
      tptFileId(0),
      fileSize(0),
      blockMode(0),
      blockNum(0),
      realFileSize(false),
      protectBlockId(kNoProtect),
      refCount(0) {}

P2PVirtualFile::~P2PVirtualFile() {
  bool memoryOnly;
  {
    AutoLock lock(mutex);
    delete blockAdapter;
    blockAdapter = nullptr;
    // Has to be read before the pointer is cleared, otherwise a file with a disk copy would report
    // itself as deleted too. The scope ends the lock before that report goes out.
    memoryOnly = p2pCache == nullptr;
    delete p2pCache;
    p2pCache = nullptr;
  }
  // Its blocks are gone with it: peers must no longer ask for it.
  if (memoryOnly) reportSelfToPS(true);
}

// The old table goes first, so a failure leaves the file without one instead of with blocks laid
// out for another size. blockNum is overwritten in mode 1 and read as input in mode 2. Apart from
// 3 for memory, a failure of any kind becomes 1.
int P2PVirtualFile::buildTable() {
  delete blockAdapter;
  blockAdapter = nullptr;
  int blockSize = 0, lastBlockSize = 0;
  if (P2PUtilHelper::CalcP2PBlockInfo(fileSize, blockMode, blockNum, blockSize, lastBlockSize) !=
          0 ||
      blockSize < 1 || lastBlockSize < 1)
    return 1;
  P2PBlockAdapter* table = new (std::nothrow) P2PBlockAdapter();
  if (table == nullptr) return 3;
  int ret = table->init(fileSize, blockNum, blockSize, lastBlockSize);
  if (ret != 0) {
    delete table;
    return ret == 3 ? 3 : 1;
  }
  // Set only after init succeeded: the other methods see either null or a usable table.
  blockAdapter = table;
  return 0;
}

int P2PVirtualFile::init(P2PVirtualFileConfig& config) {
  if (config.key.empty() || config.fileSize <= 0 || (config.blockMode == 2 && config.blockNum <= 0))
    return 2;
  AutoLock lock(mutex);
  // These fields come before buildTable, which reads the size, the mode and the block count from
  // them.
  key = config.key;
  tptFileId = config.tptFileId;
  fileSize = config.fileSize;
  blockMode = config.blockMode;
  blockNum = config.blockNum;
  if (config.p2pCache != nullptr) {
    std::vector<char> blob(kTPTBufferSize);
    int len = 0;
    // An id found in the stored blob replaces the one from config. Passing true marks the blob as
    // coming from the disk copy, so it is not written back there.
    if (config.p2pCache->getTPT(blob.data(), kTPTBufferSize, len) == 0 && len > 0)
      setFileTPTInfo(reinterpret_cast<const unsigned char*>(blob.data()), len, true);
  }
  if (int ret = buildTable()) return ret;
  // Ownership moves only after the table stands. On the early return above, the member is still
  // null and the destructor leaves the caller's disk copy alone; clearing the config field then
  // prevents two owners.
  p2pCache = config.p2pCache;
  config.p2pCache = nullptr;
  return 0;
}

int P2PVirtualFile::setFileTPTInfo(const unsigned char* blob, int len, bool fromCache) {
  TPTInfo info;
  if (P2PTPTManager::resloveTPTInfo(blob, len, info) != 0) return 0;
  AutoLock lock(mutex);
  // Only the id is taken. The size in the blob is not applied here; a new size goes through
  // resetRealFileSize.
  tptFileId = info.tptFileId;
  if (!fromCache && p2pCache != nullptr) p2pCache->setTPT(reinterpret_cast<const char*>(blob), len);
  return 0;
}

int P2PVirtualFile::resetRealFileSize(int64_t size) {
  AutoLock lock(mutex);
  if (size == fileSize) return 0;
  fileSize = size;
  // A size of 0 or less fails in the geometry and leaves the file without a table until a later
  // call brings a valid one. In mode 2 the block count of init is used again.
  return buildTable();
}

int P2PVirtualFile::notifyFileSize(int64_t size) {
  AutoLock lock(mutex);
  if (p2pCache != nullptr) p2pCache->setFileSize(size);
  // Another size changes neither the flag nor fileSize, and the table stays as it is.
  if (size == fileSize) realFileSize = true;
  return 0;
}

int64_t P2PVirtualFile::getCacheSize() {
  AutoLock lock(mutex);
  return blockAdapter != nullptr ? blockAdapter->getCurrentWindowSize() : 0;
}

int P2PVirtualFile::getBlockNum() {
  AutoLock lock(mutex);
  return blockAdapter != nullptr ? blockAdapter->getBlockNum() : 0;
}

int P2PVirtualFile::getBlockSize() {
  AutoLock lock(mutex);
  int blockSize = 0, lastBlockSize = 0;
  if (blockAdapter != nullptr) blockAdapter->getBlockSize(blockSize, lastBlockSize);
  return blockSize;
}

bool P2PVirtualFile::isComplete() {
  AutoLock lock(mutex);  // recursive: isDownloadFinish takes it again
  return isDownloadFinish() || (p2pCache != nullptr && p2pCache->isFileFinishDownloadOnCache());
}

bool P2PVirtualFile::isDownloadFinish() {
  AutoLock lock(mutex);
  if (blockAdapter == nullptr) return false;
  int n = blockAdapter->getBlockNum();
  // Without this check a table of no blocks would pass the loop and count as finished.
  if (n < 1) return false;
  for (int i = 0; i < n; ++i)
    if (!blockAdapter->isBlockFinishDownloadOnMemory(i, 0)) return false;
  return true;
}

bool P2PVirtualFile::isBlockFinishDownloadInMemory(int blockId) {
  AutoLock lock(mutex);
  return blockAdapter != nullptr && blockAdapter->isBlockFinishDownload(blockId, 0);
}

int P2PVirtualFile::writeData(int source, int64_t offset, const char* data, int len,
                              int& dupBytes) {
  if (source != 1 && source != 2) return 2;
  AutoLock lock(mutex);
  if (blockAdapter == nullptr) return 1;
  int ret = source == 1 ? blockAdapter->handleHttpRecvData(offset, data, len, dupBytes)
                        : blockAdapter->handleP2PRecvData(offset, data, len, dupBytes);
  if (ret != 0 || p2pCache == nullptr) return 1;
  // The end passed below is one past the last byte, so data ending on a block boundary can bring
  // the following block into the range. The completeness check in the loop keeps an unfinished
  // block from being written to disk.
  int first = 0, last = 0, inBlock = 0;
  if (blockAdapter->getBlockIDAndBlockOffset(offset, first, inBlock) != 0 ||
      blockAdapter->getBlockIDAndBlockOffset(offset + len, last, inBlock) != 0)
    return 1;
  for (int i = first; i <= last; ++i) {
    if (blockAdapter->isBlockFinishDownloadOnMemory(i, 0))
      blockAdapter->writeBlockDataToCache(i, p2pCache);
  }
  return 1;
}

int P2PVirtualFile::updateDownloadSum(int64_t httpBytes, int64_t p2pBytes) {
  {
    AutoLock lock(mutex);
    httpRecvSum += httpBytes;
    p2pRecvSum += p2pBytes;
    httpSpeed.curBytes += uint32_t(httpBytes);
    p2pSpeed.curBytes += uint32_t(p2pBytes);
  }
  // The file's lock is released by now, so gSpeedMutex is not nested inside it. The sums are
  // atomic and need neither lock.
  AllHttpDownloadSum += httpBytes;
  AllP2PDownloadSum += p2pBytes;
  AutoLock lock(gSpeedMutex);
  AllHttpDownloadSpeedCount.curBytes += uint32_t(httpBytes);
  AllP2PDownloadSpeedCount.curBytes += uint32_t(p2pBytes);
  return 0;
}

int P2PVirtualFile::readData(int64_t offset, char* buf, int len, int& outLen) {
  outLen = 0;
  if (buf == nullptr || len <= 0 || offset < 0) return 2;
  AutoLock lock(mutex);
  if (blockAdapter == nullptr || blockAdapter->getBlockNum() <= 0) return 1;
  int n = blockAdapter->getBlockNum();
  int blockSize = 0, lastBlockSize = 0;
  blockAdapter->getBlockSize(blockSize, lastBlockSize);
  int first = 0, last = 0, inBlock = 0;
  if (blockAdapter->getBlockIDAndBlockOffset(offset, first, inBlock) != 0 ||
      blockAdapter->getBlockIDAndBlockOffset(offset + len, last, inBlock) != 0)
    return 1;
  int64_t pos = offset;
  for (int i = first; i <= last && i < n; ++i) {
    // Position inside block i. With blocks of 1048576 bytes, a read of 2000 bytes at 1048000 takes
    // 576 bytes from block 0 and goes on at 0 in block 1 for the other 1424. If a block gives less
    // than its rest, the next position turns negative and the read stops instead of leaving a gap.
    int64_t at = pos - int64_t(i) * blockSize;
    if (at < 0 || at > blockSize) return 1;
    int got = 0;
    if (blockAdapter->readData(i, int(at), buf + outLen, len - outLen, got) != 0 || got <= 0)
      return 1;
    outLen += got;
    pos += got;
    if (outLen >= len) return 0;
  }
  return outLen >= len ? 0 : 1;
}

int P2PVirtualFile::readBlockData(int blockId, int offset, char* dst, int dstSize, int& outLen) {
  outLen = 0;
  AutoLock lock(mutex);
  if (blockAdapter == nullptr) return 1;
  return blockAdapter->readBlockData(blockId, offset, dst, dstSize, outLen);
}

int P2PVirtualFile::readBlockPieceDataForP2PUpload(int blockId, int piece, char* dst, int len,
                                                   int& outLen, bool memoryOnly) {
  outLen = 0;
  AutoLock lock(mutex);
  if (blockAdapter == nullptr) return 1;
  int pieceOffset = 0;
  // Checks the ids before anything is loaded, so a bad request costs no disk access.
  if (blockAdapter->getPieceOffset(blockId, piece, 1, pieceOffset) != 0) return 2;
  // The disk is read only when memory lacks the complete block and the disk copy has all of it.
  if (!memoryOnly && p2pCache != nullptr &&
      !blockAdapter->isBlockFinishDownloadOnMemory(blockId, 0) &&
      p2pCache->isBlockCompleteOnCache(blockId))
    blockAdapter->readBlockDataFromCache(blockId, p2pCache);
  // The result of the load is not looked at; this read decides whether the piece can be delivered.
  return blockAdapter->readData(blockId, pieceOffset, dst, len, outLen);
}

int P2PVirtualFile::getBlockBitmapForP2PUpload(int startBlock, int blockCount, char* out,
                                               int outSize, int& outLen, bool memoryOnly) {
  outLen = 0;
  AutoLock lock(mutex);
  if (blockAdapter == nullptr) return 1;
  // The disk copy is held back for memoryOnly, in line with the piece read above, which then does
  // not load from disk either.
  return blockAdapter->getBlockBitmap(startBlock, blockCount, out, outSize, outLen,
                                      memoryOnly ? nullptr : p2pCache);
}

int P2PVirtualFile::setProtectBlockID(int owner, int blockId) {
  AutoLock lock(mutex);
  // -1 lies below every block id, so releaseMemory finds no block under the mark. Neither this
  // case nor owner -1 changes protectList: the remembered marks count again in the next ordinary
  // call.
  if (blockId == -1) {
    protectBlockId = -1;
    return 0;
  }
  if (owner == -1) {
    protectBlockId = kNoProtect;
    return 0;
  }
  int m = blockId < kNoProtect ? blockId : kNoProtect;
  bool found = false;
  for (auto& mark : protectList) {
    if (mark.first == owner) {
      if (mark.second < m) m = mark.second;
      mark.second = blockId;
      found = true;
      break;
    }
    if (mark.second < m) m = mark.second;
  }
  // A new owner has been compared with the whole list by now: marks of 40 and 25 and a new one of
  // 60 give 25.
  if (!found) protectList.emplace_back(owner, blockId);
  protectBlockId = m;
  return 0;
}

int P2PVirtualFile::releaseMemory(int64_t& bytes) {
  if (bytes <= 0) return 0;
  AutoLock lock(mutex);
  if (blockAdapter == nullptr) return 0;
  // The last argument is true without a disk copy, where no block could ever count as saved. bytes
  // is passed by reference, so the caller sees what is still left to free and can go on with
  // another file.
  return blockAdapter->releaseBlock(key, 0, protectBlockId, bytes, p2pCache == nullptr);
}

// Ends one tick for this file's two counters. It relies on one call per second: further calls
// would shorten the time that the five slots cover.
int P2PVirtualFile::updateStatisticInfo() {
  AutoLock lock(mutex);
  P2PUtilHelper::CountSpeed(httpSpeed);
  P2PUtilHelper::CountSpeed(p2pSpeed);
  return 0;
}

// Meant to run once per tick for the whole process, not once per file, because the files all add
// to the same two counters.
void P2PVirtualFile::calAllSpeed() {
  AutoLock lock(gSpeedMutex);
  P2PUtilHelper::CountSpeed(AllHttpDownloadSpeedCount);
  P2PUtilHelper::CountSpeed(AllP2PDownloadSpeedCount);
}

void P2PVirtualFile::getAllSpeedCount(P2PUtilHelper::SpeedCount& http,
                                      P2PUtilHelper::SpeedCount& p2p) {
  AutoLock lock(gSpeedMutex);
  http = AllHttpDownloadSpeedCount;
  p2p = AllP2PDownloadSpeedCount;
}

int64_t P2PVirtualFile::getTotalMemorySize() { return P2PBlockAdapter::GetAllActiveWindowSize(); }

void P2PVirtualFile::tableFigures(int& blockSize, int& lastBlockSize, int64_t& mem, int& n) {
  // Zeros first, so that the statistic texts can print the figures of a file without a table.
  blockSize = lastBlockSize = n = 0;
  mem = 0;
  if (blockAdapter == nullptr) return;
  blockAdapter->getBlockSize(blockSize, lastBlockSize);
  mem = blockAdapter->getCurrentWindowSize();
  n = blockAdapter->getBlockNum();
}

int P2PVirtualFile::getStatisticInfo(std::string& out) {
  AutoLock lock(mutex);
  int blockSize, lastBlockSize, n;
  int64_t mem;
  tableFigures(blockSize, lastBlockSize, mem, n);
  int64_t sum = httpRecvSum + p2pRecvSum;
  // Share of P2P in the received bytes, in percent: 300 bytes by HTTP and 100 by P2P give 25. The
  // test also avoids dividing by zero before any data has arrived.
  long long score = sum < 1 ? 0 : (long long)(p2pRecvSum * 100 / sum);
  char text[kStatTextSize];
  snprintf(text, sizeof(text),
           "======文件统计信息:======\n文件ID:%s\n文件大小:%lld\n块大小:%d(%d)K\n占用内存:%lldK\n"
           "MinVideoRecv:%d/%d\nHttp下载量:%lldK, Http下载速度:%dKB/s\n"
           "P2P下载量:%lldK, P2P下载速度:%dKB/s\nP2P得分:%lld\n",
           key.c_str(), (long long)fileSize, blockSize / 1024, lastBlockSize / 1024,
           (long long)(mem / 1024), protectBlockId, n, (long long)(httpRecvSum / 1024),
           int(httpSpeed.activeAvgSpeed / 1024), (long long)(p2pRecvSum / 1024),
           int(p2pSpeed.activeAvgSpeed / 1024), score);
  out = text;
  return 0;
}

int P2PVirtualFile::getStatisticInfo2(std::string& out) {
  AutoLock lock(mutex);
  int blockSize, lastBlockSize, n;
  int64_t mem;
  tableFigures(blockSize, lastBlockSize, mem, n);
  char text[kStatTextSize];
  snprintf(text, sizeof(text), "%-21s fid:%10u fs:%5.1lfMB blk:%3d(%3d)KB mem:%5lldKB res:%5d/%3d",
           key.c_str(), tptFileId, double(fileSize) / (1024.0 * 1024.0), blockSize / 1024,
           lastBlockSize / 1024, (long long)(mem / 1024), protectBlockId, n);
  out = text;
  // The data file's times; a key that is not a plain name names no file.
  std::string path = cachepaths::FileIn(GlobalInfo::DataDir, key + ".mp4");
  struct stat st;
  if (!path.empty()) {
    // Falls back to the temporary name when the final one does not exist. If that is missing as
    // well, stat fails and the times are left out of the text.
    if (access(path.c_str(), F_OK) != 0) path += cachepaths::kTmpSuffix;
    if (stat(path.c_str(), &st) == 0) {
      struct tm a, m;
      // localtime_r fills the caller's struct, so threads do not overwrite each other's result.
      // tm_mon counts from 0, hence the + 1 in the text.
      localtime_r(&st.st_atime, &a);
      localtime_r(&st.st_mtime, &m);
      snprintf(text, sizeof(text), " a %02d-%02d %02d:%02d:%02d, m %02d-%02d %02d:%02d:%02d",
               a.tm_mon + 1, a.tm_mday, a.tm_hour, a.tm_min, a.tm_sec, m.tm_mon + 1, m.tm_mday,
               m.tm_hour, m.tm_min, m.tm_sec);
      AppendLimited(out, text);
    }
  }
  snprintf(text, sizeof(text), " mpP2PCache:%p Finish:%d", static_cast<void*>(p2pCache),
           p2pCache != nullptr ? int(p2pCache->isFileFinishDownloadOnCache()) : 0);
  AppendLimited(out, text);
  return 0;
}

int P2PVirtualFile::reportSelfToPS(bool deleted) {
  P2PCacheProfile profile;
  bool cached;
  {
    // The report and the profile list are called outside the file's lock.
    AutoLock lock(mutex);
    // An id of 0 means that no TPT id is known yet, so there is nothing to name in a report.
    if (tptFileId == 0) return 0;
    profile.key = key;
    profile.fileSize = fileSize;
    profile.tptFileId = tptFileId;
    cached = p2pCache != nullptr;
  }
  // Room enough for any long long: at most 20 characters and the terminator.
  char id[24];
  snprintf(id, sizeof(id), "%lld", (long long)profile.tptFileId);
  P2PCacheManager::ReportLocalResource(std::vector<std::string>(1, id), false, deleted);
  // Only a file with a disk copy is cached: one held in memory alone must
  // not be announced from the disk cache or evicted for a peer's request.
  if (!deleted && cached) P2PCacheManager::addP2PCacheProfile(profile.key.c_str(), profile);
  return 0;
}

void P2PVirtualFile::incRefCounter() {
  AutoLock lock(mutex);
  ++refCount;
}

void P2PVirtualFile::decRefCounter() {
  AutoLock lock(mutex);
  // A surplus release is absorbed at 0. Reaching 0 destroys nothing here; the count is only kept
  // for whoever asks through getRefCounter.
  if (refCount > 0) --refCount;
}

int P2PVirtualFile::getRefCounter() {
  AutoLock lock(mutex);
  return refCount;
}

uint32_t P2PVirtualFile::getTPTFileId() {
  AutoLock lock(mutex);
  return tptFileId;
}

int64_t P2PVirtualFile::getFileSize() {
  AutoLock lock(mutex);
  return fileSize;
}

bool P2PVirtualFile::hasDiskCache() {
  AutoLock lock(mutex);
  // The pointer changes only in init and in the destructor, so after init the answer stays the
  // same for the file's lifetime.
  return p2pCache != nullptr;
}

bool P2PVirtualFile::isRealFileSize() {
  AutoLock lock(mutex);
  return realFileSize;
}
