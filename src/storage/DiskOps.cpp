/*
 * Keeps one atomic pointer to a table of system calls, so a reader picks up a complete table
 * without taking a lock.
 */
#include "storage/DiskOps.h"

#include <stdio.h>
#include <unistd.h>

#include <atomic>

namespace storage {

namespace {

const DiskOps kSystem = {&::pwrite, &::fdatasync, &::rename, &::unlink};
std::atomic<const DiskOps*> g_ops{&kSystem};

}  // namespace

const DiskOps& Disk() { return *g_ops.load(std::memory_order_acquire); }

void SetDiskOps(const DiskOps* ops) {
  g_ops.store(ops != nullptr ? ops : &kSystem, std::memory_order_release);
}

}  // namespace storage
