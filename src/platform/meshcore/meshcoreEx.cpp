/*
 * Forwards the daemon's calls to a module loaded at run time. LoadDll opens the file in the
 * working directory and fills one atomic pointer for each entry point; the wrappers read their
 * pointer on each call and return a fixed fallback while it is null, as before loading, after
 * unloading or when the module lacks the symbol. The first group of wrappers runs under g_mutex,
 * which also covers loading and unloading, and the second group calls without it. GetHLSFileID
 * combines two wrappers to collect the file ids of the listed resources.
 */
#include "platform/meshcore/meshcoreEx.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

namespace zmp2p {
// Not null means loaded. LoadDll stores it after the pointers, and it is what makes a second load
// a no-op.
std::atomic<void*> g_hModule{nullptr};
// Expands the entry list into one pointer each. They are atomic because the unlocked wrappers read
// them without g_mutex. Entry and pointer have separate names, since the two can differ, as with
// g_pfnP2PLogInfo behind ZMP2P_LogInfo.
#define ZMP2P_DEFINE_POINTER(entry, ptr) std::atomic<PFN_##entry> g_pfn##ptr{nullptr};
ZMP2P_ENTRY_POINTS(ZMP2P_DEFINE_POINTER)
#undef ZMP2P_DEFINE_POINTER
publiclib::Mutex g_mutex;
const char* const kModuleFileName = "meshcore.so";

namespace {
// Ends the process after a failed load: the daemon does not run without
// the module. The message is out before the process goes.
[[noreturn]] void LoadFailed() {
  fflush(stderr);
  fflush(stdout);
  // _exit neither runs exit handlers nor flushes stdio buffers, hence the two flushes above. A
  // parent process sees status 253, the low eight bits of -3.
  _exit(-3);
}
}  // namespace

// Holds the lock for the whole load, so of two callers one loads and the other then finds the
// handle. It returns only on success: a failed load ends the process.
int LoadDll() {
  publiclib::AutoLock lock(g_mutex);
  if (g_hModule.load() != nullptr) return 1;

  char cwd[1024];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) {
    // A directory name too long for the buffer (or unreadable) would name
    // another file: refuse it rather than open a cut path.
    fprintf(stderr, "dlopen failed! cannot read the working directory, errno:%d.\n", errno);
    LoadFailed();
  }
  // With a slash in the path dlopen opens exactly this file and does not search the library
  // directories, so the working directory at the time of the call decides which module is used.
  const std::string path = std::string(cwd) + "/" + kModuleFileName;
  errno = 0;
  void* handle = dlopen(path.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    // Saved at once, because the calls that follow may change errno; it was cleared before dlopen
    // so that an old value is not reported.
    const int err = errno;
    const char* why = dlerror();
    fprintf(stderr, "dlopen failed! so_path:%s, error: %s, errno:%d. cwd:%s\n", path.c_str(),
            why != nullptr ? why : "", err, cwd);
    LoadFailed();
  }
  fprintf(stderr, "dlopen OK! \n");
// Builds the symbol name from the entry, so Init looks up "ZMP2P_Init". A missing symbol stores
// null and is not an error here; its wrapper then gives its fallback.
#define ZMP2P_RESOLVE(entry, ptr) \
  g_pfn##ptr.store(reinterpret_cast<PFN_##entry>(dlsym(handle, "ZMP2P_" #entry)));
  ZMP2P_ENTRY_POINTS(ZMP2P_RESOLVE)
#undef ZMP2P_RESOLVE
  g_hModule.store(handle);
  return 1;
}
}  // namespace zmp2p

using zmp2p::g_mutex;
using zmp2p::kMissingResult;

int ZMP2P_LoadModule() {
  zmp2p::LoadDll();
  return 1;
}

// Taking the lock waits for a locked call in progress. The pointers are cleared before dlclose so
// that later calls give their fallback instead of jumping into unmapped code. A second call finds
// no handle and closes nothing.
void ZMP2P_UnloadModule() {
  publiclib::AutoLock lock(g_mutex);
#define ZMP2P_CLEAR(entry, ptr) zmp2p::g_pfn##ptr.store(nullptr);
  ZMP2P_ENTRY_POINTS(ZMP2P_CLEAR)
#undef ZMP2P_CLEAR
  void* handle = zmp2p::g_hModule.exchange(nullptr);
  if (handle != nullptr) dlclose(handle);
}

// A locked call: the pointer is read and used under the lock; `missing`
// when it is null.
#define ZMP2P_LOCKED_CALL(ptr, missing, ...) \
  publiclib::AutoLock lock(g_mutex);         \
  auto fn = zmp2p::g_pfn##ptr.load();        \
  if (fn == nullptr) return missing;         \
  return fn(__VA_ARGS__)

// Declares lock and fn in the function body, so it can stand only once in a function; the lock is
// held until that body ends.
#define ZMP2P_LOCKED_VOID(ptr, ...)   \
  publiclib::AutoLock lock(g_mutex);  \
  auto fn = zmp2p::g_pfn##ptr.load(); \
  if (fn != nullptr) fn(__VA_ARGS__)

// Turns the record into the JSON text the module expects. A null record, or one whose size is
// below the full 516 bytes, is not read, and the module gets null instead.
int ZMP2P_Init(zmp2p::_INIT_INFO* info) {
  char text[512];
  void* arg = nullptr;
  if (info != nullptr && info->size > 515) {
    // The record's texts are bounded by their fields; the whole text is
    // cut at 511 characters.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
    // The precision of 127 keeps each read inside its 128-byte field, even if the field has no
    // NUL.
    snprintf(text, sizeof(text),
             "{\"AppVersion\":\"%.127s\",\"OsVersion\":\"%.127s\",\"GUID\":\"%.127s\","
             "\"DeviceID\":\"%.127s\",\"Platform\":%d}",
             info->appVersion, info->osVersion, info->guid, info->deviceId, 10204);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    arg = text;
  }
  ZMP2P_LOCKED_CALL(Init, 0, arg);
}

// Passes the pointer on as it is, so it has to be a text or null and not an _INIT_INFO.
int ZMP2P_InitEx(void* info) { ZMP2P_LOCKED_CALL(Init, 0, info); }

void ZMP2P_Uninit() { ZMP2P_LOCKED_VOID(Uninit); }

int ZMP2P_GetVersionNum() { ZMP2P_LOCKED_CALL(GetVersionNum, 0); }

const char* ZMP2P_GetVersion() { ZMP2P_LOCKED_CALL(GetVersion, nullptr); }

// Written out because it may make two calls under one lock: no other locked call can come between
// cache_dir and video_dir. The name is compared without regard to case, so "Cache_Dir" sets
// video_dir as well.
void ZMP2P_SetUserData(const char* name, const char* value) {
  publiclib::AutoLock lock(g_mutex);
  auto fn = zmp2p::g_pfnSetUserData.load();
  if (fn == nullptr) return;
  fn(name, value);
  if (name != nullptr && strcasecmp(name, "cache_dir") == 0) fn("video_dir", value);
}

void ZMP2P_SetConfig(const char* name, const char* value) {
  ZMP2P_LOCKED_VOID(SetConfig, name, value);
}

void ZMP2P_SetCallbackFunc(zmp2p::MeshcoreEventFn callback, void* user) {
  ZMP2P_LOCKED_VOID(SetCallbackFunc, callback, user);
}

// The key is the id when it is not 0, otherwise the last part of the URL up to its first dot:
// "/a/v12.m3.ts" gives "v12". A null URL or one without a slash leaves the key empty.
int ZMP2P_NewTask(int64_t id, int type, const char* url, int a, int b, int c) {
  std::string key;
  if (id != 0) {
    key = std::to_string(id);
  } else if (url != nullptr) {
    const char* slash = strrchr(url, '/');
    if (slash != nullptr) {
      key = slash + 1;
      const size_t dot = key.find('.');
      if (dot != std::string::npos) key.resize(dot);
    }
  }
  ZMP2P_LOCKED_CALL(NewTask, -1, key.c_str(), type, url, a, b, c);
}

int ZMP2P_NewTaskByUrl(int a, int b, int c, int d, int e) {
  // The first -1 is the fallback, the second the module's first argument. A call with a = 3 and b
  // = 7 reaches the module as -1, 3, 100, while other values of b pass unchanged.
  ZMP2P_LOCKED_CALL(NewTaskByUrl, -1, -1, a, b == 7 ? 100 : b, c, d, e);
}

int ZMP2P_NewTaskByVinfo(int a, int b, int c, const char* vid, const char* format,
                         const char* vinfo) {
  ZMP2P_LOCKED_CALL(NewTaskByVinfo, -1, a, b, c, vid, format, vinfo);
}

int ZMP2P_GetTaskLocalUrl(int task, char* buffer, int capacity, int flag) {
  // Refused here, so the module is not called with a buffer it could not write to.
  if (buffer == nullptr || capacity <= 0) return -1;
  ZMP2P_LOCKED_CALL(GetTaskLocalUrl, -1, task, buffer, capacity, flag);
}

int ZMP2P_SetPlayTime(int a, int b, int c) { ZMP2P_LOCKED_CALL(SetPlayTime, -1, a, b, c); }

void ZMP2P_SetTaskGUID(int task, const char* guid) { ZMP2P_LOCKED_VOID(SetTaskGUID, task, guid); }

void ZMP2P_SetTaskEncryptInfo(int task, const char* info) {
  ZMP2P_LOCKED_VOID(SetTaskEncryptInfo, task, info);
}

int ZMP2P_SetTaskUrl(int task, const char* url) { ZMP2P_LOCKED_CALL(SetTaskUrl, -1, task, url); }

int ZMP2P_StartTask(int task) { ZMP2P_LOCKED_CALL(StartTask, 0, task); }

int ZMP2P_GetMediaData(int task, char* buffer, int length) {
  ZMP2P_LOCKED_CALL(GetMediaData, -1, task, buffer, length);
}

void ZMP2P_StopTask(int task) { ZMP2P_LOCKED_VOID(StopTask, task); }

void ZMP2P_DelTask(int task) { ZMP2P_LOCKED_VOID(DelTask, task); }

int ZMP2P_GetTaskInfo(int task, zmp2p::_TASK_INFO* info) {
  ZMP2P_LOCKED_CALL(GetTaskInfo, 0, task, info);
}

// Joins the two names into one key for the same entry point that ZMP2P_DeleteOfflineCache uses.
// Null parts become empty, and the key is cut at 63 characters.
void ZMP2P_RemoveOfflineCache(const char* vid, const char* format, int flag) {
  char key[64];
  snprintf(key, sizeof(key), "%s.%s", vid != nullptr ? vid : "", format != nullptr ? format : "");
  ZMP2P_LOCKED_VOID(DeleteOfflineCache, key, flag);
}

void ZMP2P_DeleteOfflineCache(const char* key, int flag) {
  ZMP2P_LOCKED_VOID(DeleteOfflineCache, key, flag);
}

void ZMP2P_SetPlayerState(int state) { ZMP2P_LOCKED_VOID(SetPlayerState, state); }

void ZMP2P_SetNetworkState(int state) { ZMP2P_LOCKED_VOID(SetNetworkState, state); }

void ZMP2P_SetAppState(int state) { ZMP2P_LOCKED_VOID(SetAppState, state); }

void ZMP2P_ClearChargeVideoInfo() { ZMP2P_LOCKED_VOID(ClearChargeVideoInfo); }

void ZMP2P_SetIsCharge(int a, int b) { ZMP2P_LOCKED_VOID(SetIsCharge, a, b); }

int ZMP2P_ClearExpirePrepushResource(int64_t now, int64_t* newCacheSize) {
  ZMP2P_LOCKED_CALL(ClearExpirePrepushResource, kMissingResult, now, newCacheSize);
}

int ZMP2P_SetPrepushTaskHttpMaxSpeed(int speed) {
  ZMP2P_LOCKED_CALL(SetPrepushTaskHttpMaxSpeed, kMissingResult, speed);
}

int ZMP2P_SetPrepushResourceValidTimestamp(const char* vid, const char* format,
                                           int64_t validUntil) {
  ZMP2P_LOCKED_CALL(SetPrepushResourceValidTimestamp, kMissingResult, vid, format, validUntil);
}

// The array stays the module's memory: it goes back through ZMP2P_FreePrepushResourceInfoList with
// the count received here.
int ZMP2P_GetPrepushResourceInfoList(int* count, zmp2p::_PREPUSH_RESOURCE_INFO** list,
                                     int64_t* extra) {
  ZMP2P_LOCKED_CALL(GetPrepushResourceInfoList, kMissingResult, count, list, extra);
}

void ZMP2P_FreePrepushResourceInfoList(int count, zmp2p::_PREPUSH_RESOURCE_INFO* list) {
  ZMP2P_LOCKED_VOID(FreePrepushResourceInfoList, count, list);
}

int ZMP2P_SetTaskDownloadFileidList(int task, int count, int64_t* ids) {
  ZMP2P_LOCKED_CALL(SetTaskDownloadFileidList, kMissingResult, task, count, ids);
}

int ZMP2P_SetTaskDownloadIndex(int task, int index) {
  ZMP2P_LOCKED_CALL(SetTaskDownloadIndex, kMissingResult, task, index);
}

int ZMP2P_CheckTaskFinish(int task, int* finished) {
  ZMP2P_LOCKED_CALL(CheckTaskFinish, kMissingResult, task, finished);
}

// Has three outcomes: without the entry point the result is kMissingResult, not the module's own
// answer.
int ZMP2P_IsInit() { ZMP2P_LOCKED_CALL(IsInit, kMissingResult); }

int ZMP2P_GetUploadInfo(int64_t* totalBytes, int* maxKBps) {
  ZMP2P_LOCKED_CALL(GetUploadInfo, 0, totalBytes, maxKBps);
}

#undef ZMP2P_LOCKED_CALL
#undef ZMP2P_LOCKED_VOID

// An unlocked call; `missing` when the pointer is null.
#define ZMP2P_CALL(ptr, missing, ...) \
  auto fn = zmp2p::g_pfn##ptr.load(); \
  if (fn == nullptr) return missing;  \
  return fn(__VA_ARGS__)

long ZMP2P_GetDebugInfo(char* buffer, unsigned long capacity) {
  ZMP2P_CALL(GetDebugInfo, -1, buffer, capacity);
}

int ZMP2P_GetTotalCacheSize(int64_t* bytes) { ZMP2P_CALL(GetTotalCacheSize, -1, bytes); }

// Written out because the flag must be set as well: a caller that looks only at ready sees 0 when
// the entry point is missing.
long ZMP2P_CheckVfsInitFinish(int* ready) {
  zmp2p::PFN_CheckVfsInitFinish fn = zmp2p::g_pfnCheckVfsInitFinish.load();
  if (fn == nullptr) {
    if (ready != nullptr) *ready = 0;
    return -1;
  }
  return fn(ready);
}

int ZMP2P_IsP2PUploadTime() { ZMP2P_CALL(IsP2PUploadTime, 0); }

long ZMP2P_LogInfo(char* text, unsigned long length) { ZMP2P_CALL(P2PLogInfo, 0, text, length); }

// A missing entry point gives 0 and leaves both outputs untouched, so a caller needs to set them
// beforehand.
long ZMP2P_GetCacheUploadSize(int64_t* dataBytes, int64_t* uploadedBytes) {
  zmp2p::PFN_GetCacheUploadSize fn = zmp2p::g_pfnGetCacheUploadSize.load();
  if (fn == nullptr) return 0;
  printf("[ZMP2P_GetCacheUploadStates] g_pfnGetCacheUploadSize calling ->\n");
  return fn(dataBytes, uploadedBytes);
}

int ZMP2P_AESGCMEncrypt(const unsigned char* in, int inLen, unsigned char* out, int capacity) {
  ZMP2P_CALL(AESGCMEncrypt, 0, in, inLen, out, capacity);
}

int ZMP2P_AESGCMDecrypt(const unsigned char* in, int inLen, unsigned char* out, int capacity) {
  ZMP2P_CALL(AESGCMDecrypt, -1, in, inLen, out, capacity);
}

int ZMP2P_Base64Encode(const unsigned char* in, int inLen, char* out, int capacity) {
  ZMP2P_CALL(Base64Encode, 0, in, inLen, out, capacity);
}

int ZMP2P_Base64Decode(const char* text, int textLen, unsigned char* out, int* outLen) {
  ZMP2P_CALL(Base64Decode, -1, text, textLen, out, outLen);
}

#undef ZMP2P_CALL

// Gathers the ids of all usable entries in list order, keeping duplicates. The result tells
// whether the list could be read, so 1 with an empty vector means there were no ids.
int GetHLSFileID(std::vector<int64_t>& ids) {
  ids.clear();
  // Held from the list call to the release, so no other locked call comes between. Both wrappers
  // lock g_mutex again, so this relies on a mutex that its holder may take twice.
  publiclib::AutoLock lock(g_mutex);
  int count = 0;
  zmp2p::_PREPUSH_RESOURCE_INFO* list = nullptr;
  int64_t extra = 0;
  if (ZMP2P_GetPrepushResourceInfoList(&count, &list, &extra) != 0) return 0;
  if (list != nullptr) {
    for (int i = 0; i < count; ++i) {
      const zmp2p::_PREPUSH_RESOURCE_INFO& entry = list[i];
      // A negative count or a null array would make an invalid range for insert. Entries with 2
      // ids, a count of -1, and 1 id give 3 ids in all.
      if (entry.fileIdCount <= 0 || entry.fileIds == nullptr) continue;
      ids.insert(ids.end(), entry.fileIds, entry.fileIds + entry.fileIdCount);
    }
  }
  // Runs even when no entry was usable, since an empty list may still be allocated memory.
  ZMP2P_FreePrepushResourceInfoList(count, list);
  return 1;
}
