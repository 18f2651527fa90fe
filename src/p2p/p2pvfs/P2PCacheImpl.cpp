#include "p2p/p2pvfs/P2PCacheImpl.h"

#include <stdio.h>

#include <new>

#include "GlobalInfo.h"
#include "log/LogService.h"
#include "p2p/p2pvfs/P2PUtilHelper.h"
#include "storage/DataFile.h"

P2PCacheImpl::P2PCacheImpl() {}

P2PCacheImpl::~P2PCacheImpl() {
  if (dataFile) dataFile->Close();
}

int P2PCacheImpl::Init(const char* dir, const char* key) {
  if (dir == nullptr || key == nullptr) return 2;
  dataFile.reset(new (std::nothrow) DataFile());
  if (!dataFile) return 3;
  char name[128];
  snprintf(name, sizeof(name), "%s.mp4", key);
  int ret = dataFile->Init(eFileFormat_MP4, key, dir, 1, name);
  if (ret != 0)
    LOG_AT(LOG_WARN,
           "P2PCacheImpl::Init, DataFile::Init(eFileFormat_MP4, %s, %s, 1, %s) failed! ret:%d", key,
           dir, name, ret);
  return 0;
}

int P2PCacheImpl::setFileSize(int64_t fileSize) {
  if (!dataFile) return 1;
  // The disk blocks follow the memory table of the block-size-by-file-size
  // mode, so block ids agree on both sides.
  int blockNum = 0, blockSize = 0, lastBlockSize = 0;
  if (P2PUtilHelper::CalcP2PBlockInfo(fileSize, 1, blockNum, blockSize, lastBlockSize) != 0)
    return 2;
  dataFile->SetFileSize(fileSize, uint32_t(blockNum), uint32_t(blockSize), uint32_t(lastBlockSize));
  return 0;
}

int P2PCacheImpl::writeData(int64_t offset, const char* buf, int len, int& written) {
  written = 0;
  if (buf == nullptr || len <= 0 || offset < 0) return 2;
  if (!dataFile) return 1;
  uint64_t n = 0;
  int ret = dataFile->Write(uint64_t(offset), buf, uint64_t(len), n);
  written = int(n);
  if (ret != 0) {
    GlobalInfo::CacheErrorCounter += 1;
    return 1;
  }
  if (written == len && dataFile->IsFinishDownload()) dataFile->SetFinish();
  return 0;
}

int P2PCacheImpl::readData(int64_t offset, char* buf, int len, int& read) {
  read = 0;
  if (buf == nullptr || len <= 0 || offset < 0) return 2;
  if (!dataFile) return 1;
  uint64_t n = 0;
  int ret = dataFile->Read(uint64_t(offset), buf, uint64_t(len), n);
  read = int(n);
  if (ret != 0) {
    GlobalInfo::CacheErrorCounter += 1;
    return 1;
  }
  return 0;
}

bool P2PCacheImpl::isBlockCompleteOnCache(int blockId) {
  return dataFile && blockId >= 0 && dataFile->IsFinishDownloadBlock(uint32_t(blockId));
}

int P2PCacheImpl::getTPT(char* buf, int size, int& len) {
  len = 0;
  if (!dataFile) return 1;
  if (buf == nullptr || size <= 0) return 2;
  uint64_t n = 0;
  if (dataFile->ReadTPT(buf, uint64_t(size), n) != 0) return 1;
  len = int(n);
  return 0;
}

int P2PCacheImpl::setTPT(const char* blob, int len) {
  if (!dataFile || blob == nullptr || len <= 0) return 1;
  return dataFile->WriteTPT(blob, uint64_t(len)) == 0 ? 0 : 1;
}

int P2PCacheImpl::getUnFinishBlockOffset(int64_t& offset) {
  if (!dataFile) return 1;
  int64_t fileSize = 0, downloaded = 0;
  if (dataFile->GetFileSize(fileSize, downloaded) != 0) return 1;
  int blockNum = 0, blockSize = 0, lastBlockSize = 0;
  if (P2PUtilHelper::CalcP2PBlockInfo(fileSize, 1, blockNum, blockSize, lastBlockSize) != 0)
    return 0;
  for (int i = 0; i < blockNum; ++i) {
    if (!dataFile->IsFinishDownloadBlock(uint32_t(i))) {
      offset = int64_t(i) * blockSize;
      break;
    }
  }
  return 0;
}

bool P2PCacheImpl::isFileFinishDownloadOnCache() {
  return dataFile && dataFile->IsFinishDownload();
}

int64_t P2PCacheImpl::getCacheFileSize() {
  if (!dataFile) return -1;
  int64_t fileSize = 0, downloaded = 0;
  if (dataFile->GetFileSize(fileSize, downloaded) != 0) return -1;
  return fileSize;
}
