// The system calls with which data files and their progress files change
// what is on disk: writes, data syncs, renames and unlinks. The daemon uses
// the system's own; a test or benchmark may install others to record the
// order of writes and syncs or to model a slow disk.
//
// Threads: any. SetDiskOps keeps the pointer (the table must outlive its
// use) and is meant for a moment when no file is being written.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace storage {

struct DiskOps {
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
  int (*fdatasync)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
};

// The operations in use.
const DiskOps& Disk();
// Installs ops; null restores the system's own.
void SetDiskOps(const DiskOps* ops);

}  // namespace storage
