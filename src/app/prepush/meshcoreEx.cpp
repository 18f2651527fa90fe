/*
 * Forwards calls to the entry points of a loaded module through atomic function pointers, and
 * answers a fixed value while a pointer is null.
 */
#include "app/prepush/meshcoreEx.h"

#include <stdio.h>

namespace zmp2p {
// All pointers start null, so the wrappers can be called before anything is loaded.
std::atomic<void*> g_hModule{nullptr};
std::atomic<PFN_CheckVfsInitFinish> g_pfnCheckVfsInitFinish{nullptr};
std::atomic<PFN_LogInfo> g_pfnP2PLogInfo{nullptr};
std::atomic<PFN_GetCacheUploadSize> g_pfnGetCacheUploadSize{nullptr};
std::atomic<PFN_GetDebugInfo> g_pfnGetDebugInfo{nullptr};
publiclib::Mutex g_mutex;
}  // namespace zmp2p

long ZMP2P_LogInfo(char* text, unsigned long length) {
  // Loaded once into a local, so the test and the call use the same pointer even if another thread
  // changes the global in between; the other wrappers do likewise.
  zmp2p::PFN_LogInfo fn = zmp2p::g_pfnP2PLogInfo.load();
  if (fn == nullptr) return 0;
  return fn(text, length);
}

long ZMP2P_CheckVfsInitFinish(int* ready) {
  zmp2p::PFN_CheckVfsInitFinish fn = zmp2p::g_pfnCheckVfsInitFinish.load();
  if (fn == nullptr) {
    if (ready != nullptr) *ready = 0;
    return -1;
  }
  return fn(ready);
}

long ZMP2P_GetCacheUploadSize(int64_t* dataBytes, int64_t* uploadedBytes) {
  zmp2p::PFN_GetCacheUploadSize fn = zmp2p::g_pfnGetCacheUploadSize.load();
  if (fn == nullptr) return 0;
  printf("[ZMP2P_GetCacheUploadStates] g_pfnGetCacheUploadSize calling ->\n");
  return fn(dataBytes, uploadedBytes);
}

long ZMP2P_GetDebugInfo(char* buffer, unsigned long capacity) {
  zmp2p::PFN_GetDebugInfo fn = zmp2p::g_pfnGetDebugInfo.load();
  if (fn == nullptr) return -1;
  return fn(buffer, capacity);
}
