#include "DownloadManager.h"

#include "GlobalInfo.h"
#include "log/LogService.h"
#include "publiclib/Singleton.h"
#include "publiclib/TimerThread.h"
#include "publiclib/network/TcpLayer.h"
#include "publiclib/network/UdpService.h"

namespace download_manager {

int dmInit(const char* cachePath) {
  // 1. log service
  LogService_Init(cachePath);

  // 2. global state
  if (GlobalInfo* global = publiclib::Singleton<GlobalInfo>::GetInstance()) global->Init(cachePath);

  // 3. timer thread
  if (publiclib::TimerThread* timers = publiclib::Singleton<publiclib::TimerThread>::GetInstance())
    timers->StartThread();

  // 4. TCP layer
  if (publiclib::TcpLayer* tcp = publiclib::Singleton<publiclib::TcpLayer>::GetInstance())
    tcp->StartThread();

  // 5. UDP service
  if (publiclib::UdpService* udp = publiclib::Singleton<publiclib::UdpService>::GetInstance())
    udp->Init();

  // 6. UDP adapter and the HTTP client's socket layer

  // 7. P2P disk cache

  // 8. virtual-file manager

  // 9. P2P downloader

  // 10. download engine and local HTTP server

  // 11. report queue

  // 12. ORB report helper

  // 13. prepush manager

  // 14. configuration sync

  return 0;
}

int dmDeInit() {
  // 1. configuration sync

  // 2. prepush manager

  // 3. ORB report helper

  // 4. report queue

  // 5. download engine and local HTTP server

  // 6. P2P downloader

  // 7. virtual-file manager

  // 8. P2P disk cache

  // 9. UDP adapter and the HTTP client's socket layer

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

  // 14. free the foundation singletons: UDP service, TCP layer, timer thread
  delete publiclib::Singleton<publiclib::UdpService>::m_pInstance.exchange(nullptr);
  delete publiclib::Singleton<publiclib::TcpLayer>::m_pInstance.exchange(nullptr);
  delete publiclib::Singleton<publiclib::TimerThread>::m_pInstance.exchange(nullptr);

  // 15. log service
  LogService_DeInit();

  return 0;
}

}  // namespace download_manager
