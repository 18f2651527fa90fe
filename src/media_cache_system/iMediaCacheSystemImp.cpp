/*
 * Shares one cache object among all handles of an id and answers queries from open caches first,
 * then from the index database. openCaches maps an id to its current cache; mHandles maps the
 * pointer given to callers to its cache, and can still hold a cache that openCaches has replaced.
 * Public methods hold mMutex throughout and call each other (Move runs IsExist, Open and Close),
 * so the same thread must be able to lock it again. mcsInit and mcsDeInit create and destroy the
 * instances, one per database path.
 */
#include "media_cache_system/iMediaCacheSystemImp.h"

#include <functional>
#include <new>
#include <vector>

#include "log/LogService.h"
#include "media_cache_system/MCSError.h"
#include "publiclib/pi/file/piPath.h"
#include "publiclib/pi/utility/piSystem.h"

namespace NXMediaCacheSystem {

using publiclib::AutoLock;

namespace {
bool Empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// Registry of the instances by database path; used from one thread only.
std::map<std::string, iMediaCacheSystem*>& Registry() {
  static std::map<std::string, iMediaCacheSystem*> _mcsMap;
  return _mcsMap;
}
}  // namespace

iMediaCacheSystemImp::iMediaCacheSystemImp() { LOG_AT(LOG_INFO, "iMediaCacheSystemImp"); }

iMediaCacheSystemImp::~iMediaCacheSystemImp() {
  AutoLock lock(mMutex);
  LOG_AT(LOG_INFO, "~iMediaCacheSystemImp. mapSize: %lu.",
         static_cast<unsigned long>(openCaches.size()));
  // Blocks of caches nobody closed are written now, because Exit drops queued writes instead of
  // performing them. The thread is joined before its object is released, and the database goes
  // last, after the caches and the thread that were working with it.
  for (auto& entry : mHandles) {
    LOG_AT(LOG_ERROR, "cache '%s' not close.", entry.second->CacheId().c_str());
    entry.second->WriteAllFullBlocks();
  }
  mHandles.clear();
  openCaches.clear();
  if (!mThread.IsNull()) mThread->Exit();
  mThread = nullptr;
  mDb = nullptr;
}

int iMediaCacheSystemImp::Init(const MCSConfig& config) {
  AutoLock lock(mMutex);
  if (config.dbPath.empty()) {
    LOG_AT(LOG_ERROR, "Init.errParamInvalid");
    return errParamInvalid;
  }
  mDb = new (std::nothrow) CCacheDB();
  if (mDb.IsNull()) return errCacheDbIsNull;
  const int r = mDb->Init(config.dbPath);
  // The call still fails after the database file is deleted; a later mcsInit for this path then
  // starts without the old index rows.
  if (r != errOK) {
    // Only the index is reset; the data files of other users stay.
    LOG_AT(LOG_ERROR, "Init.Init DB err.%d.", r);
    if (publiclib::piFileExists(config.dbPath.c_str())) {
      LOG_AT(LOG_ERROR, "Init.Init DB err, delete db:%s", config.dbPath.c_str());
      publiclib::piDeleteFile(config.dbPath.c_str());
    }
    mDb = nullptr;
    return r;
  }
  if (config.useAsynWriteFile) {
    mThread = new (std::nothrow) CWriteFileThread();
    if (mThread.IsNull() || !mThread->Init()) {
      LOG_AT(LOG_ERROR, "Init.errCreateWriteThreadFailed.");
      mThread = nullptr;
      return errCreateWriteThreadFailed;
    }
  }
  // Stored only on success; mcsDeInit later reads dbPath from here to find the registry entry.
  mConfig = config;
  return errOK;
}

void iMediaCacheSystemImp::GetMCSConfig(MCSConfig& out) {
  AutoLock lock(mMutex);
  out = mConfig;
}

bool iMediaCacheSystemImp::IsExist(const char* cacheId) {
  AutoLock lock(mMutex);
  if (Empty(cacheId) || mDb.IsNull()) return false;
  CCacheItem row;
  return mDb->FindByCacheId(row, cacheId, FIELD_CACHE_ID) == errOK;
}

// Counts one more handle. Every Open of the same cache returns the same pointer, so mHandles has
// one entry per cache and the interface count tells how many Close calls are due. The key must be
// the iCache pointer itself, as that is what Close looks up. Call with mMutex held.
iCache* iMediaCacheSystemImp::HandOut(CNormalCache* cache) {
  iCache* face = static_cast<iCache*>(cache);
  cache->IncInterface();
  mHandles[face] = cache;
  return face;
}

int iMediaCacheSystemImp::Open(iCache*& cache, const CacheConfig& config) {
  AutoLock lock(mMutex);
  if (mDb.IsNull()) {
    LOG_AT(LOG_ERROR, "Open.errCacheDbIsNull");
    return errCacheDbIsNull;
  }
  const std::string& id = config.cacheId;
  const auto open = openCaches.find(id);
  if (open != openCaches.end()) {
    // This reference keeps the cache alive until the end of the block, even after openCaches drops
    // it below.
    CacheRef known = open->second;
    CacheProfile profile;
    known->GetProfile(profile);
    // A different type or a different non-empty path is refused before anything changes, so the
    // existing handles are not disturbed.
    if (config.fileType != profile.fileType ||
        (!config.targetPath.empty() && config.targetPath != profile.targetPath)) {
      LOG_AT(LOG_ERROR, "Open.errCacheConflict");
      return errCacheConflict;
    }
    // Size 0 accepts the recorded size. Any other mismatch discards the old content: with a
    // recorded 100 and a requested 200, the cache and its data file are deleted and a fresh cache
    // is built below.
    if (config.fileSize != 0 && config.fileSize != profile.fileSize) {
      Delete(id.c_str(), true);
    } else {
      CCacheItem row;
      // The open cache is shared only if its index row still exists and the requested file, if a
      // path was given, is on disk; otherwise a fresh one replaces it.
      if (mDb->FindByCacheId(row, id, FIELD_ALL) == errOK) {
        if (config.targetPath.empty() || publiclib::piFileExists(config.targetPath.c_str())) {
          cache = HandOut(known.Get());
          LOG_AT(LOG_INFO, "open keyId:%s tag:%d", row.cacheId.c_str(), row.tag);
          return errOK;
        }
        const int r = Delete(id.c_str(), true);
        LOG_AT(LOG_INFO, "File:%s not found!  MCS::Delete ret:%d", id.c_str(), r);
      }
      // Only the id is freed for the new cache. Handles to the old one stay in mHandles and are
      // closed through it.
      openCaches.erase(id);
    }
  } else if (!config.targetPath.empty() && !publiclib::piFileExists(config.targetPath.c_str())) {
    // A row whose file is gone would describe blocks that no longer exist, so it is removed first.
    // For an id not yet in the index Delete answers errCacheNotFound, which is only logged.
    const int r = Delete(id.c_str(), true);
    LOG_AT(LOG_INFO, "File:%s not found! MCS::Delete ret:%d, path:%s", id.c_str(), r,
           config.targetPath.c_str());
  }
  CacheRef fresh = new (std::nothrow) CNormalCache(mDb.Get(), mThread.Get());
  if (fresh.IsNull()) return errCacheBlockAllocFail;
  const int r = fresh->Init(config);
  if (r != errOK) return r;
  // Registered only after Init succeeded, so a failed Open leaves both maps and the caller's
  // pointer as they were.
  openCaches[fresh->CacheId()] = fresh;
  cache = HandOut(fresh.Get());
  return errOK;
}

int iMediaCacheSystemImp::Close(iCache*& cache) {
  AutoLock lock(mMutex);
  if (cache == nullptr) {
    LOG_AT(LOG_ERROR, "Close.errParamInvalid. cache is null");
    return errParamInvalid;
  }
  // Looked up by the handle itself, before anything touches it.
  const auto handle = mHandles.find(cache);
  if (handle == mHandles.end()) {
    LOG_AT(LOG_ERROR, "Close.errParamInvalid. cache not found");
    return errParamInvalid;
  }
  // Keeps the cache alive while both maps drop their entries.
  CacheRef own = handle->second;
  // A failed flush is logged but does not stop the close; the caller's handle is given back either
  // way.
  if (own->FlushFile() != errOK)
    LOG_AT(LOG_ERROR, "MCS::Close FlushFile error! cacheID:%s", own->CacheId().c_str());
  if (own->DecInterface() <= 0) {
    own->WriteAllFullBlocks();
    mHandles.erase(handle);
    const auto open = openCaches.find(own->CacheId());
    // The id may meanwhile belong to a newer cache, made by an Open with another file size;
    // closing the old one must not remove that entry.
    if (open != openCaches.end() && open->second.Get() == own.Get()) openCaches.erase(open);
  }
  cache = nullptr;
  return errOK;
}

// An open cache deletes itself and stays in openCaches, marked deleted, until it is closed or Open
// replaces it. If it is already marked deleted, or the id is not open, the index row is handled
// directly.
int iMediaCacheSystemImp::Delete(const char* cacheId, bool deleteFile) {
  AutoLock lock(mMutex);
  if (Empty(cacheId)) return errParamInvalid;
  if (mDb.IsNull()) {
    LOG_AT(LOG_ERROR, "Delete.errCacheDbIsNull");
    return errCacheDbIsNull;
  }
  const auto open = openCaches.find(cacheId);
  if (open != openCaches.end() && open->second->State() != CACHE_STATE_DELETED)
    return open->second->Delete(deleteFile);
  if (!deleteFile) return mDb->Delete(cacheId);
  CCacheItem row;
  if (mDb->FindByCacheId(row, cacheId, FIELD_CACHE_ID | FIELD_TARGET_PATH) != errOK)
    return errCacheNotFound;
  // The file goes before the row: if it cannot be removed, the row remains and the delete can be
  // repeated. A file that is already missing counts as removed.
  if (publiclib::piFileExists(row.targetPath.c_str()) &&
      !publiclib::piDeleteFile(row.targetPath.c_str())) {
    LOG_AT(LOG_ERROR, "Delete.errFileDeleteFailed. sysErr: %d.", publiclib::piGetErrno());
    return errFileDeleteFailed;
  }
  return mDb->Delete(cacheId);
}

int iMediaCacheSystemImp::Move(const char* cacheId, const char* newPath) {
  AutoLock lock(mMutex);
  if (!IsExist(cacheId)) {
    LOG_AT(LOG_ERROR, "Move.errCacheNotFound");
    return errCacheNotFound;
  }
  CacheConfig config;
  // With the path left empty and the size 0, Open takes the recorded values.
  config.cacheId = cacheId;
  iCache* handle = nullptr;
  const int r = Open(handle, config);
  if (r != errOK) {
    LOG_AT(LOG_ERROR, "Move.Open Cache error: %d.", r);
    return r;
  }
  // Open has just entered this handle, so the lookup finds it and inserts nothing. The result is
  // kept across Close, which must run even when the move failed to balance the count.
  const int moved = mHandles[handle]->MoveTo(newPath != nullptr ? newPath : "");
  Close(handle);
  return moved;
}

void iMediaCacheSystemImp::RowsToProfiles(std::vector<CCacheItem>& rows,
                                          std::map<std::string, CacheProfile>& out) {
  for (CCacheItem& row : rows) {
    CacheProfile& profile = out[row.cacheId];
    const auto open = openCaches.find(row.cacheId);
    // An open cache describes its own current state, which the row read from the index may lag
    // behind. The profiles are new, with null buffers, so only the lengths of the TPT and bitset
    // bytes are filled in.
    if (open != openCaches.end() && open->second->IsOpen())
      open->second->GetProfile(profile);
    else
      CacheItemToProfile(row, profile);
  }
}

// Common path of the three list queries. find runs with mMutex held and only after mDb was
// checked, so the lambdas use mDb directly. out is cleared first and stays empty on an error; op
// and query serve only the log.
int iMediaCacheSystemImp::ProfileList(const char* op, const char* query, bool emptyIsError,
                                      const std::function<int(std::vector<CCacheItem>&)>& find,
                                      std::map<std::string, CacheProfile>& out) {
  AutoLock lock(mMutex);
  out.clear();
  if (mDb.IsNull()) {
    LOG_AT(LOG_ERROR, "%s.errCacheDbIsNull", op);
    return errCacheDbIsNull;
  }
  std::vector<CCacheItem> rows;
  const int r = find(rows);
  if (r == errRecordNotFound && !emptyIsError) return errOK;
  if (r != errOK) {
    LOG_AT(LOG_ERROR, "%s.%s err: %d.", op, query, r);
    return r;
  }
  RowsToProfiles(rows, out);
  return errOK;
}

int iMediaCacheSystemImp::GetAllCacheProfile(std::map<std::string, CacheProfile>& out) {
  return ProfileList(
      "GetAllCacheProfile", "FindAll", false,
      [this](std::vector<CCacheItem>& rows) { return mDb->FindAll(rows, FIELD_ALL); }, out);
}

int iMediaCacheSystemImp::GetCacheProfileByTag(std::map<std::string, CacheProfile>& out, int tag) {
  // A tag that no row has is an error here, unlike the other lists.
  return ProfileList(
      "GetCacheProfileByTag", "FindByTag", true,
      [this, tag](std::vector<CCacheItem>& rows) { return mDb->FindByTag(rows, tag, FIELD_ALL); },
      out);
}

int iMediaCacheSystemImp::GetCacheProfiles_OrderByCreateTime(
    bool ascending, int offset, int count, std::map<std::string, CacheProfile>& out) {
  // The order decides which rows offset and count select, not how the result is arranged: out is a
  // map sorted by cache id. The lambda may capture by reference because ProfileList calls it
  // before returning.
  return ProfileList(
      "GetCacheProfiles_OrderByCreateTime", "Find_OrderByCreateTime", false,
      [&](std::vector<CCacheItem>& rows) {
        return mDb->Find_OrderByCreateTime(rows, ascending, offset, count, FIELD_ALL);
      },
      out);
}

int iMediaCacheSystemImp::GetCacheProfile(CacheProfile& out, const char* cacheId) {
  AutoLock lock(mMutex);
  if (Empty(cacheId)) {
    LOG_AT(LOG_ERROR, "GetCacheProfile.errParamInvalid");
    return errParamInvalid;
  }
  if (mDb.IsNull()) {
    LOG_AT(LOG_ERROR, "GetCacheProfile.errCacheDbIsNull");
    return errCacheDbIsNull;
  }
  const auto open = openCaches.find(cacheId);
  // The caller's own buffers in out are used here, so this call can also deliver the TPT and
  // bitset bytes.
  if (open != openCaches.end()) return open->second->GetProfile(out);
  CCacheItem row;
  const int r = mDb->FindByCacheId(row, cacheId, FIELD_ALL);
  if (r == errOK) CacheItemToProfile(row, out);
  return r;
}

int iMediaCacheSystemImp::GetAllCacheFilesize(int64_t& total) {
  AutoLock lock(mMutex);
  if (mDb.IsNull()) {
    LOG_AT(LOG_ERROR, "GetAllCacheFilesize.errCacheDbIsNull");
    return errCacheDbIsNull;
  }
  return mDb->GetAllCacheFilesize(total);
}

int iMediaCacheSystemImp::SetCacheTag(int tag, const char* cacheId) {
  AutoLock lock(mMutex);
  if (Empty(cacheId)) return errParamInvalid;
  if (mDb.IsNull()) return errCacheDbIsNull;
  const auto open = openCaches.find(cacheId);
  if (open != openCaches.end()) {
    // The open cache is updated before the row. If the row update then fails, the error is
    // returned while the cache keeps the new tag.
    const int r = open->second->SetTag(tag);
    if (r != errOK) {
      LOG_AT(LOG_ERROR, "SetCacheTag.SetTag error: %d, CacheId:%s.", r, cacheId);
      return r;
    }
  }
  CCacheItem row;
  row.cacheId = cacheId;
  row.tag = tag;
  // The row object holds just the id and the tag; FIELD_TAG limits the update to that column.
  const int r = mDb->Update(row, FIELD_TAG);
  if (r != errOK) {
    LOG_AT(LOG_ERROR, "SetCacheTag.Update error: %d, CacheId:%s.", r, cacheId);
    return r;
  }
  return errOK;
}

int mcsInit(const MCSConfig* config, iMediaCacheSystem** out) {
  if (out == nullptr || config == nullptr) return errParamInvalid;
  LOG_AT(LOG_INFO, "mcsInit %s.", config->dbPath.c_str());
  *out = nullptr;
  auto& registry = Registry();
  const auto found = registry.find(config->dbPath);
  // No count is kept of repeated calls: callers with the same path share the instance, and a
  // single mcsDeInit ends it for all of them.
  if (found != registry.end()) {
    *out = found->second;
    return errOK;
  }
  iMediaCacheSystemImp* mcs = new (std::nothrow) iMediaCacheSystemImp();
  if (mcs == nullptr) return errCacheDbIsNull;
  const int r = mcs->Init(*config);
  if (r != errOK) {
    delete mcs;
    return r;
  }
  registry[config->dbPath] = mcs;
  *out = mcs;
  LOG_AT(LOG_INFO, "mcsInit Success.");
  return errOK;
}

int mcsDeInit(iMediaCacheSystem** mcs) {
  LOG_AT(LOG_INFO, "mcsDeInit");
  if (mcs == nullptr || *mcs == nullptr) {
    LOG_AT(LOG_ERROR, "mcsDeInit.errParamInvalid");
    return errParamInvalid;
  }
  MCSConfig config;
  (*mcs)->GetMCSConfig(config);
  auto& registry = Registry();
  const auto found = registry.find(config.dbPath);
  if (found == registry.end()) return errMcsNotFound;
  // Compared by pointer, so an instance that is not the registered one for its path is not
  // deleted.
  if (found->second != *mcs) return errMcsConflict;
  // The destructor writes the full blocks of caches still open. It does not touch the registry, so
  // found stays valid for the erase.
  delete *mcs;
  *mcs = nullptr;
  registry.erase(found);
  LOG_AT(LOG_INFO, "mcsDeInit Success.");
  return errOK;
}

}  // namespace NXMediaCacheSystem
