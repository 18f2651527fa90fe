// The disk copy of one cached file: a thin layer over one flat-layout
// DataFile ("<key>.mp4", its ".tmp"/".cfg" while downloading and its ".tpt"
// side file). Block geometry follows the pieces-per-block table of the memory
// blocks, so block ids agree on both sides.
//
// Whole blocks go to disk through the disk cache's writer thread
// (P2PDiskWriter): writeBlock and writeData queue the block and answer at
// once; its bit is set when the writer has written it, and the ".cfg" on
// disk gets it with the next progress save, after the data was synced. The
// write that completes the last block turns the file into its final file on
// the writer's thread.
//
// Threads: any; the DataFile's own mutex serialises the calls. writeBlock
// and writeData never touch the disk or wait for it (beyond the writer's
// bounded queue); a size change to another size is made by the writer, in
// order with the writes. Results: 0 success, 1 no data file or the storage
// call failed (failed reads and writes add 1 to GlobalInfo::CacheErrorCounter;
// a write that fails on the writer's thread is counted there), 2 bad argument.
#pragma once

#include <stdint.h>

#include <memory>

#include "p2p/p2pvfs/iP2PCache.h"

struct P2PDiskFile;

class P2PCacheImpl : public iP2PCache {
 public:
  P2PCacheImpl();
  // Waits for the writes handed over before (at most the writer's bounded
  // queue), then closes the data file, which saves its progress.
  ~P2PCacheImpl() override;
  P2PCacheImpl(const P2PCacheImpl&) = delete;
  P2PCacheImpl& operator=(const P2PCacheImpl&) = delete;

  // 2 for a null argument. Opens "<key>.mp4" in dir; when the storage layer
  // refuses, logs the failure and still answers 0 (later calls report their
  // own failures).
  int Init(const char* dir, const char* key);

  // A new size drops the writes still queued for the old one.
  int setFileSize(int64_t fileSize) override;
  // Copies the bytes and queues them as writeBlock does.
  int writeData(int64_t offset, const char* buf, int len, int& written) override;
  // 1 (counted as a failed write) for a range outside the size given last
  // or off its block boundaries, or for a file that was finished when opened.
  int writeBlock(int64_t offset, const BlockBytes& bytes, int len, int& written) override;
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

  // Returns once every block handed over before the call is written.
  void flush();

 private:
  std::shared_ptr<P2PDiskFile> file;
};
