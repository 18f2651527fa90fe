/*
 * Keeps a map from file name to open data file and, beside it, the clip sizes that go into the
 * property file. Opening finds or creates the object, adds a reference and records its size on
 * disk; closing gives the reference back, records the size again and frees the object at the last
 * one. Size changes pass through UpdateProperty, which writes the property file before it accepts
 * the new total. Size questions about a name with no open object are answered from disk. Locked
 * methods call each other, so the mutex has to stay recursive.
 */
#include "storage/Resource.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "CachePaths.h"
#include "storage/PropertyFile.h"
#include "storage/StorageOutput.h"
#include "storage/cinfo_file.h"

using publiclib::AutoLock;
using storage::Print;

namespace {
// A directory that does not resolve, for example because it does not exist yet, keeps the spelling
// it was given; null becomes an empty string.
std::string Canonical(const char* dir) {
  char resolved[PATH_MAX];
  if (dir != nullptr && realpath(dir, resolved) != nullptr) return resolved;
  return dir != nullptr ? dir : "";
}
}  // namespace

Resource::Resource(eFileFormat format, const char* resourceId, const char* saveDir)
    : m_format(format),
      m_resourceId(resourceId != nullptr ? resourceId : ""),
      m_saveDir(Canonical(saveDir)),
      m_files(hash_map_create(nullptr)) {
  // Both strings are cut before any path is built from them, so the stored id also fits the
  // buffers of kMaxResourceId + 1 bytes that callers use.
  if (m_resourceId.size() > DataFile::kMaxResourceId) m_resourceId.resize(DataFile::kMaxResourceId);
  if (m_saveDir.size() > DataFile::kMaxSaveDir) m_saveDir.resize(DataFile::kMaxSaveDir);
  m_propertyPath = cachepaths::PropertyFile(m_saveDir, m_resourceId);
  if (m_format == eFileFormat_MP4) {
    char path[DataFile::kPathSize];
    struct stat st;
    // The id serves as the file name too. When the finished file is missing, total size and last
    // use stay 0.
    if (DataFile::GetFirstClipFilePath(m_format, m_resourceId.c_str(), m_saveDir.c_str(), 0,
                                       m_resourceId.c_str(), path, sizeof(path)) == 0 &&
        stat(path, &st) == 0) {
      m_allDataSize = st.st_size;
      m_accessTime = st.st_atime;
    }
  } else if (!m_propertyPath.empty()) {
    resource_read_property_file(m_propertyPath.c_str(), m_allDataSize, m_accessTime, &m_clipSizes);
  }
}

Resource::~Resource() {
  if (m_files != nullptr)
    hash_map_free(m_files, [](void* value) { delete static_cast<DataFile*>(value); });
}

DataFile* Resource::findDataFile(const char* filename) {
  if (filename == nullptr || m_files == nullptr) return nullptr;
  hash_map_iterator_t it = hash_map_find(m_files, filename, strlen(filename));
  return hash_map_is_end(&it) ? nullptr : static_cast<DataFile*>(it.kv->value);
}

DataFile* Resource::FindDataFile(const char* filename) {
  AutoLock lock(m_mutex);
  return findDataFile(filename);
}

// Looks up the name that the object reports and compares pointers, so a file of the same name from
// another resource is refused. The object is read first, so the pointer must still refer to a live
// one.
bool Resource::owns(DataFile* file) {
  char name[DataFile::kMaxFileName + 1] = {};
  return file->GetFilename(name, sizeof(name)) && findDataFile(name) == file;
}

// The name is copied out first because it is the map key. The entry goes before the object, so the
// map does not keep a pointer to freed memory.
void Resource::eraseAndDestroy(DataFile* file) {
  char name[DataFile::kMaxFileName + 1] = {};
  file->GetFilename(name, sizeof(name));
  hash_map_erase_key(m_files, name, strlen(name), nullptr);
  delete file;
}

// Failures are ignored here: opening or closing a file succeeds even when its size cannot be
// recorded.
void Resource::recordDiskSize(DataFile* file) {
  int64_t size = 0;
  if (m_format != eFileFormat_MP4 && file->GetDiskFileSize(size) == 0)
    UpdateProperty(file->GetClipNo(), size);
}

// clipNo is used only for a new object; one found in the map keeps the number it was opened with.
int Resource::OpenDataFile(uint32_t clipNo, const char* filename, DataFile*& file) {
  if (filename == nullptr) return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  DataFile* f = findDataFile(filename);
  if (f != nullptr) {
    if (!f->IsOpen()) return vfsError_FileNotOpen;
  } else {
    if (m_files == nullptr) return vfsError_ENOMEM;
    f = new (std::nothrow) DataFile();
    if (f == nullptr) return vfsError_ENOMEM;
    int ret = f->Init(m_format, m_resourceId.c_str(), m_saveDir.c_str(), clipNo, filename);
    // The object enters the map only after Init has succeeded, so later lookups do not find a
    // half-built one.
    if (ret != 0) {
      delete f;
      return ret;
    }
    if (!hash_map_insert(m_files, filename, strlen(filename), f).inserted) {
      delete f;
      return vfsError_ENOMEM;
    }
  }
  // The reference is added after the last step that can fail, so the error paths have no count to
  // undo.
  f->IncRefCount();
  recordDiskSize(f);
  file = f;
  return 0;
}

int Resource::CloseDataFile(DataFile*& file) {
  if (file == nullptr) return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  if (!owns(file)) return vfsError_EINVAL;
  file->DecRefCount();
  // The size is read through the object and therefore has to be recorded before the object is
  // closed and destroyed.
  recordDiskSize(file);
  if (file->GetRefCount() == 0) {
    file->Close();
    eraseAndDestroy(file);
    file = nullptr;
  }
  return 0;
}

int Resource::DeleteDataFile(DataFile* file, bool force) {
  if (file == nullptr) return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  if (!owns(file)) return vfsError_EINVAL;
  file->DecRefCount();
  // The count is read after the caller's reference is gone, so anything above 0 means other
  // holders. With two references and no force the count is 1 and the data stays.
  int count = file->GetRefCount();
  if (count != 0 && !force) {
    Print("Resource::DeleteDataFile failed! vfsError_FileInUse file->refCount %d:", count);
    return vfsError_FileInUse;
  }
  int ret = file->Delete();
  file->DeleteTPT();
  // The clip keeps its slot with size 0, which takes its bytes out of the total without moving the
  // other entries.
  if (ret == 0 && m_format != eFileFormat_MP4) UpdateProperty(file->GetClipNo(), 0);
  // Nobody refers to the object any more, whether the deletion worked or not.
  if (count == 0) eraseAndDestroy(file);
  return ret;
}

int Resource::DeleteDataFile(uint32_t clipNo, const char* filename, bool force) {
  if (filename == nullptr) return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  DataFile* f = findDataFile(filename);
  if (f != nullptr) {
    if (f->GetClipNo() != clipNo)
      Print(
          "Resource::DeleteDataFile file clipNo is not match, filename:%s clipNo:%d "
          "file->clipNo:%d",
          filename, int(clipNo), int(f->GetClipNo()));
    DeleteDataFile(f, force);
    return 0;
  }
  // With no open object the paths are derived from the names alone, and no reference count is
  // involved.
  int ret =
      DataFile::DeleteClipFile(m_format, m_resourceId.c_str(), m_saveDir.c_str(), clipNo, filename);
  std::string tpt = std::string(filename) + cachepaths::kTptSuffix;
  DataFile::DeleteTPTFile(m_format, m_resourceId.c_str(), m_saveDir.c_str(), tpt.c_str());
  // The clip's size is cleared only if its file was deleted, so a failed deletion keeps counting.
  if (ret == 0 && m_format != eFileFormat_MP4) UpdateProperty(clipNo, 0);
  return 0;
}

int Resource::CloseAllDataFile() {
  AutoLock lock(m_mutex);
  if (m_files == nullptr) return 0;
  for (hash_map_iterator_t it = hash_map_begin(m_files); !hash_map_is_end(&it);
       hash_map_next(&it)) {
    DataFile* f = static_cast<DataFile*>(it.kv->value);
    if (f == nullptr) continue;
    int64_t size = 0;
    // No format check is needed here, since UpdateProperty returns at once for format 1.
    if (f->GetDiskFileSize(size) == 0) UpdateProperty(f->GetClipNo(), size);
    f->Close();
    delete f;
    // Entries stay in place during the walk and are dropped together afterwards; the null marks an
    // object that is already gone.
    it.kv->value = nullptr;
  }
  hash_map_clear(m_files, nullptr);
  return 0;
}

// The total is adjusted by the difference: with a total of 100 and a clip going from 30 to 50, it
// becomes 100 - 30 + 50 = 120. The table is changed before the write because the writer takes its
// sizes from it; total and time follow only after success.
int Resource::UpdateProperty(uint32_t clipNo, int64_t size) {
  if (m_format == eFileFormat_MP4) return 0;
  if (clipNo > kMaxClipNo || m_propertyPath.empty()) return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  try {
    // Clips may arrive in any order: number 5 in a table of 2 grows it to 6, with zeros for the
    // clips not yet seen.
    if (m_clipSizes.size() < size_t(clipNo) + 1) m_clipSizes.resize(size_t(clipNo) + 1, 0);
  } catch (const std::bad_alloc&) {
    return vfsError_ENOMEM;
  }
  int64_t old = m_clipSizes[clipNo];
  m_clipSizes[clipNo] = size;
  time_t now = time(nullptr);
  if (now == time_t(-1)) return 0;
  int64_t newTotal = m_allDataSize - old + size;
  int ret = __write_property_file(m_propertyPath.c_str(), newTotal, int64_t(now), m_clipSizes);
  if (ret != 0) {
    // Puts the old size back so that the table still adds up to the unchanged total.
    m_clipSizes[clipNo] = old;
    Print("Resource::UpdateProperty failed! err:%d allDataSize:%lld accessTime:%lld", ret,
          (long long)newTotal, (long long)now);
    return ret;
  }
  m_allDataSize = newTotal;
  m_accessTime = int64_t(now);
  return 0;
}

// Asks three sources in turn: the open object, the finished file, then the progress file. The open
// object comes first because it speaks for a download still under way.
int Resource::GetFileSize(uint32_t clipNo, const char* filename, int64_t& fileSize,
                          int64_t& downloadedSize) {
  if (filename == nullptr) return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  if (DataFile* f = findDataFile(filename)) return f->GetFileSize(fileSize, downloadedSize);
  char path[DataFile::kPathSize];
  const char* id = m_resourceId.c_str();
  const char* dir = m_saveDir.c_str();
  if (int ret =
          DataFile::GetClipFilePath(m_format, id, dir, clipNo, filename, "", path, sizeof(path)))
    return ret;
  struct stat st;
  if (access(path, F_OK) == 0) {
    if (stat(path, &st) != 0) return errno;
    // A file under its final name counts as complete, so both sizes are equal.
    fileSize = downloadedSize = st.st_size;
    return 0;
  }
  std::string cfgPath;
  int ret = DataFile::GetProgressSizes(m_format, id, dir, clipNo, filename, fileSize,
                                       downloadedSize, &cfgPath);
  if (ret == vfsError_OpenCfgFile)
    Print("Resource::GetFileSize cinfo_file_open failed! path:%s errno:%d, %s", cfgPath.c_str(),
          errno, strerror(errno));
  return ret;
}

int Resource::IsFinishDownload(uint32_t clipNo, const char* filename, bool& finished) {
  finished = false;
  int64_t fileSize = 0, downloaded = 0;
  // Since finished was cleared beforehand, an error here leaves it false.
  int ret = GetFileSize(clipNo, filename, fileSize, downloaded);
  if (ret == 0) finished = fileSize > 0 && downloaded == fileSize;
  return ret;
}

int Resource::GetTPTSize(const char* tptName, int64_t& size) {
  return DataFile::GetTPTFileSize(m_format, m_resourceId.c_str(), m_saveDir.c_str(), tptName, size);
}

int Resource::WriteTPT(const char* tptName, const void* data, uint64_t length) {
  return DataFile::WriteTPTFile(m_format, m_resourceId.c_str(), m_saveDir.c_str(), tptName, data,
                                length);
}

int Resource::ReadTPT(const char* tptName, void* buffer, uint64_t size, uint64_t& read) {
  return DataFile::ReadTPTFile(m_format, m_resourceId.c_str(), m_saveDir.c_str(), tptName, buffer,
                               size, read);
}

int Resource::DeleteTPT(const char* tptName) {
  if (tptName == nullptr) return vfsError_EINVAL;
  return DataFile::DeleteTPTFile(m_format, m_resourceId.c_str(), m_saveDir.c_str(), tptName);
}

void Resource::LoadDataFile(const char*) {}

int64_t Resource::GetAllDataSize() {
  AutoLock lock(m_mutex);
  return m_allDataSize;
}

int64_t Resource::GetAccessTime() {
  AutoLock lock(m_mutex);
  return m_accessTime;
}

// Returns a copy made under the lock, so the caller can read it while other threads record sizes.
std::vector<int64_t> Resource::GetClipSizes() {
  AutoLock lock(m_mutex);
  return m_clipSizes;
}

// StorageSystem::Delete refuses while this is not 0, so a data file has to leave the map with its
// last reference.
size_t Resource::OpenFileCount() {
  AutoLock lock(m_mutex);
  return m_files != nullptr ? size_t(hash_map_size(m_files)) : 0;
}
