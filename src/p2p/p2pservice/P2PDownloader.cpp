/*
 * Drives the P2P base service and the upload manager together at start-up and shut-down. Init
 * fills a server record from P2PConfig, hands it with the adapter to the base service, starts that
 * service and then the upload manager; DeInit stops them in the same order.
 */
#include "p2p/p2pservice/P2PDownloader.h"

#include "p2p/p2pservice/P2PBaseService.h"
#include "p2p/p2pservice/TPTService.h"
#include "p2p/p2pservice/base/P2PConfig.h"
#include "p2p/p2pupload/P2PUploadManager.h"
#include "publiclib/Singleton.h"

namespace {
const uint16_t kRedirectPort = 8000;
}  // namespace

void P2PDownloader::FillServerParams(P2PBaseService_ServerParams& params) {
  params.stunHost = P2PConfig::Stun_Sever_Address;
  params.stunPort = P2PConfig::StunServerPort;
  params.punchHost = P2PConfig::Punch_Sever_Address;
  params.punchPort = P2PConfig::PunchServerPort;
  params.tptHost = P2PConfig::Tpt_Sever_Address;
  params.tptBackupHost = P2PConfig::Tpt_Sever_Address_BK;
  // A snapshot of an atomic: params does not follow later changes of TptPort.
  params.tptPort = TPTService::TptPort.load();
  params.redirectHost = P2PConfig::Redirect_Sever_Address;
  params.redirectBackupHost = P2PConfig::Redirect_Sever_Address_BK;
  params.redirectPort = kRedirectPort;
}

int P2PDownloader::InitP2PService(NetLayerAdapter* adapter) {
  if (adapter == nullptr) return 2;
  P2PBaseService_ServerParams params;
  FillServerParams(params);
  if (P2PBaseService* base = P2PBaseService::GetInstance())
    base->InitP2PBaseService(adapter, params);
  return 0;
}

int P2PDownloader::Init(NetLayerAdapter* adapter) {
  if (adapter == nullptr) return 2;
  // The result can be ignored, because a null adapter, the one failure it reports, is ruled out
  // above. The call must come before StartP2PBaseService, which is given no servers itself.
  InitP2PService(adapter);
  if (P2PBaseService* base = P2PBaseService::GetInstance()) base->StartP2PBaseService();
  if (P2PUploadManager* upload = publiclib::Singleton<P2PUploadManager>::GetInstance())
    upload->Start();
  return 0;
}

int P2PDownloader::DeInit() {
  // Looks at the stored pointer instead of calling GetInstance, so shut-down passes over a service
  // that isn't there.
  if (P2PBaseService* base = publiclib::Singleton<P2PBaseService>::m_pInstance.load())
    base->StopP2PBaseService();
  if (P2PUploadManager* upload = publiclib::Singleton<P2PUploadManager>::m_pInstance.load())
    upload->Stop();
  return 0;
}

int P2PDownloader::StartP2PService() {
  if (P2PBaseService* base = P2PBaseService::GetInstance()) base->StartP2PBaseService();
  return 0;
}

int P2PDownloader::StopP2PService() {
  if (P2PBaseService* base = P2PBaseService::GetInstance()) base->StopP2PBaseService();
  return 0;
}
