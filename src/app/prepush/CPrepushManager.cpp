#include "app/prepush/CPrepushManager.h"

#include <ctype.h>
#include <stdio.h>

#include "GlobalInfo.h"
#include "app/prepush/ClientKey.h"
#include "app/prepush/meshcoreEx.h"
#include "log/LogService.h"
#include "p2p/p2pservice/P2PCommon.h"

CPrepushManager::CPrepushManager() {}

void CPrepushManager::Start() {
  m_checkTime.Go();
  StartClientKeyModule();
  if (!m_pRouterTask) m_pRouterTask.reset(new RouterPrepushTask());
  m_timer.Start(this, &CPrepushManager::OnTimer, 1000);
  m_pRouterTask->Start();
  StartModule();
}

void CPrepushManager::Stop() {
  m_checkTime.Stop();
  StopClientKeyModule();
  m_timer.Stop();
  m_hlsManager.StopAllTask();
  if (m_pRouterTask) m_pRouterTask->Stop();
  ZMP2P_Uninit();
  printf("PrePushManager exit !!!\n");
  fflush(stdout);
}

// ---------------------------------------------------------------------------
// External module

std::string CPrepushManager::BuildGuid(const std::string& mac) {
  if (mac.empty()) return "6fe649f2-17dc-5792-f60a-3cbf72a4b080";
  std::string guid;
  guid.reserve(36);
  for (size_t k = 0; k < 32; ++k) {
    if (k == 8 || k == 12 || k == 16 || k == 20) guid += '-';
    guid += mac[k % mac.size()];
  }
  return guid;
}

bool CPrepushManager::isMac(const std::string& text) {
  for (unsigned char c : text)
    if (!isalnum(c)) return false;
  return true;
}

std::string CPrepushManager::AddDeliForMac(const std::string& text) {
  if (text.size() != 12 || !isMac(text)) return "Unknown";
  std::string out;
  for (size_t i = 0; i < 12; i += 2) {
    if (i > 0) out += ':';
    out.append(text, i, 2);
  }
  return out;
}

void CPrepushManager::StartModule() {
  ZMP2P_LoadModule();

  const std::string mac = getLocalMac();
  const std::string guid = BuildGuid(mac);
  printf("Set GUID %s\n", guid.c_str());
  const std::string hlsPath = m_storagePath + "hls";
  ZMP2P_SetUserData("guid", guid.c_str());
  ZMP2P_SetUserData("platform", "981207");
  ZMP2P_SetUserData("charge_log_dir", "./");
  ZMP2P_SetUserData("cache_dir", hlsPath.c_str());
  ZMP2P_SetUserData("video_dir", hlsPath.c_str());
  ZMP2P_SetUserData("data_dir", hlsPath.c_str());
  ZMP2P_SetUserData("mac", AddDeliForMac(mac).c_str());

  const int init = ZMP2P_Init(nullptr);
  LOG_AT(LOG_INFO, "ZMP2P_Init %d", init);

  // The command line's size in GB, products in 64 bits.
  const int64_t gb = GlobalInfo::CacheSpaceSizeFromParam;
  GlobalInfo::CacheSpaceSizeSet = gb > 0 ? gb << 30 : kDefaultCacheBytes;
  m_hlsManager.m_MaxCacheSize = GlobalInfo::CacheSpaceSizeSet.load();
  const std::string mb = std::to_string(gb > 0 ? gb * 1024 : 51200);
  ZMP2P_SetUserData("max_cache_size_mb", mb.c_str());

  m_hlsManager.StartAllTask();

  fprintf(stderr, "PrePushManager path:%s\n", hlsPath.c_str());
  fflush(stdout);
}

void CPrepushManager::OnTimer(int, int) {
  // The prepush query, task lists and HLS steps join here once they stand.
}
