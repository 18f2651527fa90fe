// The front of the indexed media cache: hands out cache handles by id (one
// cache object shared by every handle of an id) and answers profile queries
// over the whole index. Instances are made and registered per database path
// by mcsInit and deleted by mcsDeInit, both on one thread (the registry has
// no lock). Results are MCSError codes; profile maps are keyed by cache id.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

#include "media_cache_system/CacheProfile.h"
#include "media_cache_system/iCache.h"

namespace NXMediaCacheSystem {

struct MCSConfig {
  std::string dbPath;             // the index database file
  bool useAsynWriteFile = false;  // run a write thread the caches may use
};

class iMediaCacheSystem {
 public:
  virtual void GetMCSConfig(MCSConfig& out) = 0;
  virtual bool IsExist(const char* cacheId) = 0;
  // A handle to the id's cache in `cache`; unchanged on failure.
  virtual int Open(iCache*& cache, const CacheConfig& config) = 0;
  // Gives back a handle from Open; the pointer becomes null.
  virtual int Close(iCache*& cache) = 0;
  virtual int Delete(const char* cacheId, bool deleteFile) = 0;
  virtual int Move(const char* cacheId, const char* newPath) = 0;
  virtual int GetAllCacheProfile(std::map<std::string, CacheProfile>& out) = 0;
  virtual int GetCacheProfileByTag(std::map<std::string, CacheProfile>& out, int tag) = 0;
  virtual int GetCacheProfile(CacheProfile& out, const char* cacheId) = 0;
  // Rows by createTime, skipping offset and taking count (offset -1: all).
  virtual int GetCacheProfiles_OrderByCreateTime(bool ascending, int offset, int count,
                                                 std::map<std::string, CacheProfile>& out) = 0;
  virtual int GetAllCacheFilesize(int64_t& total) = 0;
  virtual int SetCacheTag(int tag, const char* cacheId) = 0;
  virtual ~iMediaCacheSystem() {}
};

// The instance for config->dbPath, made and initialised on first use (the
// rest of config is not compared for a registered path).
int mcsInit(const MCSConfig* config, iMediaCacheSystem** out);
// Deletes a registered instance and clears the pointer: 25 for null, 26 when
// its path is not registered, 27 when another instance holds it.
int mcsDeInit(iMediaCacheSystem** mcs);

}  // namespace NXMediaCacheSystem
