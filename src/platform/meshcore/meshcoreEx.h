// Bridge to the external P2P module meshcore.so, loaded with dlopen from the
// daemon's working directory. zmp2p::LoadDll resolves the module's entry
// points into the g_pfn* pointers; each ZMP2P_* wrapper forwards to its
// pointer, and while the module is not loaded or lacks that entry point it
// answers the wrapper's "missing" value (given per wrapper) without calling
// anything. The locked wrappers hold zmp2p::g_mutex (recursive) for the
// whole call, so task and resource calls never overlap; the others (debug
// text, cache size, storage-ready test, upload time, log line, cache upload
// size, AES-GCM, Base64) take no lock and may run from any thread at once.
#pragma once

#include <stdint.h>

#include <atomic>
#include <vector>

#include "platform/meshcore/MeshcoreApi.h"
#include "publiclib/Mutex.h"

// Every entry point: X(symbol suffix, pointer suffix).
#define ZMP2P_ENTRY_POINTS(X)                                                                      \
  X(GetVersionNum, GetVersionNum)                                                                  \
  X(GetVersion, GetVersion)                                                                        \
  X(Init, Init)                                                                                    \
  X(Uninit, Uninit)                                                                                \
  X(SetCallbackFunc, SetCallbackFunc)                                                              \
  X(SetUserData, SetUserData) X(SetConfig, SetConfig) X(NewTask, NewTask) X(                       \
      NewTaskByUrl, NewTaskByUrl) X(NewTaskByVinfo, NewTaskByVinfo) X(SetPlayTime, SetPlayTime)    \
      X(SetTaskGUID, SetTaskGUID) X(SetTaskEncryptInfo, SetTaskEncryptInfo)                        \
          X(SetTaskUrl, SetTaskUrl) X(StartTask, StartTask) X(GetMediaData, GetMediaData) X(       \
              StopTask, StopTask) X(DelTask, DelTask) X(GetTaskLocalUrl, GetTaskLocalUrl)          \
              X(GetTaskInfo, GetTaskInfo) X(DeleteOfflineCache, DeleteOfflineCache) X(             \
                  SetPlayerState, SetPlayerState) X(SetNetworkState, SetNetworkState)              \
                  X(SetAppState, SetAppState) X(ClearChargeVideoInfo, ClearChargeVideoInfo) X(     \
                      SetIsCharge, SetIsCharge) X(ClearExpirePrepushResource,                      \
                                                  ClearExpirePrepushResource)                      \
                      X(SetPrepushTaskHttpMaxSpeed, SetPrepushTaskHttpMaxSpeed) X(                 \
                          SetPrepushResourceValidTimestamp, SetPrepushResourceValidTimestamp)      \
                          X(GetPrepushResourceInfoList, GetPrepushResourceInfoList) X(             \
                              FreePrepushResourceInfoList, FreePrepushResourceInfoList)            \
                              X(SetTaskDownloadFileidList, SetTaskDownloadFileidList) X(           \
                                  SetTaskDownloadIndex, SetTaskDownloadIndex)                      \
                                  X(CheckTaskFinish, CheckTaskFinish) X(IsInit, IsInit) X(         \
                                      GetUploadInfo, GetUploadInfo) X(GetDebugInfo, GetDebugInfo)  \
                                      X(GetTotalCacheSize, GetTotalCacheSize)                      \
                                          X(CheckVfsInitFinish, CheckVfsInitFinish)                \
                                              X(IsP2PUploadTime, IsP2PUploadTime)                  \
                                                  X(LogInfo, P2PLogInfo)                           \
                                                      X(GetCacheUploadSize, GetCacheUploadSize)    \
                                                          X(AESGCMEncrypt, AESGCMEncrypt)          \
                                                              X(AESGCMDecrypt, AESGCMDecrypt)      \
                                                                  X(Base64Decode, Base64Decode) X( \
                                                                      Base64Encode, Base64Encode)

namespace zmp2p {
constexpr int kEntryPointCount = 46;

extern std::atomic<void*> g_hModule;  // library handle; null until loaded
#define ZMP2P_DECLARE_POINTER(entry, ptr) extern std::atomic<PFN_##entry> g_pfn##ptr;
ZMP2P_ENTRY_POINTS(ZMP2P_DECLARE_POINTER)
#undef ZMP2P_DECLARE_POINTER
// Guards loading, unloading and the locked wrappers.
extern publiclib::Mutex g_mutex;

// File name of the module within the working directory.
extern const char* const kModuleFileName;  // "meshcore.so"
// Result of a resource or task call whose entry point is missing.
constexpr int kMissingResult = -11111;

// Loads the module once (later calls do nothing) and resolves its entry
// points; an absent symbol leaves its pointer null. When the working
// directory cannot be read or the library cannot be opened, writes the
// reason to standard error and ends the process with status -3 (253).
// Returns 1. Any thread; takes g_mutex.
int LoadDll();
}  // namespace zmp2p

// Loading: zmp2p::LoadDll; returns 1.
int ZMP2P_LoadModule();
// Closes the module and clears the handle and every pointer (under the lock).
void ZMP2P_UnloadModule();

// Locked wrappers (missing value in brackets).
int ZMP2P_Init(zmp2p::_INIT_INFO* info);  // [0]; info null or size <= 515 passes null
int ZMP2P_InitEx(void* info);             // [0]; info passed unchanged
void ZMP2P_Uninit();
int ZMP2P_GetVersionNum();       // [0]
const char* ZMP2P_GetVersion();  // [null]
// Forwards (name, value); a name equal to "cache_dir" in any case also sets
// "video_dir" to the same value.
void ZMP2P_SetUserData(const char* name, const char* value);
void ZMP2P_SetConfig(const char* name, const char* value);
void ZMP2P_SetCallbackFunc(zmp2p::MeshcoreEventFn callback, void* user);
// [-1]; the key is the id in decimal, or for id 0 the url's last path part
// cut before its first '.'.
int ZMP2P_NewTask(int64_t id, int type, const char* url, int a, int b, int c);
int ZMP2P_NewTaskByUrl(int a, int b, int c, int d, int e);  // [-1]; b 7 goes as 100
int ZMP2P_NewTaskByVinfo(int a, int b, int c, const char* vid, const char* format,
                         const char* vinfo);  // [-1]; a task id > 0 on success
int ZMP2P_GetTaskLocalUrl(int task, char* buffer, int capacity, int flag);  // [-1]
int ZMP2P_SetPlayTime(int a, int b, int c);                                 // [-1]
void ZMP2P_SetTaskGUID(int task, const char* guid);
void ZMP2P_SetTaskEncryptInfo(int task, const char* info);
int ZMP2P_SetTaskUrl(int task, const char* url);             // [-1]
int ZMP2P_StartTask(int task);                               // [0]; non-zero = started
int ZMP2P_GetMediaData(int task, char* buffer, int length);  // [-1]
void ZMP2P_StopTask(int task);
void ZMP2P_DelTask(int task);
int ZMP2P_GetTaskInfo(int task, zmp2p::_TASK_INFO* info);  // [0]; 1 = filled
// Drops the offline cache of "vid.format" (the key cut at 63 characters).
void ZMP2P_RemoveOfflineCache(const char* vid, const char* format, int flag);
void ZMP2P_DeleteOfflineCache(const char* key, int flag);
void ZMP2P_SetPlayerState(int state);
void ZMP2P_SetNetworkState(int state);
void ZMP2P_SetAppState(int state);
void ZMP2P_ClearChargeVideoInfo();
void ZMP2P_SetIsCharge(int a, int b);
int ZMP2P_ClearExpirePrepushResource(int64_t now, int64_t* newCacheSize);  // [-11111]; 0 done
int ZMP2P_SetPrepushTaskHttpMaxSpeed(int speed);                           // [-11111]
int ZMP2P_SetPrepushResourceValidTimestamp(const char* vid, const char* format,
                                           int64_t validUntil);  // [-11111]; 0 done
int ZMP2P_GetPrepushResourceInfoList(int* count, zmp2p::_PREPUSH_RESOURCE_INFO** list,
                                     int64_t* extra);  // [-11111]; 0 done
void ZMP2P_FreePrepushResourceInfoList(int count, zmp2p::_PREPUSH_RESOURCE_INFO* list);
int ZMP2P_SetTaskDownloadFileidList(int task, int count, int64_t* ids);  // [-11111]
int ZMP2P_SetTaskDownloadIndex(int task, int index);                     // [-11111]
int ZMP2P_CheckTaskFinish(int task, int* finished);          // [-11111]; 0 = call succeeded
int ZMP2P_IsInit();                                          // [-11111]; 1 = ready
int ZMP2P_GetUploadInfo(int64_t* totalBytes, int* maxKBps);  // [0]; non-zero = valid

// Unlocked wrappers.
// The module's status text into buffer (capacity bytes): the module's
// answer, or -1 without touching buffer. The caller terminates the text.
long ZMP2P_GetDebugInfo(char* buffer, unsigned long capacity);
int ZMP2P_GetTotalCacheSize(int64_t* bytes);  // [-1]; 0 = valid
// Whether the module's storage is ready: the module's answer, or -1 with
// *ready = 0 when the entry point is missing.
long ZMP2P_CheckVfsInitFinish(int* ready);
int ZMP2P_IsP2PUploadTime();  // [0]; non-zero = upload period
// Hands a NUL-terminated line to the module's log; [0].
long ZMP2P_LogInfo(char* text, unsigned long length);
// Bytes in the module's cache and bytes uploaded from it; [0], outputs
// unchanged.
long ZMP2P_GetCacheUploadSize(int64_t* dataBytes, int64_t* uploadedBytes);
int ZMP2P_AESGCMEncrypt(const unsigned char* in, int inLen, unsigned char* out,
                        int capacity);  // [0]; output length > 0 = done
int ZMP2P_AESGCMDecrypt(const unsigned char* in, int inLen, unsigned char* out,
                        int capacity);  // [-1]; output length >= 1 = done
int ZMP2P_Base64Encode(const unsigned char* in, int inLen, char* out, int capacity);  // [0]
int ZMP2P_Base64Decode(const char* text, int textLen, unsigned char* out,
                       int* outLen);  // [-1]; 0 = done, *outLen in: capacity, out: bytes

// The HLS file ids of every prepushed resource, entry by entry in list
// order (duplicates kept). 1 with ids filled; 0 with ids empty when the list
// call fails. An entry with a negative count or null ids adds none. Locked.
int GetHLSFileID(std::vector<int64_t>& ids);
