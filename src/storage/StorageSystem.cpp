/*
 * Holds the map from resource id to Resource and forwards file operations to the entry found
 * there, under one mutex that stays locked for the whole forwarded call. Scanning a directory or
 * opening a file fills the map, while existence checks go to disk and need no entry. Delete makes
 * sure that no data file is open, then removes the data, then the entry. WashCache walks a
 * directory, removes expired videos and then deletes the least recently used ones until the rest
 * fits the reserve. It calls Delete with the lock held, so the mutex must be recursive.
 */
#include "storage/StorageSystem.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "CachePaths.h"
#include "storage/FileInfo.h"
#include "storage/PropertyFile.h"
#include "storage/StorageOutput.h"

using publiclib::AutoLock;
using storage::Print;

namespace {

const char* const kResourceExtensions[] = {".msd", ".mp4", ".sd", ".hd", ".shd", ".fhd", ".hls"};
constexpr size_t kMaxScannedName = 4350;

// Letter case is ignored, so ".MP4" is accepted like ".mp4".
bool IsResourceExtension(const char* ext) {
  for (const char* known : kResourceExtensions)
    if (strcasecmp(ext, known) == 0) return true;
  return false;
}

// The length is limited because CloseFile reads the id back into a buffer of kMaxResourceId + 1
// bytes. The id must be a plain file name because it becomes part of paths on disk.
bool ValidId(const char* id) {
  return id != nullptr && strlen(id) <= DataFile::kMaxResourceId &&
         cachepaths::IsPlainFileName(id, strlen(id));
}

double MiB(int64_t bytes) { return double(bytes) / 1024 / 1024; }

}  // namespace

// Derives the resource id from a directory entry, and the extension stays part of it. The
// directory "abc.hls" gives "abc.hls"; the files "abc.mp4" and "abc.mp4.tmp" both give "abc.mp4".
// The file "abc.tmp" is refused, since "abc" has no extension left.
bool StorageSystem::__isMatchFilename(const char* name, size_t length, bool isDirectory,
                                      std::string& resourceId) {
  if (name == nullptr) return false;
  // strnlen stops at length, so the name need not be terminated within that range.
  std::string n(name, strnlen(name, std::min(length, kMaxScannedName)));
  size_t dot = n.rfind('.');
  // A dot at position 0 leaves no name in front of the extension.
  if (dot == std::string::npos || dot == 0) return false;
  resourceId.clear();
  if (isDirectory) {
    if (!IsResourceExtension(n.c_str() + dot)) return false;
    resourceId = n;
    return true;
  }
  if (n.compare(dot, std::string::npos, cachepaths::kTmpSuffix) == 0) {
    n.resize(dot);
    dot = n.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
  }
  if (!IsResourceExtension(n.c_str() + dot)) return false;
  resourceId = n;
  return true;
}

StorageSystem::StorageSystem() : m_resources(hash_map_create(nullptr)) {}

StorageSystem::~StorageSystem() {
  // The resources are destroyed here, which is why the map can then be freed without a function
  // for its values.
  DeinitFileDiskSys();
  hash_map_free(m_resources, nullptr);
}

// A root longer than kMaxSaveDir is cut. The result of the scan is not passed on, so a root that
// cannot be opened still gives 0 and an empty map can be filled later by OpenFile.
int StorageSystem::InitFileDiskSys(const char* root) {
  if (root == nullptr) return vfsError_EINVAL;
  {
    AutoLock lock(m_mutex);
    m_root.assign(root, strnlen(root, DataFile::kMaxSaveDir));
  }
  ScanResourceDir(m_root.c_str());
  return 0;
}

int StorageSystem::DeinitFileDiskSys() {
  AutoLock lock(m_mutex);
  if (m_resources == nullptr) return 0;
  for (hash_map_iterator_t it = hash_map_begin(m_resources); !hash_map_is_end(&it);
       hash_map_next(&it)) {
    Resource* r = static_cast<Resource*>(it.kv->value);
    // Comes before the delete because the destructor of Resource destroys remaining files without
    // closing them or recording their sizes.
    r->CloseAllDataFile();
    delete r;
  }
  hash_map_clear(m_resources, nullptr);
  return 0;
}

// The lock is held for the complete scan, in which new resources read their totals from disk, so
// other users wait until a large directory is done.
int StorageSystem::ScanResourceDir(const char* dir) {
  if (dir == nullptr) return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  DIR* d = opendir(dir);
  if (d == nullptr) return errno;
  while (struct dirent* entry = readdir(d)) {
    // Skips "." and ".." along with hidden entries.
    if (entry->d_name[0] == '.') continue;
    bool isDir = (entry->d_type & 4) != 0;
    std::string id;
    if (entry->d_name[0] == '\0' ||
        !__isMatchFilename(entry->d_name, strlen(entry->d_name), isDir, id)) {
      Print("StorageSystem::ScanResourceDir not match d_name:%s", entry->d_name);
      continue;
    }
    // A matching directory is registered in the clip format, also when its name ends in ".hls".
    eFileFormat format = isDir ? eFileFormat_ClipDir : eFileFormat_MP4;
    Resource* r = nullptr;
    // An id that is already loaded is left as it is, so scanning twice is harmless to open files,
    // and "a.mp4" next to "a.mp4.tmp" gives one resource.
    int ret = AddResource(format, id.c_str(), dir, r);
    Print("StorageSystem::ScanResourceDir LoadResource err:%d format:%d name:%s saveDir:%s", ret,
          int(format), id.c_str(), dir);
  }
  closedir(d);
  return 0;
}

// The caller holds m_mutex and must keep it while using the result, because removal deletes the
// object.
Resource* StorageSystem::findResource(const char* id, size_t length) {
  if (id == nullptr || m_resources == nullptr) return nullptr;
  hash_map_iterator_t it = hash_map_find(m_resources, id, length);
  return hash_map_is_end(&it) ? nullptr : static_cast<Resource*>(it.kv->value);
}

// The erased value is handed back through the pointer, so the resource is deleted only after the
// map has let go of it.
bool StorageSystem::removeResource(const char* id, size_t length) {
  void* value = nullptr;
  if (id == nullptr || m_resources == nullptr ||
      !hash_map_erase_key(m_resources, id, length, &value))
    return false;
  delete static_cast<Resource*>(value);
  return true;
}

int StorageSystem::AddResource(eFileFormat format, const char* resourceId, const char* saveDir,
                               Resource*& resource) {
  resource = nullptr;
  if (resourceId == nullptr || saveDir == nullptr) return vfsError_EINVAL;
  if (!ValidId(resourceId)) return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  // The id alone decides: a resource that is already loaded is returned with its own format and
  // save directory, even if the arguments differ.
  if (Resource* r = findResource(resourceId, strlen(resourceId))) {
    resource = r;
    return 0;
  }
  if (m_resources == nullptr) return vfsError_ENOMEM;
  Resource* r = new (std::nothrow) Resource(format, resourceId, saveDir);
  if (r == nullptr) return vfsError_ENOMEM;
  // Until the insertion succeeds nothing else owns the object, so a failure has to delete it here.
  if (!hash_map_insert(m_resources, resourceId, strlen(resourceId), r).inserted) {
    delete r;
    return vfsError_ENOMEM;
  }
  resource = r;
  return 0;
}

int StorageSystem::LoadResource(eFileFormat format, const char* resourceId, const char* saveDir,
                                Resource*& resource) {
  return AddResource(format, resourceId, saveDir, resource);
}

int StorageSystem::RemoveResource(const char* id) {
  if (id == nullptr) return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  return removeResource(id, strlen(id)) ? 0 : vfsError_ResourceNotLoad;
}

int StorageSystem::IsLoad(const char* id, bool& loaded) {
  loaded = false;
  if (id == nullptr) return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  loaded = findResource(id, strlen(id)) != nullptr;
  return 0;
}

// Looks at the disk and not at the map. For a single file the final name and the temporary one
// both count; for the directory formats the presence of the video directory is enough, whatever it
// contains.
int StorageSystem::IsExistOnDisk(eFileFormat format, const char* resourceId, const char* saveDir,
                                 bool& exists) {
  exists = false;
  if (resourceId == nullptr || saveDir == nullptr) return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  if (format == eFileFormat_MP4)
    return isExistDataFile(format, resourceId, saveDir, 0, resourceId, exists);
  if (format != eFileFormat_ClipDir && format != eFileFormat_HLSDir) return vfsError_EINVAL;
  std::string video = cachepaths::VideoDir(format, saveDir, resourceId);
  if (video.empty()) return vfsError_EINVAL;
  exists = access(video.c_str(), F_OK) == 0;
  return 0;
}

int StorageSystem::isExistDataFile(eFileFormat format, const char* resourceId, const char* saveDir,
                                   uint32_t clipNo, const char* filename, bool& exists) {
  exists = false;
  char path[DataFile::kPathSize];
  // The finished name is tried first, then the name used while downloading.
  for (const char* suffix : {"", cachepaths::kTmpSuffix}) {
    if (int ret = DataFile::GetClipFilePath(format, resourceId, saveDir, clipNo, filename, suffix,
                                            path, sizeof(path)))
      return ret;
    if (access(path, F_OK) == 0) {
      exists = true;
      return 0;
    }
  }
  // Neither name was found, so the result is the errno of the last check, normally ENOENT.
  // IsExistFile answers 0 in that case.
  return errno;
}

// Tells "not there" apart from "could not look": the first gives 0 with exists false, the second
// an error. For a terminated string in pathOut, pathOutSize must cover the path and its NUL.
int StorageSystem::IsExistFile(eFileFormat format, const char* resourceId, const char* saveDir,
                               uint32_t clipNo, const char* filename, bool& exists, char* pathOut,
                               uint32_t pathOutSize) {
  exists = false;
  char path[DataFile::kPathSize];
  for (const char* suffix : {"", cachepaths::kTmpSuffix}) {
    if (DataFile::GetClipFilePath(format, resourceId, saveDir, clipNo, filename, suffix, path,
                                  sizeof(path)) != 0)
      return vfsError_EINVAL;
    if (access(path, F_OK) == 0) {
      exists = true;
      if (pathOut != nullptr && pathOutSize > 0) {
        size_t n = std::min<size_t>(strlen(path) + 1, pathOutSize);
        memcpy(pathOut, path, n);
      }
      return 0;
    }
    // Only a missing file leads on to the temporary name; another error, such as a denied
    // directory, ends the search.
    if (errno != ENOENT) return errno;
  }
  return 0;
}

// Works on loaded resources only. The entry leaves the map after the data is gone, so a directory
// that could not be removed completely stays loaded and can be deleted again.
int StorageSystem::Delete(const char* resourceId) {
  if (resourceId == nullptr || !ValidId(resourceId)) return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  Resource* r = findResource(resourceId, strlen(resourceId));
  if (r == nullptr) {
    Print("StorageSystem::Delete res:<%s> not load!", resourceId);
    return vfsError_ResourceNotLoad;
  }
  // An object still in the file map may be in use by a caller, so the video is refused before
  // anything on disk is touched.
  if (r->OpenFileCount() != 0) return vfsError_FileInUse;
  if (r->GetFormat() == eFileFormat_MP4) {
    // No file is open at this point, so this takes the path that deletes by name. It returns 0
    // there whatever happened on disk, and the entry is removed regardless.
    r->DeleteDataFile(0, resourceId, true);
    removeResource(resourceId, strlen(resourceId));
    return 0;
  }
  char video[DataFile::kPathSize];
  if (int ret = DataFile::GetGuideFileDir(r->GetFormat(), resourceId, r->GetSaveDir().c_str(),
                                          video, sizeof(video)))
    return ret;
  // If the video directory were the save directory itself, the recursive removal below would take
  // the other videos with it.
  if (r->GetSaveDir() == video) return vfsError_EINVAL;
  if (int ret = FileInfo::DelNoEmptyDirByRecursive(video)) {
    Print("StorageSystem::Delete format:%d resourceID:%s saveDir:%s video_dir:%s err:%d",
          int(r->GetFormat()), resourceId, r->GetSaveDir().c_str(), video, ret);
    return ret;
  }
  removeResource(resourceId, strlen(resourceId));
  return 0;
}

int StorageSystem::DeleteFile(const char* resourceId, uint32_t clipNo, const char* filename) {
  if (resourceId == nullptr || filename == nullptr) return vfsError_EINVAL;
  Print("StorageSystem::DeleteFile resource:%s clipNo:%d filename:%s", resourceId, int(clipNo),
        filename);
  AutoLock lock(m_mutex);
  Resource* r = findResource(resourceId, strlen(resourceId));
  if (r == nullptr) {
    Print("StorageSystem::DeleteFile, Resource Not Load, resource:%s clipNo:%d filename:%s",
          resourceId, int(clipNo), filename);
    return vfsError_ResourceNotLoad;
  }
  // Without force, data that others still hold open is not deleted.
  return r->DeleteDataFile(clipNo, filename, false);
}

// The lock covers both steps, so the resource cannot be removed between finding it and opening the
// file. If the open fails, a newly added resource stays loaded.
int StorageSystem::OpenFile(eFileFormat format, const char* resourceId, const char* saveDir,
                            uint32_t clipNo, const char* filename, DataFile*& file) {
  if (resourceId == nullptr || saveDir == nullptr || filename == nullptr) return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  Resource* r = nullptr;
  if (int ret = AddResource(format, resourceId, saveDir, r)) return ret;
  // A single-file video has just one clip, so the caller's number is replaced by 0.
  return r->OpenDataFile(format == eFileFormat_MP4 ? 0 : clipNo, filename, file);
}

// The file names its own resource, so the caller needs no id. The resource stays loaded after its
// last file is closed, which keeps it available to Delete and WashCache.
int StorageSystem::CloseFile(DataFile*& file) {
  if (file == nullptr) return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  char id[DataFile::kMaxResourceId + 1] = {};
  if (!file->GetResourceID(id, sizeof(id))) {
    Print("StorageSystem::CloseFile file->GetResouceID(...) failed!");
    return vfsError_EINVAL;
  }
  Resource* r = findResource(id, strlen(id));
  return r != nullptr ? r->CloseDataFile(file) : int(vfsError_ResourceNotLoad);
}

// The lock is kept while the resource is working, since another thread could otherwise remove and
// delete it in the middle of the call. The forwarding methods below depend on the same rule.
int StorageSystem::GetFileSize(const char* resourceId, uint32_t clipNo, const char* filename,
                               int64_t& fileSize, int64_t& downloadedSize) {
  if (resourceId == nullptr || filename == nullptr) return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  Resource* r = findResource(resourceId, strlen(resourceId));
  return r != nullptr ? r->GetFileSize(clipNo, filename, fileSize, downloadedSize)
                      : int(vfsError_ResourceNotLoad);
}

int StorageSystem::IsFinishDownload(const char* resourceId, uint32_t clipNo, const char* filename,
                                    bool& finished) {
  finished = false;
  if (resourceId == nullptr || filename == nullptr) return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  Resource* r = findResource(resourceId, strlen(resourceId));
  return r != nullptr ? r->IsFinishDownload(clipNo, filename, finished)
                      : int(vfsError_ResourceNotLoad);
}

int StorageSystem::GetTPTSize(const char* resourceId, const char* tptName, int64_t& size) {
  if (resourceId == nullptr || tptName == nullptr) return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  Resource* r = findResource(resourceId, strlen(resourceId));
  return r != nullptr ? r->GetTPTSize(tptName, size) : int(vfsError_ResourceNotLoad);
}

// Resource takes no lock for TPT operations, so holding this one is what keeps a write apart from
// reads and deletions made through this class.
int StorageSystem::WriteTPT(const char* resourceId, const char* tptName, const void* data,
                            uint64_t length) {
  if (resourceId == nullptr || tptName == nullptr || data == nullptr || length == 0)
    return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  Resource* r = findResource(resourceId, strlen(resourceId));
  return r != nullptr ? r->WriteTPT(tptName, data, length) : int(vfsError_ResourceNotLoad);
}

int StorageSystem::ReadTPT(const char* resourceId, const char* tptName, void* buffer, uint64_t size,
                           uint64_t& read) {
  // Set before the checks, so the caller sees 0 bytes after a refused argument or an unknown
  // resource.
  read = 0;
  if (resourceId == nullptr || tptName == nullptr || buffer == nullptr || size == 0)
    return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  Resource* r = findResource(resourceId, strlen(resourceId));
  return r != nullptr ? r->ReadTPT(tptName, buffer, size, read) : int(vfsError_ResourceNotLoad);
}

int StorageSystem::DeleteTPT(const char* resourceId, const char* tptName) {
  if (resourceId == nullptr || tptName == nullptr) return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  Resource* r = findResource(resourceId, strlen(resourceId));
  return r != nullptr ? r->DeleteTPT(tptName) : int(vfsError_ResourceNotLoad);
}

// The ids are copies and remain valid after the lock is released, though a resource may be gone by
// the time its id is used. Keys are taken with their stored length and not as terminated strings.
int StorageSystem::GetAllResourceID(std::vector<std::string>& ids) {
  ids.clear();
  AutoLock lock(m_mutex);
  if (m_resources == nullptr) return 0;
  for (hash_map_iterator_t it = hash_map_begin(m_resources); !hash_map_is_end(&it);
       hash_map_next(&it))
    ids.emplace_back(static_cast<const char*>(hash_map_kv_key(it.kv)), it.kv->key_length);
  return 0;
}

// ---- cache washing ----

namespace {

// The least recently used video comes first. If all three times are equal the larger one goes
// first, so of 500 MB and 200 MB the 500 MB video is deleted and fewer deletions may be needed.
bool WashOrder(const __VideoFileInfo& a, const __VideoFileInfo& b) {
  if (a.atime != b.atime) return a.atime < b.atime;
  if (a.mtime != b.mtime) return a.mtime < b.mtime;
  if (a.ctime != b.ctime) return a.ctime < b.ctime;
  return a.size > b.size;
}

// Fills times and size of one entry; false when it cannot be examined.
bool ExamineEntry(__VideoFileInfo& info) {
  struct stat st;
  if (!info.is_dir) {
    if (stat(info.path, &st) != 0) return false;
    info.atime = st.st_atime;
    info.mtime = st.st_mtime;
    info.ctime = st.st_ctime;
    info.size = st.st_size;
    return true;
  }
  // For a directory, the last use and the size come from its property file, because the
  // directory's own times and size do not describe the clips inside.
  std::string ppath = std::string(info.path) + "/" + cachepaths::kPropertyFileName;
  // Both start at 0 because the reader returns 0 without touching them when it does not recognise
  // the content. Such a video then counts as empty and sorts as the oldest.
  int64_t size = 0, atime = 0;
  int ret = resource_read_property_file(ppath.c_str(), size, atime, nullptr);
  if (ret == 0 && stat(ppath.c_str(), &st) == 0) {
    info.size = size;
    info.atime = atime;
  } else {
    Print("__getFileInfo resource_read_property_file failed! ppath:%s err:%d", ppath.c_str(),
          ret != 0 ? ret : errno);
    // Without a readable property file the directory's own access time is used, and size 0 marks
    // the video for removal in WashCache.
    if (stat(info.path, &st) != 0) return false;
    info.atime = st.st_atime;
    info.size = 0;
  }
  // st describes the property file if that was readable, otherwise the directory.
  info.mtime = st.st_mtime;
  info.ctime = st.st_ctime;
  Print("__getFileInfo ppath:%s, atime:%lld filesize:%lld", ppath.c_str(), (long long)info.atime,
        (long long)info.size);
  return true;
}

}  // namespace

// Cleans by age and by size in one pass; a negative expireTime or reserveSize switches that part
// off, and both negative is refused. With a reserve of 600 and videos of 300, 200 and 500 from
// oldest to newest, the total of 1000 falls to 700 and then 500, and the newest stays.
int StorageSystem::WashCache(const char* dir, std::vector<std::string>* excludedIds,
                             const char* reserveId, int64_t* totalOut, int64_t reserveSize,
                             int64_t expireTime) {
  if (dir == nullptr || (reserveSize < 0 && expireTime < 0)) return vfsError_EINVAL;
  // Sorts the caller's own list, as the binary search below requires, so its order has changed on
  // return.
  if (excludedIds != nullptr) std::sort(excludedIds->begin(), excludedIds->end());
  AutoLock lock(m_mutex);
  DIR* d = opendir(dir);
  if (d == nullptr) return errno;
  std::vector<__VideoFileInfo> candidates;
  bool zeroSized = false;
  int64_t total = 0;
  __VideoFileInfo info;
  while (struct dirent* entry = readdir(d)) {
    if (entry->d_name[0] == '\0' || entry->d_name[0] == '.') continue;
    bool isDir = (entry->d_type & 4) != 0;
    std::string id;
    if (!__isMatchFilename(entry->d_name, strlen(entry->d_name), isDir, id)) continue;
    // An id that does not fit the record could name another video when cut.
    if (id.size() >= sizeof(info.name)) continue;
    // An excluded video is skipped before it is examined: it neither expires nor counts towards
    // the total.
    if (excludedIds != nullptr && std::binary_search(excludedIds->begin(), excludedIds->end(), id))
      continue;
    // The record is reused for each entry, so values of the previous video are cleared first.
    memset(&info, 0, sizeof(info));
    std::string path = std::string(dir) + "/" + entry->d_name;
    if (path.size() >= sizeof(info.path)) continue;
    memcpy(info.path, path.c_str(), path.size() + 1);
    memcpy(info.name, id.c_str(), id.size() + 1);
    info.is_dir = isDir;
    if (!ExamineEntry(info)) continue;
    // A video whose deletion fails stays and keeps counting.
    if (expireTime >= 0 && info.atime < expireTime && Delete(info.name) == 0) continue;
    // When cleaning by age only, nothing is added up: the candidate list stays empty and totalOut
    // receives 0.
    if (reserveSize < 0) continue;
    total += info.size;
    // Comes after the addition on purpose: the reserved video uses up part of the reserve but is
    // not deleted for size. It can still expire above.
    if (reserveId != nullptr && id == reserveId) continue;
    // An empty video starts the deletion loop even when the total already fits.
    if (info.size == 0) zeroSized = true;
    candidates.push_back(info);
  }
  closedir(d);
  Print(
      "StorageSystem::WashCache start reseverCacheSize:%.3lfMB dir:%s allCacheSize:%.3lfMB "
      "exResID_num:%zu reserveCacheResID:%s cache_num:%zu",
      MiB(reserveSize), dir, MiB(total), excludedIds != nullptr ? excludedIds->size() : 0,
      reserveId != nullptr ? reserveId : "<null>", candidates.size());
  if (total > reserveSize || reserveSize == 0 || zeroSized) {
    std::sort(candidates.begin(), candidates.end(), WashOrder);
    for (const __VideoFileInfo& c : candidates) {
      // Skips instead of stopping, because an empty video further down the order still has to go
      // after the total fits. With a reserve of 0 each candidate is tried.
      if (!(total > reserveSize || reserveSize == 0 || c.size == 0)) continue;
      int ret = Delete(c.name);
      Print("StorageSystem::WashCache delete name:%s is_dir:%d size:%.3lfMB err:%d path:%s", c.name,
            int(c.is_dir), MiB(c.size), ret, c.path);
      // A failed deletion frees nothing, so the total stays and the loop goes on to the next video
      // to make up for it.
      if (ret == 0) total -= c.size;
    }
  }
  if (totalOut != nullptr) *totalOut = total;
  return 0;
}
