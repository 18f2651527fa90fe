// The disk copy of one cached file: a thin layer over one flat-layout
// DataFile ("<key>.mp4", its ".tmp"/".cfg" while downloading and its ".tpt"
// side file). Block geometry follows the pieces-per-block table of the memory
// blocks, so block ids agree on both sides.
//
// Threads: any; every call relies on the DataFile's own mutex. Results: 0
// success, 1 no data file or the storage call failed (failed reads and writes
// add 1 to GlobalInfo::CacheErrorCounter), 2 bad argument.
#pragma once

#include <stdint.h>

#include <memory>

#include "p2p/p2pvfs/iP2PCache.h"

class DataFile;

class P2PCacheImpl : public iP2PCache {
 public:
  P2PCacheImpl();
  // Closes the data file.
  ~P2PCacheImpl() override;
  P2PCacheImpl(const P2PCacheImpl&) = delete;
  P2PCacheImpl& operator=(const P2PCacheImpl&) = delete;

  // 2 for a null argument. Opens "<key>.mp4" in dir; when the storage layer
  // refuses, logs the failure and still answers 0 (later calls report their
  // own failures).
  int Init(const char* dir, const char* key);

  int setFileSize(int64_t fileSize) override;
  // The data file is turned into its final name within the write that
  // completes its last block.
  int writeData(int64_t offset, const char* buf, int len, int& written) override;
  int readData(int64_t offset, char* buf, int len, int& read) override;
  bool isBlockCompleteOnCache(int blockId) override;
  int getTPT(char* buf, int size, int& len) override;
  int setTPT(const char* blob, int len) override;
  // Offset of the first block not on disk; left unchanged when every block
  // is there or the size is not known yet. 1 without a data file.
  int getUnFinishBlockOffset(int64_t& offset) override;
  bool isFileFinishDownloadOnCache() override;
  // The file's full size, -1 without a data file or when it is not known.
  int64_t getCacheFileSize() override;

 private:
  std::unique_ptr<DataFile> dataFile;
};
