// One video of the resource storage layer: the data files that share a
// resource id, a layout and a save directory, kept open by file name with
// reference counts, and for layouts 2 and 3 the video directory's
// ".property" file (total size, last use, size per clip).
//
// Threads: any. Operations marked "locked" hold the resource's recursive
// mutex; lock order storage system, resource, data file. The TPT operations
// take no lock. Results are the storage codes of storage/DataFile.h.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "publiclib/Mutex.h"
#include "publiclib/containers/hash_map.h"
#include "storage/DataFile.h"

class Resource {
 public:
  // Clip numbers above this are refused with 22 (they size the clip table).
  static constexpr uint32_t kMaxClipNo = 1u << 20;

  // saveDir is kept in its canonical absolute form when it resolves. Reads
  // the initial total size and last use (format 1: of the data file named by
  // the id; other formats: from the property file).
  Resource(eFileFormat format, const char* resourceId, const char* saveDir);
  // Frees the map; data files still in it are destroyed without a close
  // (the storage system closes them first).
  ~Resource();
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;

  // Locked. The open object for the name (60003 when it is in the map but not
  // open), or a new one; adds one reference. 12 when it cannot be allocated.
  int OpenDataFile(uint32_t clipNo, const char* filename, DataFile*& file);
  // Locked. Gives up one reference; at 0 closes and destroys the object and
  // sets file to null. 22 for a file that is not this resource's.
  int CloseDataFile(DataFile*& file);
  // Locked. Gives up the caller's reference, also when the answer is 60007
  // (other users remain and force is not set): the caller must not use or
  // close the object afterwards unless it holds another reference. At 0 or
  // with force, deletes the data (data file or ".tmp"/".cfg", and the TPT
  // file); at 0 the object is destroyed (also when the deletion failed).
  int DeleteDataFile(DataFile* file, bool force);
  // Locked. Through the open object when there is one (its result is not
  // passed on), else on disk; 0.
  int DeleteDataFile(uint32_t clipNo, const char* filename, bool force);
  // Locked. Records every open file's size, then closes and destroys them.
  int CloseAllDataFile();
  // Locked. Records a clip's size and the current time in the property file
  // (formats 2 and 3; 0 without effect for format 1); on a write error the
  // old values stay and the error is returned.
  int UpdateProperty(uint32_t clipNo, int64_t size);
  DataFile* FindDataFile(const char* filename);  // locked
  DataFile* findDataFile(const char* filename) REQUIRES(m_mutex);
  int GetFileSize(uint32_t clipNo, const char* filename, int64_t& fileSize,
                  int64_t& downloadedSize);
  // finished = the clip's downloaded size equals its (positive) file size.
  int IsFinishDownload(uint32_t clipNo, const char* filename, bool& finished);
  int GetTPTSize(const char* tptName, int64_t& size);
  int WriteTPT(const char* tptName, const void* data, uint64_t length);
  int ReadTPT(const char* tptName, void* buffer, uint64_t size, uint64_t& read);
  int DeleteTPT(const char* tptName);
  void LoadDataFile(const char* filename);

  eFileFormat GetFormat() const { return m_format; }
  const std::string& GetResourceID() const { return m_resourceId; }
  const std::string& GetSaveDir() const { return m_saveDir; }
  int64_t GetAllDataSize();
  int64_t GetAccessTime();
  std::vector<int64_t> GetClipSizes();
  // Number of data files in the map (open or sized later).
  size_t OpenFileCount();

 private:
  bool owns(DataFile* file) REQUIRES(m_mutex);
  void eraseAndDestroy(DataFile* file) REQUIRES(m_mutex);
  void recordDiskSize(DataFile* file) REQUIRES(m_mutex);

  // Fixed at construction.
  eFileFormat m_format;
  std::string m_resourceId;
  std::string m_saveDir;
  std::vector<int64_t> m_clipSizes GUARDED_BY(m_mutex);
  int64_t m_allDataSize GUARDED_BY(m_mutex) = 0;
  int64_t m_accessTime GUARDED_BY(m_mutex) = 0;
  std::string m_propertyPath;
  hash_map_t* m_files GUARDED_BY(m_mutex);  // file name -> DataFile*, in insertion order
  publiclib::Mutex m_mutex;
};
