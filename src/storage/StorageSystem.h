// The resource storage layer of one storage root: a registry of videos
// (Resource) by resource id in registration order, through which data files
// are opened, closed, measured and deleted, and whose content can be washed
// down to a size.
//
// Threads: any. Operations marked "locked" hold the storage system's
// recursive mutex for their whole run; lock order VFS, storage system,
// resource, data file. Results are the storage codes of storage/DataFile.h;
// a missing string argument gives 22 first. A resource id that is not a plain
// file name (empty, '/', NUL, leading '.') is refused with 22 by AddResource,
// OpenFile and Delete.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "publiclib/Mutex.h"
#include "publiclib/containers/hash_map.h"
#include "storage/DataFile.h"
#include "storage/Resource.h"

// One video seen by cache washing.
struct __VideoFileInfo {
  bool is_dir;
  int64_t atime;
  int64_t mtime;
  int64_t ctime;
  int64_t size;
  char name[64];
  char path[4351];
};

class StorageSystem {
 public:
  StorageSystem();
  ~StorageSystem();  // DeinitFileDiskSys first
  StorageSystem(const StorageSystem&) = delete;
  StorageSystem& operator=(const StorageSystem&) = delete;

  // Resource name filter of a storage root entry: a directory whose extension
  // is one of ".msd" ".mp4" ".sd" ".hd" ".shd" ".fhd" ".hls" (any case), its
  // id the whole name; a file with such an extension, optionally followed by
  // ".tmp", its id the name without ".tmp".
  static bool __isMatchFilename(const char* name, size_t length, bool isDirectory,
                                std::string& resourceId);

  // Stores the root and scans it; 0.
  int InitFileDiskSys(const char* root);
  // Locked: closes every resource's data files and destroys the resources.
  int DeinitFileDiskSys();
  // Locked: registers every matching entry of dir (format 2 for directories,
  // 1 for files). errno when dir cannot be opened.
  int ScanResourceDir(const char* dir);
  // Locked: the registered resource for the id (whatever format and
  // directory are given), or a new one. 12 when it cannot be allocated.
  int AddResource(eFileFormat format, const char* resourceId, const char* saveDir,
                  Resource*& resource);
  int LoadResource(eFileFormat format, const char* resourceId, const char* saveDir,
                   Resource*& resource);
  Resource* findResource(const char* id, size_t length) REQUIRES(m_mutex);
  bool removeResource(const char* id, size_t length) REQUIRES(m_mutex);
  int RemoveResource(const char* id);                     // 60002 when not registered
  int IsLoad(const char* id, bool& loaded);
  int IsExistOnDisk(eFileFormat format, const char* resourceId, const char* saveDir, bool& exists);
  int isExistDataFile(eFileFormat format, const char* resourceId, const char* saveDir,
                      uint32_t clipNo, const char* filename, bool& exists);
  int IsExistFile(eFileFormat format, const char* resourceId, const char* saveDir, uint32_t clipNo,
                  const char* filename, bool& exists, char* pathOut, uint32_t pathOutSize);
  // Locked: deletes a registered video (format 1: its data file and side
  // files; formats 2 and 3: its whole directory) and unregisters it. 60002
  // when not registered, 60007 (nothing deleted) while any of its data files
  // is open.
  int Delete(const char* resourceId);
  int DeleteFile(const char* resourceId, uint32_t clipNo, const char* filename);
  // Locked: AddResource, then the resource's OpenDataFile (clip number 0 for
  // format 1).
  int OpenFile(eFileFormat format, const char* resourceId, const char* saveDir, uint32_t clipNo,
               const char* filename, DataFile*& file);
  int CloseFile(DataFile*& file);
  int GetFileSize(const char* resourceId, uint32_t clipNo, const char* filename, int64_t& fileSize,
                  int64_t& downloadedSize);
  int IsFinishDownload(const char* resourceId, uint32_t clipNo, const char* filename,
                       bool& finished);
  int GetTPTSize(const char* resourceId, const char* tptName, int64_t& size);
  int WriteTPT(const char* resourceId, const char* tptName, const void* data, uint64_t length);
  int ReadTPT(const char* resourceId, const char* tptName, void* buffer, uint64_t size,
              uint64_t& read);
  int DeleteTPT(const char* resourceId, const char* tptName);
  int GetAllResourceID(std::vector<std::string>& ids);

  // Locked for the whole run. Deletes every registered video of dir last
  // used before expireTime (>= 0), then, oldest first, further videos until
  // their total fits reserveSize (>= 0; 0 deletes every candidate), sparing
  // excludedIds (sorted in place) and reserveId. A video whose deletion fails
  // keeps counting in the total. totalOut receives the total left. 22 when
  // dir is missing or both limits are negative, errno when dir cannot be
  // opened, else 0.
  int WashCache(const char* dir, std::vector<std::string>* excludedIds, const char* reserveId,
                int64_t* totalOut, int64_t reserveSize, int64_t expireTime);

  const std::string& GetRoot() const { return m_root; }

 private:
  publiclib::Mutex m_mutex;
  // resource id -> Resource*, registration order
  hash_map_t* m_resources GUARDED_BY(m_mutex);
  std::string m_root;  // fixed at construction
};
