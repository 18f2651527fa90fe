// The serving side on the shared UDP socket inside a private network
// namespace: a file cached on disk with its TPT side file, a fresh upload
// manager with its upload thread (no timer: the limit stays where a test
// sets it), and peers on loopback asking through the datagram dispatcher.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <chrono>
#include <string>
#include <vector>

#include "GlobalInfo.h"
#include "p2p/p2pservice/base/NetLayerAdapter.h"
#include "p2p/p2pupload/CachedFile.h"
#include "p2p/p2pupload/P2PUploadManager.h"
#include "p2p/p2pvfs/P2PCacheManager.h"
#include "publiclib/Singleton.h"
#include "publiclib/Thread.h"
#include "publiclib/network/UdpService.h"
#include "support/NetNamespace.h"
#include "support/TempDir.h"
#include "support/UdpPeer.h"

namespace p2ptest {

class ServedFileTest : public ::testing::Test {
 public:
  static constexpr uint32_t kTpt = 555;
  static constexpr int64_t kSize = 3 * (1 << 20) + 500;  // 64 KiB blocks, a short last one

 protected:
  void SetUp() override {
    if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
    ASSERT_FALSE(tmp.path().empty());
    ASSERT_EQ(0, P2PCacheManager::Init(tmp.path().c_str()));
    GlobalInfo::setDiskCacheLimit(100);
    GlobalInfo::setMemoryMode(false);
    GlobalInfo::UploadForbid = false;
    data.resize(size_t(kSize));
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 31 + 7);
    ASSERT_NO_FATAL_FAILURE(WriteCachedFile("served", data, kTpt));
    udp = publiclib::Singleton<publiclib::UdpService>::GetInstance();
    ASSERT_TRUE(udp != nullptr && udp->Init());
    net = publiclib::Singleton<NetLayerAdapter>::GetInstance();
    ASSERT_EQ(0, net->Init());
    manager = new P2PUploadManager;
    Current() = manager;
    net->SetDispatcher(Dispatch);
    ASSERT_EQ(0, manager->StartUploadThread());
  }
  void TearDown() override {
    if (net != nullptr) net->SetDispatcher(nullptr);
    // No datagram may still be on its way into the manager: the receive
    // thread ends before the manager goes, the socket (which the upload
    // thread sends on) after it.
    if (udp != nullptr) {
      udp->Stop();
      udp->Join(publiclib::Thread::kInfinite);
    }
    delete manager;  // joins the upload thread
    if (udp != nullptr) udp->Uninit();
    Current() = nullptr;
    if (net != nullptr) net->DeInit();
  }

  // Data responses received within ms, at most want of them.
  std::vector<std::string> Collect(testsupport::UdpPeer& peer, size_t want, int ms) {
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < want && std::chrono::steady_clock::now() < end) {
      std::string d;
      if (peer.Recv(&d, 100)) out.push_back(d);
    }
    return out;
  }

  testsupport::TempDir tmp;
  std::vector<char> data;
  publiclib::UdpService* udp = nullptr;
  NetLayerAdapter* net = nullptr;
  P2PUploadManager* manager = nullptr;

 private:
  static P2PUploadManager*& Current() {
    static P2PUploadManager* current = nullptr;
    return current;
  }
  static int Dispatch(const char* ip, unsigned short port, const char* bytes, int len) {
    return Current()->handleP2PRequest(ip, port, bytes, len);
  }
};

}  // namespace p2ptest
