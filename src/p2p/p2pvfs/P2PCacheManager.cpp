/*
 * Decides which files may have a disk copy and keeps the process-wide list of cached files. Init
 * must come first: it sets the directory that the other calls read without the mutex, and fills
 * the list by a scan. createP2PCache admits a key with no file yet only if it fits the limit, and
 * hasEnoughSpaceForNewFile makes room by deleting listed files through deleteP2PCache. The list
 * mutex covers only short list accesses, while scans, deletions and hooks run outside it.
 */
#include "p2p/p2pvfs/P2PCacheManager.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <new>

#include "CachePaths.h"
#include "GlobalInfo.h"
#include "p2p/p2pvfs/P2PCacheImpl.h"
#include "p2p/p2pvfs/P2PDiskWriter.h"
#include "publiclib/containers/list.h"
#include "storage/DataFileScan.h"

std::string P2PCacheManager::mDataDir;
std::vector<P2PCacheProfile> P2PCacheManager::mvP2PCacheProfileList;
publiclib::Mutex P2PCacheManager::mProfileListMutex;

namespace {

// Both hooks are optional; while one is null, its step is skipped.
std::atomic<P2PCacheManager::ResourceReporter> gReporter{nullptr};
std::atomic<P2PCacheManager::VirtualFileReleaser> gReleaser{nullptr};

// Passes of the space rule over the profiles whose deletion failed.
const int kSpaceRulePasses = 1001;

std::string DataName(const std::string& key) { return key + ".mp4"; }

// limit >= fileSize + used, without overflow.
bool Fits(int64_t limit, int64_t used, int64_t fileSize) {
  // The first test keeps the subtraction from going negative. An exact fit passes: limit 100, used
  // 70 and fileSize 30 compare 30 <= 30.
  return used <= limit && fileSize <= limit - used;
}

// Converts megabytes to bytes, so 500 becomes 524288000. Zero or less gives 0, which admits no
// file, and a value too large to shift is capped at INT64_MAX.
int64_t LimitBytes(int64_t mb) {
  if (mb <= 0) return 0;
  if (mb > (INT64_MAX >> 20)) return INT64_MAX;
  return mb << 20;
}

int64_t TotalDiskBytes(const std::string& dir) {
  uint64_t bytes = 0;
  dfs::GetTotalDataDiskFileSize(dir.c_str(), bytes);
  return bytes > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(bytes);
}

}  // namespace

void P2PCacheManager::setResourceReporter(ResourceReporter reporter) { gReporter.store(reporter); }

void P2PCacheManager::setVirtualFileReleaser(VirtualFileReleaser releaser) {
  gReleaser.store(releaser);
}

void P2PCacheManager::ReportLocalResource(const std::vector<std::string>& ids, bool full,
                                          bool deleted) {
  // Loads the pointer once, so the one tested is the one called even if it is replaced meanwhile.
  if (ResourceReporter reporter = gReporter.load()) reporter(ids, full, deleted);
}

bool P2PCacheManager::IsValidKey(const char* key) {
  if (key == nullptr) return false;
  // Reads at most one character past the limit, enough to tell that a key is too long without
  // walking an endless string.
  size_t len = strnlen(key, kMaxKeyLen + 1);
  return len <= kMaxKeyLen && cachepaths::IsPlainFileName(key, len);
}

const std::string& P2PCacheManager::GetDataDir() { return mDataDir; }

int P2PCacheManager::Init(const char* dataDir) {
  if (dataDir == nullptr || dataDir[0] == '\0') return 2;
  {
    publiclib::AutoLock lock(mProfileListMutex);
    mDataDir = dataDir;
    // The scans take the directory without its trailing '/'.
    while (mDataDir.size() > 1 && mDataDir.back() == '/') mDataDir.pop_back();
  }
  struct stat st;
  // mkdir makes only the last path level, so the parent must exist. EEXIST is accepted because
  // another caller may create the directory between the two calls.
  if (stat(dataDir, &st) != 0 && mkdir(dataDir, 0755) != 0 && errno != EEXIST)
    return kDirCreateFailed;
  int64_t bytes = TotalDiskBytes(mDataDir);
  if (bytes != 0) GlobalInfo::updateDiskInfo(bytes, 0);
  getP2PCacheProfileList();
  return 0;
}

int P2PCacheManager::DeInit() {
  // Every queued block is written and every progress saved before the end.
  P2PDiskWriter::Instance().Stop();
  return 0;
}

// Rebuilds the list from the directory. The new list is built aside and swapped in under the
// mutex, so readers see either the old or the new one; if no scan list can be allocated, the old
// one stays.
int P2PCacheManager::getP2PCacheProfileList() {
  list_t* list = list_create();
  if (list == nullptr) return 0;
  dfs::GetAllDataFileInfo(mDataDir.c_str(), list);
  std::vector<P2PCacheProfile> profiles;
  for (list_iterator_t it = list_begin(list); !list_is_end(&it); list_next(&it)) {
    // The copy below needs an element of exactly this size; others are skipped.
    if (list_element_len(it.element) != sizeof(DataFileInfo)) continue;
    DataFileInfo info;
    memcpy(&info, list_element_data(it.element), sizeof(info));
    size_t nameLen = strnlen(info.name, sizeof(info.name));
    std::string name(info.name, nameLen);
    printf("%s access_time:%llu tpt_id:%llu fs:%llu disk_fs:%llu \n", name.c_str(),
           (unsigned long long)info.accessTime, (unsigned long long)info.tptFileId,
           (unsigned long long)info.fileSize, (unsigned long long)info.diskSize);
    // No terminator within the field means the name may be cut short, so it cannot be relied on to
    // find the file.
    if (nameLen >= sizeof(info.name)) continue;
    P2PCacheProfile profile;
    profile.key = name.substr(0, name.find(".mp4"));
    // A profile whose key cannot name its file again could never be evicted.
    if (!IsValidKey(profile.key.c_str())) continue;
    profile.fileSize = info.fileSize > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(info.fileSize);
    profile.tptFileId = info.tptFileId;
    profiles.push_back(profile);
  }
  list_free(list);
  fflush(stdout);
  publiclib::AutoLock lock(mProfileListMutex);
  mvP2PCacheProfileList.swap(profiles);
  GlobalInfo::DiskCacheFileCount = int(mvP2PCacheProfileList.size());
  return 0;
}

// Deletes files in list order until the new one fits. usedBytes gets the resulting total on
// success and on failure, but is left untouched for a fileSize of 0 or less.
bool P2PCacheManager::hasEnoughSpaceForNewFile(int64_t fileSize, int64_t& usedBytes) {
  if (fileSize <= 0) return false;
  int64_t used = TotalDiskBytes(mDataDir);
  const int64_t limit = LimitBytes(GlobalInfo::getDiskCacheLimit());
  // Works on a copy: deleting calls the virtual-file manager and the file
  // system, which must not run under the list's mutex.
  std::vector<P2PCacheProfile> profiles = GetProfileList();
  std::vector<bool> deleted(profiles.size(), false);
  size_t left = profiles.size();
  std::vector<std::string> keys, ids;
  bool fits = Fits(limit, used, fileSize);
  // A file that is still referenced cannot be deleted, so later passes try it again. There is no
  // wait between passes, and the loop ends early once nothing is left to delete.
  for (int pass = 0; pass < kSpaceRulePasses && !fits && left > 0; ++pass) {
    for (size_t i = 0; i < profiles.size() && !fits; ++i) {
      if (deleted[i]) continue;
      int64_t freed = 0;
      if (deleteP2PCache(profiles[i].key, freed) == 0) {
        deleted[i] = true;
        --left;
        // Keeps a running total instead of scanning again. With limit 1000, used 900 and a new
        // file of 300, freeing 150 leaves 750, still too much; freeing another 100 leaves 650,
        // which fits.
        used = freed < used ? used - freed : 0;
        keys.push_back(profiles[i].key);
        if (profiles[i].tptFileId != 0) {
          char id[24];
          snprintf(id, sizeof(id), "%lld", (long long)profiles[i].tptFileId);
          ids.push_back(id);
        }
      }
      fits = Fits(limit, used, fileSize);
    }
  }
  // What was deleted is reported and unlisted even if the new file still does not fit, because
  // those files are gone either way.
  if (!ids.empty()) ReportLocalResource(ids, false, true);
  for (const std::string& key : keys) delP2PCacheProfile(key.c_str());
  usedBytes = used;
  return fits;
}

int P2PCacheManager::deleteP2PCache(const std::string& key, int64_t& freedBytes) {
  freedBytes = 0;
  // IsValidKey stops at the first NUL, but DataName uses the whole string, so a key with a NUL
  // inside is refused.
  if (!IsValidKey(key.c_str()) || key.size() != strlen(key.c_str())) return 1;
  VirtualFileReleaser release = gReleaser.load();
  if (release != nullptr && !release(key)) return 1;  // still referenced
  std::string name = DataName(key);
  uint64_t fileSize = 0, diskSize = 0;
  // The size has to be read before the deletion, after which it can no longer be asked for.
  if (!dfs::GetDataFileSize(mDataDir.c_str(), name.c_str(), fileSize, diskSize, nullptr)) return 1;
  if (!dfs::DeleteDataFile(mDataDir.c_str(), name.c_str())) return 1;
  freedBytes = diskSize > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(diskSize);
  return 0;
}

// The caller owns the returned cache, as no pointer is kept here. A key whose file already exists
// skips the space check and gets no new profile.
iP2PCache* P2PCacheManager::createP2PCache(int64_t fileSize, const char* key, int) {
  if (!IsValidKey(key)) return nullptr;
  std::string name = DataName(key);
  bool admitted = false;
  int64_t used = 0;
  if (!dfs::IsExistDataFile(mDataDir.c_str(), name.c_str())) {
    if (!hasEnoughSpaceForNewFile(fileSize, used)) return nullptr;
    P2PCacheProfile profile;
    profile.key = key;
    profile.fileSize = fileSize;
    addP2PCacheProfile(key, profile);
    admitted = true;
  }
  P2PCacheImpl* cache = new (std::nothrow) P2PCacheImpl();
  if (cache == nullptr || cache->Init(mDataDir.c_str(), key) != 0) {
    delete cache;
    // Counts as much as 100 failed reads or writes, which add 1 each in P2PCacheImpl.
    GlobalInfo::CacheErrorCounter += 100;
    // No disk copy: the file must not stay listed as cached.
    if (admitted) delP2PCacheProfile(key);
    return nullptr;
  }
  if (cache->isFileFinishDownloadOnCache()) {
    int64_t size = cache->getCacheFileSize();
    // A finished file knows its size, so its block geometry is set at once. When this equals the
    // size stored by Init, setFileSize does not queue a resize.
    if (size > 0) cache->setFileSize(size);
  }
  if (admitted && used > 0) GlobalInfo::updateDiskInfo(used, fileSize);
  return cache;
}

int P2PCacheManager::addP2PCacheProfile(const char* key, const P2PCacheProfile& profile) {
  if (key == nullptr) return 2;
  publiclib::AutoLock lock(mProfileListMutex);
  for (P2PCacheProfile& p : mvP2PCacheProfileList) {
    // Replacing in place avoids a second entry for the key and keeps its position, which is also
    // its turn for deletion.
    if (p.key == key) {
      p = profile;
      return 0;
    }
  }
  mvP2PCacheProfileList.push_back(profile);
  return 0;
}

// An unknown key also gives 0, so a caller need not check first. The loop must stop after erase,
// which invalidates the iterator.
int P2PCacheManager::delP2PCacheProfile(const char* key) {
  if (key == nullptr) return 2;
  publiclib::AutoLock lock(mProfileListMutex);
  for (auto it = mvP2PCacheProfileList.begin(); it != mvP2PCacheProfileList.end(); ++it) {
    if (it->key == key) {
      mvP2PCacheProfileList.erase(it);
      break;
    }
  }
  return 0;
}

// Pass a non-zero id: 0 stands for a profile without one and would match the first of those.
int P2PCacheManager::getP2PCacheProfile(uint64_t tptFileId, P2PCacheProfile& out) {
  publiclib::AutoLock lock(mProfileListMutex);
  for (const P2PCacheProfile& p : mvP2PCacheProfileList) {
    if (p.tptFileId == tptFileId) {
      out = p;
      return 0;
    }
  }
  return 1;
}

int P2PCacheManager::getP2PCacheProfile(const char* key, P2PCacheProfile& out) {
  if (key == nullptr) return 2;
  publiclib::AutoLock lock(mProfileListMutex);
  for (const P2PCacheProfile& p : mvP2PCacheProfileList) {
    if (p.key == key) {
      out = p;
      return 0;
    }
  }
  return 1;
}

int P2PCacheManager::GetTPTFileIDList(bool, int start, int count, std::vector<uint64_t>& ids) {
  publiclib::AutoLock lock(mProfileListMutex);
  const int64_t size = int64_t(mvP2PCacheProfileList.size());
  int64_t from = start < 0 ? 0 : start;
  // Added in 64 bits so that start + count cannot overflow. A negative start uses up part of the
  // count: -2 with 5 covers indexes 0 to 2.
  int64_t to = int64_t(start) + count;
  for (int64_t i = from; i < to && i < size; ++i) {
    uint64_t id = mvP2PCacheProfileList[size_t(i)].tptFileId;
    // Entries without an id are skipped but still use up count, so fewer may be added. ids is
    // appended to, not cleared.
    if (id != 0) ids.push_back(id);
  }
  return 0;
}

size_t P2PCacheManager::GetProfileCount() {
  publiclib::AutoLock lock(mProfileListMutex);
  return mvP2PCacheProfileList.size();
}

// Returns a copy, so the caller can walk it without the mutex while the list changes.
std::vector<P2PCacheProfile> P2PCacheManager::GetProfileList() {
  publiclib::AutoLock lock(mProfileListMutex);
  return mvP2PCacheProfileList;
}
