// Bridge to the external P2P module (meshcore.so). This form holds the
// module state and the wrappers the daemon core's watchdog and statistics
// call; the loader and the other entry points join it with the prepush
// application. While the module is not loaded (or lacks an entry point) each
// wrapper answers its "missing" value without calling anything. These
// wrappers take no lock and may be called from any thread.
#pragma once

#include <stdint.h>

#include <atomic>

#include "publiclib/Mutex.h"

namespace zmp2p {
typedef int (*PFN_CheckVfsInitFinish)(int* finished);
typedef int (*PFN_LogInfo)(char* text, unsigned long length);
typedef int (*PFN_GetCacheUploadSize)(int64_t* dataBytes, int64_t* uploadedBytes);
typedef int (*PFN_GetDebugInfo)(char* buffer, unsigned long capacity);

extern std::atomic<void*> g_hModule;  // library handle; null until loaded
extern std::atomic<PFN_CheckVfsInitFinish> g_pfnCheckVfsInitFinish;
extern std::atomic<PFN_LogInfo> g_pfnP2PLogInfo;
extern std::atomic<PFN_GetCacheUploadSize> g_pfnGetCacheUploadSize;
extern std::atomic<PFN_GetDebugInfo> g_pfnGetDebugInfo;
// Guards loading, unloading and the locked wrappers.
extern publiclib::Mutex g_mutex;
}  // namespace zmp2p

// Hands a NUL-terminated line to the module's log; 0 when not loaded.
long ZMP2P_LogInfo(char* text, unsigned long length);
// Whether the module's storage is ready: the module's answer, or -1 with
// *ready = 0 when the entry point is missing.
long ZMP2P_CheckVfsInitFinish(int* ready);
// Bytes in the module's cache and bytes uploaded from it; 0 and the outputs
// unchanged when the entry point is missing.
long ZMP2P_GetCacheUploadSize(int64_t* dataBytes, int64_t* uploadedBytes);
// The module's status text into buffer (capacity bytes): the module's
// answer, or -1 without touching buffer when the entry point is missing.
// The caller terminates the text itself.
long ZMP2P_GetDebugInfo(char* buffer, unsigned long capacity);
