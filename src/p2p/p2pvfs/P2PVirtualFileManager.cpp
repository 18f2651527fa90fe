#include "p2p/p2pvfs/P2PVirtualFileManager.h"

#include <stdio.h>

P2PVirtualFileManager::P2PVirtualFileManager() : maxMemorySize(0xA00000), maxFileNum(100) {}

int P2PVirtualFileManager::Init() {
  timer.Start(this, &P2PVirtualFileManager::OnTimer, 1000);
  return 0;
}

int P2PVirtualFileManager::DeInit() {
  timer.Stop();
  return 0;
}

void P2PVirtualFileManager::OnTimer(int, int) {
  // The virtual files' periodic duties join here once they stand.
}

void P2PVirtualFileManager::setMaxMemorySize(int64_t bytes) {
  if (bytes < 0) return;
  publiclib::AutoLock lock(mutex);
  maxMemorySize = bytes;
}

void P2PVirtualFileManager::setMaxVirtualFileNumInMemory(int n) {
  if (n <= 0) return;
  publiclib::AutoLock lock(mutex);
  maxFileNum = n;
}

int64_t P2PVirtualFileManager::getMaxMemorySize() {
  publiclib::AutoLock lock(mutex);
  return maxMemorySize;
}

int P2PVirtualFileManager::getMaxVirtualFileNumInMemory() {
  publiclib::AutoLock lock(mutex);
  return maxFileNum;
}

void P2PVirtualFileManager::getStatInfo2(std::string& text) {
  publiclib::AutoLock lock(mutex);
  // The title line; the per-file lines join with the virtual files.
  const size_t files = 0;
  const double memoryMiB = 0.0;
  char line[96];
  snprintf(line, sizeof(line), "==> StatInfo %zu files %.1lfMB memory\r\n", files, memoryMiB);
  text += line;
}
