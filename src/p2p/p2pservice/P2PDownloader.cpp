#include "p2p/p2pservice/P2PDownloader.h"

#include "p2p/p2pupload/P2PUploadManager.h"
#include "publiclib/Singleton.h"

int P2PDownloader::Init(NetLayerAdapter* adapter) {
  if (adapter == nullptr) return 2;
  publiclib::Singleton<P2PUploadManager>::GetInstance();
  return 0;
}

int P2PDownloader::DeInit() { return 0; }
