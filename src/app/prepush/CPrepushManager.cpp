#include "app/prepush/CPrepushManager.h"

#include <stdio.h>

#include "GlobalInfo.h"
#include "app/prepush/ClientKey.h"

CPrepushManager::CPrepushManager() {}

void CPrepushManager::Start() {
  m_checkTime.Go();
  StartClientKeyModule();
  const long long gb = GlobalInfo::CacheSpaceSizeFromParam;
  GlobalInfo::CacheSpaceSizeSet = gb > 0 ? gb << 30 : kDefaultCacheBytes;
  m_hlsManager.m_MaxCacheSize = GlobalInfo::CacheSpaceSizeSet.load();
  m_timer.Start(this, &CPrepushManager::OnTimer, 1000);
}

void CPrepushManager::Stop() {
  m_checkTime.Stop();
  m_timer.Stop();
  printf("PrePushManager exit !!!\n");
  fflush(stdout);
}

void CPrepushManager::OnTimer(int, int) {
  // The prepush query, task lists and HLS steps join here once they stand.
}
