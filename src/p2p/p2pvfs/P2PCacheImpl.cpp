#include "p2p/p2pvfs/P2PCacheImpl.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "GlobalInfo.h"
#include "log/LogService.h"
#include "p2p/p2pvfs/P2PDiskWriter.h"
#include "p2p/p2pvfs/P2PUtilHelper.h"

P2PCacheImpl::P2PCacheImpl() {}

P2PCacheImpl::~P2PCacheImpl() {
  if (!file) return;
  flush();
  publiclib::AutoLock lock(file->mutex);
  file->closed = true;
  file->dataFile.Close();
}

int P2PCacheImpl::Init(const char* dir, const char* key) {
  if (dir == nullptr || key == nullptr) return 2;
  try {
    file = std::make_shared<P2PDiskFile>();
  } catch (const std::bad_alloc&) {
    return 3;
  }
  // The disk cache's saver thread saves the progress of its files.
  file->dataFile.SetSavesByOwner(true);
  char name[128];
  snprintf(name, sizeof(name), "%s.mp4", key);
  int ret = file->dataFile.Init(eFileFormat_MP4, key, dir, 1, name);
  if (ret != 0)
    LOG_AT(LOG_WARN,
           "P2PCacheImpl::Init, DataFile::Init(eFileFormat_MP4, %s, %s, 1, %s) failed! ret:%d", key,
           dir, name, ret);
  // A finished file is open read-only: its writes fail at once, as before.
  file->readOnly.store(file->dataFile.IsFinishDownload());
  int64_t size = 0, downloaded = 0;
  int blockNum = 0, blockSize = 0, lastBlockSize = 0;
  if (file->dataFile.GetFileSize(size, downloaded) == 0 &&
      P2PUtilHelper::CalcP2PBlockInfo(size, 1, blockNum, blockSize, lastBlockSize) == 0) {
    file->size.store(size);
    file->blockSize.store(uint32_t(blockSize));
  }
  return 0;
}

int P2PCacheImpl::setFileSize(int64_t fileSize) {
  if (!file) return 1;
  // The disk blocks follow the memory table of the block-size-by-file-size
  // mode, so block ids agree on both sides.
  int blockNum = 0, blockSize = 0, lastBlockSize = 0;
  if (P2PUtilHelper::CalcP2PBlockInfo(fileSize, 1, blockNum, blockSize, lastBlockSize) != 0)
    return 2;
  publiclib::AutoLock lock(file->sizeLock);
  if (fileSize == file->size.load()) {
    // Nothing changes on disk (a finished file adopts the geometry): at once.
    file->dataFile.SetFileSize(fileSize, uint32_t(blockNum), uint32_t(blockSize),
                               uint32_t(lastBlockSize));
    return 0;
  }
  // Another size makes other files, on the writer's thread, in order with
  // the writes; what is queued for the old size is dropped.
  file->blockSize.store(uint32_t(blockSize));
  file->size.store(fileSize);
  file->readOnly.store(false);
  const uint64_t generation = file->generation.fetch_add(1) + 1;
  P2PDiskWriter::Instance().PostResize(file, generation, fileSize, uint32_t(blockNum),
                                       uint32_t(blockSize), uint32_t(lastBlockSize));
  return 0;
}

int P2PCacheImpl::writeData(int64_t offset, const char* buf, int len, int& written) {
  written = 0;
  if (buf == nullptr || len <= 0 || offset < 0) return 2;
  if (!file) return 1;
  BlockBytes bytes = BlockBytes::Make(size_t(len));
  if (!bytes) {
    GlobalInfo::CacheErrorCounter += 1;
    return 1;
  }
  memcpy(bytes.data(), buf, size_t(len));
  return writeBlock(offset, bytes, len, written);
}

int P2PCacheImpl::writeBlock(int64_t offset, const BlockBytes& bytes, int len, int& written) {
  written = 0;
  if (!bytes || len <= 0 || size_t(len) > bytes.size() || offset < 0) return 2;
  if (!file) return 1;
  // Checked against the size given last, without touching the data file: a
  // network thread never waits here for the disk. A size change after the
  // check leaves the write an older generation, so it is dropped.
  const uint64_t generation = file->generation.load();
  const uint64_t size = uint64_t(file->size.load()), at = uint64_t(offset);
  const uint64_t end = at + uint64_t(len);
  const uint32_t bs = file->blockSize.load();
  if (file->readOnly.load() || bs == 0 || end > size || at % bs != 0 ||
      (end != size && end % bs != 0)) {
    GlobalInfo::CacheErrorCounter += 1;
    return 1;
  }
  P2PDiskWriter::Instance().Post(file, generation, offset, bytes, len);
  written = len;
  return 0;
}

void P2PCacheImpl::flush() {
  if (file) P2PDiskWriter::Instance().Drain();
}

int P2PCacheImpl::readData(int64_t offset, char* buf, int len, int& read) {
  read = 0;
  if (buf == nullptr || len <= 0 || offset < 0) return 2;
  if (!file) return 1;
  uint64_t n = 0;
  int ret = file->dataFile.Read(uint64_t(offset), buf, uint64_t(len), n);
  read = int(n);
  if (ret != 0) {
    GlobalInfo::CacheErrorCounter += 1;
    return 1;
  }
  return 0;
}

bool P2PCacheImpl::isBlockCompleteOnCache(int blockId) {
  return file && blockId >= 0 && file->dataFile.IsFinishDownloadBlock(uint32_t(blockId));
}

int P2PCacheImpl::getTPT(char* buf, int size, int& len) {
  len = 0;
  if (!file) return 1;
  if (buf == nullptr || size <= 0) return 2;
  uint64_t n = 0;
  if (file->dataFile.ReadTPT(buf, uint64_t(size), n) != 0) return 1;
  len = int(n);
  return 0;
}

int P2PCacheImpl::setTPT(const char* blob, int len) {
  if (!file || blob == nullptr || len <= 0) return 1;
  return file->dataFile.WriteTPT(blob, uint64_t(len)) == 0 ? 0 : 1;
}

int P2PCacheImpl::getUnFinishBlockOffset(int64_t& offset) {
  if (!file) return 1;
  int64_t fileSize = 0, downloaded = 0;
  if (file->dataFile.GetFileSize(fileSize, downloaded) != 0) return 1;
  int blockNum = 0, blockSize = 0, lastBlockSize = 0;
  if (P2PUtilHelper::CalcP2PBlockInfo(fileSize, 1, blockNum, blockSize, lastBlockSize) != 0)
    return 0;
  for (int i = 0; i < blockNum; ++i) {
    if (!file->dataFile.IsFinishDownloadBlock(uint32_t(i))) {
      offset = int64_t(i) * blockSize;
      break;
    }
  }
  return 0;
}

bool P2PCacheImpl::isFileFinishDownloadOnCache() {
  return file && file->dataFile.IsFinishDownload();
}

int64_t P2PCacheImpl::getCacheFileSize() {
  if (!file) return -1;
  int64_t fileSize = 0, downloaded = 0;
  if (file->dataFile.GetFileSize(fileSize, downloaded) != 0) return -1;
  return fileSize;
}
