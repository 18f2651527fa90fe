// The entry points of the external P2P module meshcore.so and the records
// that cross its boundary by layout. Shared by the daemon's bridge
// (meshcoreEx, beside this file), which resolves each entry point by its name
// with dlsym, and by the stand-in module (meshcore.cpp, also here), which
// exports them as plain C functions. The record offsets are fixed: every field the
// daemon reads is checked below at compile time.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zmp2p {

// Initialisation record handed to ZMP2P_Init by callers that fill one.
struct _INIT_INFO {
  int32_t size;  // greater than 515 for the record to be used
  char osVersion[128];
  char deviceId[128];
  char appVersion[128];
  char guid[128];
};

// Task information filled by the module's ZMP2P_GetTaskInfo. The caller
// zeroes it and sets size to sizeof(_TASK_INFO); other bytes are reserved.
struct _TASK_INFO {
  uint32_t size;
  char p2pKey[1100];  // NUL-terminated within the field
  int32_t downloadSpeed0;
  int32_t downloadSpeed1;
  char reserved1[52];
  int32_t validMark;  // > 0: the task holds data that may be marked valid
  int32_t reserved2;
  int32_t lastErrorCode;  // > 1010000: fatal task error
  char reserved3[136];
};

// One prepushed resource of ZMP2P_GetPrepushResourceInfoList; the array is
// the module's until ZMP2P_FreePrepushResourceInfoList.
struct _PREPUSH_RESOURCE_INFO {
  char reserved0[228];
  int32_t fileIdCount;  // entries in fileIds
  char reserved1[16];
  union {
    int64_t* fileIds;
    uint64_t fileIdsSlot;  // keeps the record 256 bytes with 4-byte pointers
  };
};

static_assert(sizeof(_INIT_INFO) == 516, "init record size");
static_assert(offsetof(_INIT_INFO, osVersion) == 4, "osVersion offset");
static_assert(offsetof(_INIT_INFO, deviceId) == 132, "deviceId offset");
static_assert(offsetof(_INIT_INFO, appVersion) == 260, "appVersion offset");
static_assert(offsetof(_INIT_INFO, guid) == 388, "guid offset");
static_assert(sizeof(_TASK_INFO) == 1312, "task record size");
static_assert(offsetof(_TASK_INFO, p2pKey) == 4, "p2pKey offset");
static_assert(offsetof(_TASK_INFO, downloadSpeed0) == 1104, "downloadSpeed0 offset");
static_assert(offsetof(_TASK_INFO, downloadSpeed1) == 1108, "downloadSpeed1 offset");
static_assert(offsetof(_TASK_INFO, validMark) == 1164, "validMark offset");
static_assert(offsetof(_TASK_INFO, lastErrorCode) == 1172, "lastErrorCode offset");
static_assert(sizeof(_PREPUSH_RESOURCE_INFO) == 256, "resource record size");
static_assert(offsetof(_PREPUSH_RESOURCE_INFO, fileIdCount) == 228, "fileIdCount offset");
static_assert(offsetof(_PREPUSH_RESOURCE_INFO, fileIds) == 248, "fileIds offset");

// Module event callback of ZMP2P_SetCallbackFunc.
typedef void (*MeshcoreEventFn)(int event, int taskId, void* user);

// One type per entry point, named after it.
typedef int (*PFN_GetVersionNum)();
typedef const char* (*PFN_GetVersion)();
typedef int (*PFN_Init)(void* info);  // a JSON text or null
typedef void (*PFN_Uninit)();
typedef void (*PFN_SetCallbackFunc)(MeshcoreEventFn callback, void* user);
typedef void (*PFN_SetUserData)(const char* name, const char* value);
typedef void (*PFN_SetConfig)(const char* name, const char* value);
typedef int (*PFN_NewTask)(const char* key, int type, const char* url, int a, int b, int c);
typedef int (*PFN_NewTaskByUrl)(int a, int b, int c, int d, int e, int f);
typedef int (*PFN_NewTaskByVinfo)(int a, int b, int c, const char* vid, const char* format,
                                  const char* vinfo);
typedef int (*PFN_SetPlayTime)(int a, int b, int c);
typedef void (*PFN_SetTaskGUID)(int task, const char* guid);
typedef void (*PFN_SetTaskEncryptInfo)(int task, const char* info);
typedef int (*PFN_SetTaskUrl)(int task, const char* url);
typedef int (*PFN_StartTask)(int task);
typedef int (*PFN_GetMediaData)(int task, char* buffer, int length);
typedef void (*PFN_StopTask)(int task);
typedef void (*PFN_DelTask)(int task);
typedef int (*PFN_GetTaskLocalUrl)(int task, char* buffer, int capacity, int flag);
typedef int (*PFN_GetTaskInfo)(int task, _TASK_INFO* info);
typedef void (*PFN_DeleteOfflineCache)(const char* key, int flag);
typedef void (*PFN_SetPlayerState)(int state);
typedef void (*PFN_SetNetworkState)(int state);
typedef void (*PFN_SetAppState)(int state);
typedef void (*PFN_ClearChargeVideoInfo)();
typedef void (*PFN_SetIsCharge)(int a, int b);
typedef int (*PFN_ClearExpirePrepushResource)(int64_t now, int64_t* newCacheSize);
typedef int (*PFN_SetPrepushTaskHttpMaxSpeed)(int speed);
typedef int (*PFN_SetPrepushResourceValidTimestamp)(const char* vid, const char* format,
                                                    int64_t validUntil);
typedef int (*PFN_GetPrepushResourceInfoList)(int* count, _PREPUSH_RESOURCE_INFO** list,
                                              int64_t* extra);
typedef void (*PFN_FreePrepushResourceInfoList)(int count, _PREPUSH_RESOURCE_INFO* list);
typedef int (*PFN_SetTaskDownloadFileidList)(int task, int count, int64_t* ids);
typedef int (*PFN_SetTaskDownloadIndex)(int task, int index);
typedef int (*PFN_CheckTaskFinish)(int task, int* finished);
typedef int (*PFN_IsInit)();
typedef int (*PFN_GetUploadInfo)(int64_t* totalBytes, int* maxKBps);
typedef int (*PFN_GetDebugInfo)(char* buffer, unsigned long capacity);
typedef int (*PFN_GetTotalCacheSize)(int64_t* bytes);
typedef int (*PFN_CheckVfsInitFinish)(int* finished);
typedef int (*PFN_IsP2PUploadTime)();
typedef int (*PFN_LogInfo)(char* text, unsigned long length);
typedef int (*PFN_GetCacheUploadSize)(int64_t* dataBytes, int64_t* uploadedBytes);
typedef int (*PFN_AESGCMEncrypt)(const unsigned char* in, int inLen, unsigned char* out,
                                 int capacity);
typedef int (*PFN_AESGCMDecrypt)(const unsigned char* in, int inLen, unsigned char* out,
                                 int capacity);
typedef int (*PFN_Base64Decode)(const char* text, int textLen, unsigned char* out, int* outLen);
typedef int (*PFN_Base64Encode)(const unsigned char* in, int inLen, char* out, int capacity);

// AES-GCM frames of the module: nonce, cipher text, tag.
constexpr int kGcmNonceBytes = 12;
constexpr int kGcmTagBytes = 16;

}  // namespace zmp2p
