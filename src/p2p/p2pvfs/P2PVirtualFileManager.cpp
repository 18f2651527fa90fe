/*
 * Holds the virtual files in two structures that must stay in step: a list in order of use and a
 * map from key to file plus its list position. A lookup by key moves the file to the back of the
 * list and raises its reference count, while the trims take candidates from the front. Files leave
 * one by one through releaseLocked, which refuses a referenced file, so a pointer handed out stays
 * valid until its user drops the reference. The timer drives the trims, and creating a file runs
 * the count trim too. That nested call, made with the lock held, is why the mutex must be
 * recursive.
 */
#include "p2p/p2pvfs/P2PVirtualFileManager.h"

#include <stdio.h>

#include <new>

#include "GlobalInfo.h"
#include "log/LogService.h"
#include "p2p/p2pvfs/P2PCacheManager.h"
#include "p2p/p2pvfs/P2PVirtualFile.h"
#include "publiclib/Singleton.h"
#include "publiclib/pi/utility/piSystem.h"

using publiclib::AutoLock;

namespace {
// Memory over the budget that the file-count trim tolerates.
const int64_t kMemoryOverSlack = 0x1400000;  // 20 MiB
// Files over the limit that a creation tolerates.
const int kCreateFileSlack = 20;
// Blocks in memory a file needs to be announced in memory mode.
const int64_t kAnnounceMinMemory = 0x200000;
const double kMiB = 1024.0 * 1024.0;

// The disk cache's hook: the process's files live in the singleton.
bool ReleaseForDiskCache(const std::string& key) {
  P2PVirtualFileManager* vfm = publiclib::Singleton<P2PVirtualFileManager>::m_pInstance.load();
  if (vfm == nullptr || !vfm->isExistP2PVirtualFile(key)) return true;
  vfm->releaseP2PVirtualFile(key);
  // Asks again instead of assuming success, because the release refuses a file that is still
  // referenced; false then tells the disk cache that the file remains in use.
  return !vfm->isExistP2PVirtualFile(key);
}
}  // namespace

P2PVirtualFileManager::P2PVirtualFileManager() : maxMemorySize(0xA00000), maxFileNum(100) {
  // The hook is one function for the process and looks up the singleton itself, so a further
  // manager instance registers the same function and its own files are not consulted.
  P2PCacheManager::setVirtualFileReleaser(ReleaseForDiskCache);
}

P2PVirtualFileManager::~P2PVirtualFileManager() {
  // The timer stops before the lock is taken, because OnTimer's trims need the same mutex.
  timer.Stop();
  AutoLock lock(mutex);
  // Deletes without looking at reference counts, so no user may still hold a file when the manager
  // goes.
  for (P2PVirtualFile* file : lruList) delete file;
  lruList.clear();
  fileMap.clear();
}

int P2PVirtualFileManager::Init() {
  timer.Start(this, &P2PVirtualFileManager::OnTimer, 1000);
  return 0;
}

int P2PVirtualFileManager::DeInit() {
  timer.Stop();
  // Files that are still referenced survive this call and stay in the manager.
  ReleaseAllP2PVirtualFile();
  return 0;
}

void P2PVirtualFileManager::OnTimer(int, int tick) {
  tryReleaseMemory();
  // Tick 0 also matches, so the count trim runs on the first firing and then on every 30th.
  if (tick % 30 == 0) tryReleaseP2PVirtualFile(true);
  if (GlobalInfo::UploadForbid.load()) ReleaseAllP2PVirtualFile();
  // The budget bounds the blocks; freed blocks leave the process only when
  // the allocator hands their pages back (outside the manager's lock).
  const int64_t memory = P2PVirtualFile::getTotalMemorySize();
  // The total is read after the trims above, so memory freed in this firing already counts in the
  // comparison.
  if (memory < lastMemory) publiclib::piReturnFreeMemory();
  lastMemory = memory;
}

void P2PVirtualFileManager::setMaxMemorySize(int64_t bytes) {
  if (bytes < 0) return;
  AutoLock lock(mutex);
  // Nothing is trimmed here; a lower budget takes effect at the next trim.
  maxMemorySize = bytes;
}

void P2PVirtualFileManager::setMaxVirtualFileNumInMemory(int n) {
  if (n <= 0) return;
  AutoLock lock(mutex);
  maxFileNum = n;
}

int64_t P2PVirtualFileManager::getMaxMemorySize() {
  AutoLock lock(mutex);
  return maxMemorySize;
}

int P2PVirtualFileManager::getMaxVirtualFileNumInMemory() {
  AutoLock lock(mutex);
  return maxFileNum;
}

int P2PVirtualFileManager::getP2PVirtualFile(P2PVirtualFileConfig& config, P2PVirtualFile*& out,
                                             bool create) {
  if (out != nullptr) return 2;
  AutoLock lock(mutex);
  // The key wins when both are set. With neither set the lookup also goes this way, using the
  // empty key.
  if (!config.key.empty() || config.tptFileId == 0) {
    auto it = fileMap.find(config.key);
    if (it != fileMap.end()) {
      // splice moves the node without invalidating iterators, so the position stored in the map
      // entry stays right.
      lruList.splice(lruList.end(), lruList, it->second.pos);  // most recently used
      out = it->second.file;
      // Counted while the lock is held; otherwise a trim on another thread could destroy the file
      // before the caller gets it.
      out->incRefCounter();
      return 0;
    }
    if (!create) return 1;
    P2PVirtualFile* file = new (std::nothrow) P2PVirtualFile();
    if (file == nullptr) return 3;
    // init runs before the list and map are touched, so a failure leaves the manager as it was.
    if (file->init(config) != 0) {
      delete file;
      return 1;
    }
    // Trims before the insertion, since the new file has no reference yet and could otherwise be
    // picked itself.
    tryReleaseP2PVirtualFile(false);
    try {
      auto pos = lruList.insert(lruList.end(), file);
      // If the map insertion throws, the list node is taken back first, so the list never keeps a
      // pointer to the file deleted below.
      try {
        fileMap.emplace(config.key, Entry{file, pos});
      } catch (...) {
        lruList.erase(pos);
        throw;
      }
    } catch (...) {
      delete file;
      return 3;
    }
    file->incRefCounter();
    out = file;
    return 0;
  }
  // A scan of the whole list, as there is no index by TPT id. A hit does not change the file's
  // place in the order of use.
  for (P2PVirtualFile* file : lruList) {
    if (file->getTPTFileId() == config.tptFileId) {
      file->incRefCounter();
      out = file;
      return 0;
    }
  }
  return 0;
}

int P2PVirtualFileManager::releaseLocked(const std::string& key) {
  auto it = fileMap.find(key);
  if (it == fileMap.end() || it->second.file->getRefCounter() != 0) return 1;
  P2PVirtualFile* file = it->second.file;
  // The list node goes first, because its position is read from the map entry erased next.
  lruList.erase(it->second.pos);
  fileMap.erase(it);
  delete file;
  return 0;
}

int P2PVirtualFileManager::releaseP2PVirtualFile(const std::string& key) {
  AutoLock lock(mutex);
  return releaseLocked(key);
}

int P2PVirtualFileManager::ReleaseAllP2PVirtualFile() {
  AutoLock lock(mutex);
  // Keys are copied first, because releaseLocked erases map entries and would invalidate an
  // iterator walking the map.
  std::vector<std::string> keys;
  keys.reserve(fileMap.size());
  for (const auto& kv : fileMap) keys.push_back(kv.first);
  for (const std::string& key : keys) releaseLocked(key);
  return 0;
}

bool P2PVirtualFileManager::isExistP2PVirtualFile(const std::string& key) {
  AutoLock lock(mutex);
  return fileMap.count(key) != 0;
}

int P2PVirtualFileManager::setFileTPTInfo(P2PVirtualFileConfig& config, const unsigned char* blob,
                                          int len) {
  P2PVirtualFile* late = nullptr;
  {
    AutoLock lock(mutex);
    auto it = fileMap.find(config.key);
    if (it == fileMap.end()) return 1;
    P2PVirtualFile* file = it->second.file;
    const bool known = file->getTPTFileId() != 0;
    file->setFileTPTInfo(blob, len, false);
    // A download that finished before its TPT data came could not report
    // itself then: it does so now, or peers never learn of it and the disk
    // cache keeps no TPT id to open it by.
    if (!known && file->getTPTFileId() != 0 && file->isComplete()) {
      // This reference keeps the file alive once the lock is dropped; after decRefCounter below it
      // must not be touched.
      file->incRefCounter();
      late = file;
    }
  }
  if (late != nullptr) {
    // Outside the manager's lock: the report calls the peer-server client
    // and the disk cache's profile list.
    late->reportSelfToPS(false);
    late->decRefCounter();
  }
  return 0;
}

int P2PVirtualFileManager::getTPTFileIDList(int maxCount, std::vector<uint64_t>& ids) {
  AutoLock lock(mutex);
  int added = 0;
  for (P2PVirtualFile* file : lruList) {
    if (added >= maxCount) break;
    uint32_t id = file->getTPTFileId();
    if (id == 0 || file->getCacheSize() < kAnnounceMinMemory) continue;
    ids.push_back(id);
    ++added;
  }
  return 0;
}

void P2PVirtualFileManager::tryReleaseMemory() {
  AutoLock lock(mutex);
  // With a 10 MiB budget and 13 MiB in blocks, over starts at 3 MiB. Files are asked from the
  // least recently used on, and none leaves the list here.
  int64_t over = P2PVirtualFile::getTotalMemorySize() - maxMemorySize;
  for (auto it = lruList.begin(); over > 0 && it != lruList.end(); ++it) (*it)->releaseMemory(over);
}

void P2PVirtualFileManager::tryReleaseP2PVirtualFile(bool fromTimer) {
  AutoLock lock(mutex);
  const int64_t total = P2PVirtualFile::getTotalMemorySize();
  const int64_t memOver = total - maxMemorySize;
  const int files = int(lruList.size());
  if (fromTimer) {
    GlobalInfo::refreshProcessStat();
    LOG_AT(LOG_INFO, "Total Files:%d, Memory:%.1lfMB, Process ResMem:%.2lfMB", files,
           double(total) / kMiB, GlobalInfo::AppMemorySize.load());
    if (files <= maxFileNum && memOver <= kMemoryOverSlack) return;
  } else if (files <= maxFileNum + kCreateFileSlack && memOver <= kMemoryOverSlack) {
    return;
  }
  int excess = files - maxFileNum;
  // Too much memory with few excess files still tries 10: 105 files give an excess of 5 but n =
  // 10, while 115 files give 15.
  int n = (memOver > kMemoryOverSlack && excess <= 9) ? 10 : excess;
  if (n <= 0) return;
  std::vector<std::string> keys;
  for (auto it = lruList.begin(); it != lruList.end() && int(keys.size()) < n; ++it)
    keys.push_back((*it)->getKey());
  // Referenced files among the chosen keys are skipped and not replaced by others, so fewer than n
  // may go.
  for (const std::string& key : keys) releaseLocked(key);
}

void P2PVirtualFileManager::getStatInfo2(std::string& text) {
  AutoLock lock(mutex);
  char head[128];
  snprintf(head, sizeof(head), "==> StatInfo %zu files %.1lfMB memory\r\n", lruList.size(),
           double(P2PVirtualFile::getTotalMemorySize()) / kMiB);
  text += head;
  std::string line;
  for (auto it = lruList.rbegin(); it != lruList.rend(); ++it) {
    (*it)->getStatisticInfo2(line);
    text += line;
    text += "\r\n";
  }
}

void P2PVirtualFileManager::getStatInfo(std::string& text) {
  static const char kRule[] = "*************************************************\n";
  AutoLock lock(mutex);
  std::string block;
  for (auto it = lruList.rbegin(); it != lruList.rend(); ++it) {
    (*it)->getStatisticInfo(block);
    text += kRule;
    text += block;
    text += kRule;
  }
}

void P2PVirtualFileManager::updateStatInfo() {
  AutoLock lock(mutex);
  // Called once for the class, before the update of each file.
  P2PVirtualFile::calAllSpeed();
  for (P2PVirtualFile* file : lruList) file->updateStatisticInfo();
}

size_t P2PVirtualFileManager::getFileCount() {
  AutoLock lock(mutex);
  return lruList.size();
}
