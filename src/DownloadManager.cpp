#include "DownloadManager.h"

#include "CachePaths.h"
#include "GlobalConfig.h"
#include "GlobalInfo.h"
#include "HttpReport.h"
#include "ORBReportHelper.h"
#include "app/prepush/CPrepushManager.h"
#include "log/LogService.h"
#include "media_cache_system/iMediaCacheSystem.h"
#include "p2p/p2pservice/P2PDownloader.h"
#include "p2p/p2pservice/base/NetLayerAdapter.h"
#include "p2p/p2pvfs/P2PCacheManager.h"
#include "p2p/p2pvfs/P2PVirtualFileManager.h"
#include "proxy/api/downloader.h"
#include "publiclib/Singleton.h"
#include "publiclib/TimerThread.h"
#include "publiclib/network/Dns.h"
#include "publiclib/network/TcpLayer.h"
#include "publiclib/network/UdpService.h"

namespace download_manager {

namespace {
StepObserver g_observer = nullptr;
NXMediaCacheSystem::iMediaCacheSystem* g_mcs = nullptr;
void Step(const char* name) {
  if (g_observer != nullptr) g_observer(name);
}
}  // namespace

void SetStepObserver(StepObserver observer) { g_observer = observer; }

int dmInitMCS() {
  // The index lives under the cache it indexes ("<cache>/db/mcs.db"), not in
  // the working directory, which the daemon does not own and which may be
  // read-only or shared by another cache; memory mode has no path.
  const std::string& path = GlobalInfo::CacheDBPath;
  if (path.empty()) {
    LOG_AT(LOG_ERROR, "[Config]data directory is empty.");
    return 2;
  }
  LOG_AT(LOG_INFO, "[dmInitMCS]mcs db path:%s.", path.c_str());
  NXMediaCacheSystem::MCSConfig config;
  config.dbPath = path;
  NXMediaCacheSystem::iMediaCacheSystem* mcs = nullptr;
  const int r = NXMediaCacheSystem::mcsInit(&config, &mcs);
  g_mcs = mcs;
  return r == 0 ? 0 : 1;
}

NXMediaCacheSystem::iMediaCacheSystem* getMCS() { return g_mcs; }

int dmInit(const char* cachePath) {
  // 1. log service
  Step("log service");
  LogService_Init(cachePath);

  // 2. global state
  Step("global state");
  if (GlobalInfo* global = publiclib::Singleton<GlobalInfo>::GetInstance()) global->Init(cachePath);

  // 3. timer thread
  Step("timer thread");
  if (publiclib::TimerThread* timers = publiclib::Singleton<publiclib::TimerThread>::GetInstance())
    timers->StartThread();

  // 4. TCP layer
  Step("tcp layer");
  if (publiclib::TcpLayer* tcp = publiclib::Singleton<publiclib::TcpLayer>::GetInstance())
    tcp->StartThread();

  // 5. UDP service
  Step("udp service");
  if (publiclib::UdpService* udp = publiclib::Singleton<publiclib::UdpService>::GetInstance())
    udp->Init();

  // 6. UDP adapter and the HTTP client's socket layer
  Step("udp adapter");
  NetLayerAdapter* adapter = publiclib::Singleton<NetLayerAdapter>::GetInstance();
  if (adapter != nullptr) adapter->Init();

  // 7. P2P disk cache
  Step("p2p disk cache");
  P2PCacheManager::Init(GlobalInfo::DataDir.c_str());

  // 8. virtual-file manager
  Step("virtual-file manager");
  if (P2PVirtualFileManager* vfm = publiclib::Singleton<P2PVirtualFileManager>::GetInstance())
    vfm->Init();

  // 9. P2P downloader
  Step("p2p downloader");
  P2PDownloader::Init(adapter);

  // 10. download engine and local HTTP server
  Step("download engine");
  downloader::Init("");

  // 11. report queue
  Step("report queue");
  if (HttpReport* reports = publiclib::Singleton<HttpReport>::GetInstance()) reports->Start();

  // 12. ORB report helper
  Step("orb report helper");
  ORBReportHelper::Init();

  // 13. prepush manager
  Step("prepush manager");
  if (CPrepushManager* prepush = publiclib::Singleton<CPrepushManager>::GetInstance()) {
    if (cachePath != nullptr) {
      prepush->SetStoragePath(cachepaths::PrepushDir(cachePath));
    }
    prepush->Start();
  }

  // 14. configuration sync
  Step("configuration sync");
  if (GlobalConfig* config = publiclib::Singleton<GlobalConfig>::GetInstance()) config->Init();

  return 0;
}

int dmDeInit() {
  // 1. configuration sync
  if (GlobalConfig* config = publiclib::Singleton<GlobalConfig>::m_pInstance.load())
    config->DeInit();

  // 2. prepush manager
  if (CPrepushManager* prepush = publiclib::Singleton<CPrepushManager>::GetInstance())
    prepush->Stop();

  // 3. ORB report helper
  ORBReportHelper::DeInit();

  // 4. report queue
  if (HttpReport* reports = publiclib::Singleton<HttpReport>::m_pInstance.load()) reports->Stop();

  // 5. download engine and local HTTP server
  downloader::DeInit();

  // 6. P2P downloader
  P2PDownloader::DeInit();

  // 7. virtual-file manager
  if (P2PVirtualFileManager* vfm = publiclib::Singleton<P2PVirtualFileManager>::GetInstance())
    vfm->DeInit();

  // 8. P2P disk cache
  P2PCacheManager::DeInit();

  // 9. UDP adapter and the HTTP client's socket layer
  if (NetLayerAdapter* adapter = publiclib::Singleton<NetLayerAdapter>::GetInstance())
    adapter->DeInit();

  // 10. global state
  if (GlobalInfo* global = publiclib::Singleton<GlobalInfo>::GetInstance()) global->DeInit();

  // 11. UDP service
  if (publiclib::UdpService* udp = publiclib::Singleton<publiclib::UdpService>::m_pInstance.load())
    udp->Uninit();

  // 12. TCP layer
  if (publiclib::TcpLayer* tcp = publiclib::Singleton<publiclib::TcpLayer>::m_pInstance.load())
    tcp->StopThread();

  // 13. timer thread
  if (publiclib::TimerThread* timers =
          publiclib::Singleton<publiclib::TimerThread>::m_pInstance.load())
    timers->StopThread();
  // The resolver's threads end with them (a busy one after its lookup).
  publiclib::Dns::Stop();

  // 14. free the foundation singletons: UDP service, TCP layer, timer thread
  delete publiclib::Singleton<publiclib::UdpService>::m_pInstance.exchange(nullptr);
  delete publiclib::Singleton<publiclib::TcpLayer>::m_pInstance.exchange(nullptr);
  delete publiclib::Singleton<publiclib::TimerThread>::m_pInstance.exchange(nullptr);

  // 15. log service
  LogService_DeInit();

  return 0;
}

}  // namespace download_manager

namespace download_manager {

void dmSetVideoStorageState(const char* path, int state) {
  if (path != nullptr) LOG_AT(LOG_INFO, "dmSetVideoStorageState(%s, %d)", path, state);
}

std::string dmGetCurrentVideoStorage() { return "/// To-do"; }

std::string dmGetVideoStorageDirectory(const char*) { return "/// To-do"; }

int dmGetVideoStorageState(const char*) { return -1; }

}  // namespace download_manager
