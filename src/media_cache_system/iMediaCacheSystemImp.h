// The media cache system instance: the index, an optional write thread and
// the caches with handles out.
//
// Any thread; one recursive mutex serialises every operation. Lock order:
// this mutex, then a cache's locks, then the index's. Every handle holds a
// reference to its own cache: Close acts on that cache (found by the handle
// itself, not by its id), so a cache replaced under its id lives until its
// handles close and never changes the new cache's count. When a cache's last
// handle closes, all its full blocks are written before it is let go.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "media_cache_system/CCacheDB.h"
#include "media_cache_system/CNormalCache.h"
#include "media_cache_system/CWriteFileThread.h"
#include "media_cache_system/iMediaCacheSystem.h"
#include "publiclib/Mutex.h"
#include "publiclib/pi/utility/cSmartPtr.h"

namespace NXMediaCacheSystem {

class iMediaCacheSystemImp : public iMediaCacheSystem {
 public:
  iMediaCacheSystemImp();
  ~iMediaCacheSystemImp() override;

  // Opens the index (a failure deletes the database file and returns the
  // index's code) and starts the write thread when asked (10 on failure).
  int Init(const MCSConfig& config);

  void GetMCSConfig(MCSConfig& out) override;
  bool IsExist(const char* cacheId) override;
  int Open(iCache*& cache, const CacheConfig& config) override;
  int Close(iCache*& cache) override;
  int Delete(const char* cacheId, bool deleteFile) override;
  int Move(const char* cacheId, const char* newPath) override;
  int GetAllCacheProfile(std::map<std::string, CacheProfile>& out) override;
  int GetCacheProfileByTag(std::map<std::string, CacheProfile>& out, int tag) override;
  int GetCacheProfile(CacheProfile& out, const char* cacheId) override;
  int GetCacheProfiles_OrderByCreateTime(bool ascending, int offset, int count,
                                         std::map<std::string, CacheProfile>& out) override;
  int GetAllCacheFilesize(int64_t& total) override;
  int SetCacheTag(int tag, const char* cacheId) override;

 private:
  typedef publiclib::cSmartPtr<CNormalCache> CacheRef;

  // Gives out one more handle to cache.
  iCache* HandOut(CNormalCache* cache);
  // Empties out, runs find and fills out from its rows; op and query name
  // the log lines. A query without rows gives 0 unless emptyIsError.
  int ProfileList(const char* op, const char* query, bool emptyIsError,
                  const std::function<int(std::vector<CCacheItem>&)>& find,
                  std::map<std::string, CacheProfile>& out);
  // Profiles of rows, live ones for open caches.
  void RowsToProfiles(std::vector<CCacheItem>& rows, std::map<std::string, CacheProfile>& out);

  publiclib::Mutex mMutex;
  publiclib::cSmartPtr<CCacheDB> mDb;
  publiclib::cSmartPtr<CWriteFileThread> mThread;
  // The cache currently known under each id.
  std::map<std::string, CacheRef> openCaches;
  // Every cache with handles out, keyed by its handle (its iCache face);
  // the entry is the handles' reference.
  std::map<iCache*, CacheRef> mHandles;
  MCSConfig mConfig;
};

}  // namespace NXMediaCacheSystem
