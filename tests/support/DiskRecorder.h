// Records, in order, every write, data sync, rename and unlink the storage
// layer makes (it installs itself as storage::DiskOps for its life), and
// replays the record as a disk that loses power after any of them.
//
// The replay is the worst case a power loss allows: a data file keeps only
// the writes a later sync of the same file covered, while a progress file
// (".cfg") is taken with every write made to it, synced or not. At every
// cut, every block the progress file marks must hold its expected bytes on
// that disk, and once a data file is renamed to its final name every one of
// its bytes must be there.
//
// Hooks, for a slow or stalled disk: beforeSync runs inside each fdatasync,
// beforeWrite inside each pwrite (with the file's path), on the caller's
// thread before the system call.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "storage/DiskOps.h"

namespace testsupport {

class DiskRecorder {
 public:
  struct Op {
    enum Kind { kWrite, kSync, kRename, kUnlink } kind;
    uint64_t inode;    // write, sync
    std::string path;  // the file's name at the time; rename: from
    std::string to;    // rename
    int64_t offset;    // write
    std::string bytes;
  };
  // The expected bytes of [offset, offset + length) of the data file.
  typedef std::function<std::string(uint64_t offset, uint64_t length)> Content;

  DiskRecorder();
  ~DiskRecorder();
  DiskRecorder(const DiskRecorder&) = delete;
  DiskRecorder& operator=(const DiskRecorder&) = delete;

  std::function<void()> beforeSync;
  std::function<void(const std::string& path)> beforeWrite;

  std::vector<Op> Ops();

  // Replays the record against the data file ending in ".tmp" and its
  // ".cfg": an empty text when every cut holds, else the first cut that
  // does not. progressCuts receives the number of cuts at which the
  // progress file marked at least one block (so the test is not vacuous).
  std::string CheckEveryCut(uint64_t fileSize, uint32_t blockSize, const Content& expected,
                            int* progressCuts);

 private:
  static ssize_t PWrite(int fd, const void* buf, size_t n, off_t off);
  static int FDataSync(int fd);
  static int Rename(const char* from, const char* to);
  static int Unlink(const char* path);
  void Add(Op op);

  std::mutex m_mutex;
  std::vector<Op> m_ops;
  storage::DiskOps m_table;
};

}  // namespace testsupport
