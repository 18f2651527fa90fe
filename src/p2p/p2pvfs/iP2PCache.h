// The disk copy of one cached file, as the virtual files and their blocks
// see it. Implementations hold their own lock, so any thread may call; block
// numbers follow the same pieces-per-block table as the memory blocks.
// Results: 0 success, 1 not available or failed, 2 bad argument.
#pragma once

#include <stdint.h>

#include "p2p/p2pvfs/BlockBytes.h"

class iP2PCache {
 public:
  virtual ~iP2PCache() {}

  // Sets the file's full size (recreates the download files when it differs).
  virtual int setFileSize(int64_t fileSize) = 0;
  // Writes len bytes at offset; written receives the bytes written.
  virtual int writeData(int64_t offset, const char* buf, int len, int& written) = 0;
  // Writes the first len bytes of a whole block at offset. This one writes
  // them at once through writeData; a copy with a writer thread keeps a
  // reference to the bytes until its write is done and answers written = len
  // once the block is queued (the block's bit follows when it is on disk).
  virtual int writeBlock(int64_t offset, const BlockBytes& bytes, int len, int& written) {
    return writeData(offset, bytes.data(), len, written);
  }
  // Reads len bytes at offset; read receives the bytes read.
  virtual int readData(int64_t offset, char* buf, int len, int& read) = 0;
  virtual bool isBlockCompleteOnCache(int blockId) = 0;
  // The stored TPT blob, at most size bytes; len receives its length.
  virtual int getTPT(char* buf, int size, int& len) = 0;
  virtual int setTPT(const char* blob, int len) = 0;
  // Offset of the first block not yet on disk.
  virtual int getUnFinishBlockOffset(int64_t& offset) = 0;
  virtual bool isFileFinishDownloadOnCache() = 0;
  virtual int64_t getCacheFileSize() = 0;
};
