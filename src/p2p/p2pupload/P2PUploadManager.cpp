#include "p2p/p2pupload/P2PUploadManager.h"

#include <stdio.h>

#include "GlobalInfo.h"
#include "p2p/p2pservice/P2PConfig.h"
#include "p2p/p2pservice/P2PGlobalInfo.h"
#include "p2p/p2pvfs/P2PBitmapHelper.h"
#include "p2p/p2pvfs/P2PUploadHelper.h"
#include "p2p/p2pupload/UploadTester.h"
#include "publiclib/Singleton.h"

P2PUploadManager::P2PUploadManager()
    : curUploadSpeedLimit(200),
      maxUploadSpeedLimit(P2PConfig::P2PUploadSpeedNormalLimit.load()),
      minUploadSpeed(P2PConfig::P2PUploadSpeedMinLimit.load()),
      bitmapReqLimit(100) {}

int P2PUploadManager::Start() {
  if (UploadTester* tester = publiclib::Singleton<UploadTester>::GetInstance()) {
    tester->StartTcpUploadTest();
    tester->StartPingTest();
  }
  return 0;
}

int P2PUploadManager::Stop() {
  if (UploadTester* tester = publiclib::Singleton<UploadTester>::m_pInstance.load()) {
    tester->StopTcpUploadTest();
    tester->PingTest().Join(publiclib::Thread::kInfinite);
  }
  return 0;
}

int P2PUploadManager::setUploadSpeedLimit(int kbps) {
  if (kbps <= 0) return 0;
  publiclib::AutoLock lock(queueMutex);
  maxUploadSpeedLimit = kbps;
  if (kbps < curUploadSpeedLimit) {
    curUploadSpeedLimit = kbps;
    GlobalInfo::P2PUploadSpeedLimit = kbps;
  }
  return 0;
}

void P2PUploadManager::setMinUploadSpeed(int kbps) {
  publiclib::AutoLock lock(queueMutex);
  minUploadSpeed = kbps < 0 ? 0 : kbps;
}

int P2PUploadManager::setMinUploadSpeedForOnePeer(int kbps) {
  if (kbps <= 0) return 2;
  publiclib::AutoLock lock(queueMutex);
  if (maxUploadSpeedLimit > 0) bitmapReqLimit = maxUploadSpeedLimit / kbps;
  return 0;
}

int P2PUploadManager::handleP2PRequest(const char*, unsigned short, const char* data, int len) {
  if (GlobalInfo::UploadForbid.load()) return -1;
  int head = 0;
  if (ClientProtocolAdapter::resloveProtocolHeadCmd(data, len, head) != 0) return 1;
  if (head == P2P_HEAD_BITMAP_REQ) {
    ++zmp2p::P2PGlobalInfo::PSHBInfo.bitmapReqCounter;
    P2PBitmapInfo info;
    return P2PBitmapHelper::acceptBitmapRequest(data, len, info);
  }
  if (head == P2P_HEAD_DATA_REQ) {
    P2PDataInfo info;
    const int r = P2PUploadHelper::acceptDataRequest(data, len, info);
    if (r == 0) zmp2p::P2PGlobalInfo::PSHBInfo.dataReqCounter += info.pieceCount;
    return r;
  }
  return 0;
}

int P2PUploadManager::getCurUploadSpeedLimit() {
  publiclib::AutoLock lock(queueMutex);
  return curUploadSpeedLimit;
}

int P2PUploadManager::getMaxUploadSpeedLimit() {
  publiclib::AutoLock lock(queueMutex);
  return maxUploadSpeedLimit;
}

int P2PUploadManager::getMinUploadSpeed() {
  publiclib::AutoLock lock(queueMutex);
  return minUploadSpeed;
}

int P2PUploadManager::getBitmapReqLimit() {
  publiclib::AutoLock lock(queueMutex);
  return bitmapReqLimit;
}

std::string& P2PUploadManager::getStatInfo(std::string& out) {
  out = "==> P2PUpload Stat";
  publiclib::AutoLock lock(debugMutex);
  const size_t entries = 0;  // bitmap requests join with the upload service
  char line[64];
  snprintf(line, sizeof(line), "  P2PBitmapInfoReq size:%zu ", entries);
  out += line;
  out += "\r\n";
  return out;
}
