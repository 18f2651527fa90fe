// The P2P disk cache: one flat-layout data file per cached video under the
// data directory, the list of cached files (its order is the eviction
// order), the space rule that admits a new file and evicts old ones, and the
// per-file disk copies (P2PCacheImpl).
//
// Static members. Init runs once at start-up before the virtual-file manager
// starts; the other calls come from the download, UDP, upload and timer
// threads. The profile list is guarded by its own mutex, which is never held
// while the virtual-file manager, the file system or the resource reporter is
// called. A cache key becomes a file name: a key that is empty, holds '/' or
// NUL, starts with '.', or is too long for "<key>.mp4" in a 127-character
// name is refused.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "publiclib/Mutex.h"

class iP2PCache;

struct P2PCacheProfile {
  std::string key;         // data file name without ".mp4"
  int64_t fileSize = 0;    // full size of the file
  uint64_t tptFileId = 0;  // 0 until known
};

class P2PCacheManager {
 public:
  // Init's answer when the data directory cannot be created.
  static constexpr int kDirCreateFailed = 4102;
  // Longest key whose "<key>.mp4" fits a data file's 127-character name.
  static constexpr size_t kMaxKeyLen = 123;

  // Reports local resources (TPT file ids as decimal text) to the peer
  // server: installed by the peer-server client; without one nothing is
  // sent. Called on the caller's thread, possibly under the virtual-file
  // manager's and a virtual file's lock, so it must only queue the report.
  typedef void (*ResourceReporter)(const std::vector<std::string>& ids, bool full, bool deleted);
  static void setResourceReporter(ResourceReporter reporter);
  static void ReportLocalResource(const std::vector<std::string>& ids, bool full, bool deleted);

  // Releases the unreferenced virtual file of a key before its data file is
  // deleted; true when no virtual file holds the key afterwards. Installed
  // by the virtual-file manager when it is created (none yet: none held).
  // Called without the profile list's mutex.
  typedef bool (*VirtualFileReleaser)(const std::string& key);
  static void setVirtualFileReleaser(VirtualFileReleaser releaser);

  // 2 for a null or empty directory; creates it (mode 0755) when missing,
  // 4102 when that fails; passes the on-disk size of the data files already
  // there to GlobalInfo::updateDiskInfo and loads the profile list; 0.
  static int Init(const char* dataDir);
  // Stops the disk cache's writer after it wrote every queued block and
  // saved every progress. 0.
  static int DeInit();

  // The disk copy of a file, or null (hostile key, no room, or the copy
  // cannot be created). A file not yet on disk must pass the space rule and
  // is recorded in the profile list. The caller owns the result until a
  // virtual file takes it over. The third argument is ignored.
  static iP2PCache* createP2PCache(int64_t fileSize, const char* key, int unused);
  // The space rule: true when a file of fileSize bytes fits under
  // GlobalInfo::getDiskCacheLimit() MiB, after evicting files in list order
  // (referenced files stay). usedBytes receives the bytes then in use.
  static bool hasEnoughSpaceForNewFile(int64_t fileSize, int64_t& usedBytes);
  // Deletes one file (releasing its unreferenced virtual file first). 0 with
  // freedBytes = its bytes on disk; 1 otherwise (hostile key, still
  // referenced, or no such file).
  static int deleteP2PCache(const std::string& key, int64_t& freedBytes);

  // Profile list. 2 for a null key. add replaces the first profile with the
  // key or appends; del removes the first one (0 either way).
  static int addP2PCacheProfile(const char* key, const P2PCacheProfile& profile);
  static int delP2PCacheProfile(const char* key);
  // 0 with the first matching profile copied, 1 when there is none.
  static int getP2PCacheProfile(uint64_t tptFileId, P2PCacheProfile& out);
  static int getP2PCacheProfile(const char* key, P2PCacheProfile& out);
  // Loads the list from the data directory (replacing it). 0.
  static int getP2PCacheProfileList();
  // Appends the non-zero TPT ids of the profiles at positions start ..
  // start + count - 1 that exist. 0.
  static int GetTPTFileIDList(bool unused, int start, int count, std::vector<uint64_t>& ids);
  // Number of profiles in the list (the report's paging).
  static size_t GetProfileCount();
  // A copy of the list (tests and statistics).
  static std::vector<P2PCacheProfile> GetProfileList();

  // True for a key that may name a data file.
  static bool IsValidKey(const char* key);
  static const std::string& GetDataDir();

 private:
  static std::string mDataDir;
  static publiclib::Mutex mProfileListMutex;
  static std::vector<P2PCacheProfile> mvP2PCacheProfileList GUARDED_BY(mProfileListMutex);
};
