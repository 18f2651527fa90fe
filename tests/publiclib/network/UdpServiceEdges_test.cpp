// The service lock as a promise to session owners, and re-keying next to
// another session. Each case runs in a private network namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "publiclib/Mutex.h"
#include "publiclib/network/UdpService.h"
#include "support/NetNamespace.h"
#include "support/UdpPeer.h"
#include "support/WaitFor.h"

using publiclib::UdpService;
using publiclib::UdpSession;
using testsupport::UdpPeer;

namespace {

const unsigned kLoopback = 0x7F000001u;

// Counts its datagrams. The plain members are only touched by callbacks and
// by a thread that holds the service's lock.
class Owner {
 public:
  Owner() { session.SetOwner(this, &Owner::OnRecv, &Owner::OnError); }
  ~Owner() {
    if (UdpService* service = publiclib::Singleton<UdpService>::m_pInstance.load())
      service->Unregister(&session);
  }
  void OnRecv(int, const char* data, int len, unsigned, unsigned short) {
    ++plainCount;
    last.assign(data, static_cast<size_t>(len));
    if (hook) hook();
    count.fetch_add(1);
  }
  void OnError(int) {}

  UdpSession<Owner> session;
  std::function<void()> hook;  // runs inside each datagram callback
  int plainCount = 0;
  std::string last;
  std::atomic<int> count{0};
};

class UdpServiceEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
    service = publiclib::Singleton<UdpService>::GetInstance();
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(service->Init());
  }
  void TearDown() override {
    if (service != nullptr) service->Uninit();
  }
  UdpService* service = nullptr;
};

}  // namespace

// A callback runs while its thread holds the service's lock: another thread
// that bumps a counter under that lock never does so during a callback, and
// every datagram sent is handed over once.
TEST_F(UdpServiceEdges, CallbacksRunUnderTheServiceLock) {
  UdpPeer peer;
  Owner owner;
  int guarded = 0;  // touched only under the service's lock
  int overlaps = 0;
  owner.hook = [&] {
    const int before = guarded;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (guarded != before) ++overlaps;
  };
  owner.session.Create(kLoopback, peer.Port());
  std::atomic<bool> stop{false};
  std::thread toucher([&] {
    while (!stop.load()) {
      {
        publiclib::AutoLock lock(service->GetLock());
        ++guarded;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  const int kDatagrams = 40;
  for (int i = 0; i < kDatagrams; ++i) {
    ASSERT_TRUE(peer.SendTo(service->GetLocalPort(), "d" + std::to_string(i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool all = testsupport::WaitFor([&] { return owner.count.load() == kDatagrams; }, 5000);
  stop = true;
  toucher.join();
  EXPECT_TRUE(all) << owner.count.load() << " of " << kDatagrams;
  publiclib::AutoLock lock(service->GetLock());
  EXPECT_EQ(overlaps, 0) << "callbacks ran while another thread held the lock";
  EXPECT_GT(guarded, 0);
  EXPECT_EQ(owner.plainCount, kDatagrams);
  EXPECT_EQ(owner.last, "d" + std::to_string(kDatagrams - 1));
}

// A session that moves to a new key drops only its own old entry: another
// session that took over that key keeps it.
TEST_F(UdpServiceEdges, RekeyAfterAnotherTookTheOldKey) {
  UdpPeer a, b;
  Owner first, second, catchAll;
  catchAll.session.Create(0, 0);
  first.session.Create(kLoopback, a.Port());
  second.session.Create(kLoopback, a.Port());  // takes a's key over
  first.session.Create(kLoopback, b.Port());
  EXPECT_EQ(service->SessionCount(), 3u);
  EXPECT_EQ(service->Lookup({kLoopback, a.Port()}), &second.session);
  EXPECT_EQ(service->Lookup({kLoopback, b.Port()}), &first.session);

  ASSERT_TRUE(a.SendTo(service->GetLocalPort(), "to-second"));
  ASSERT_TRUE(b.SendTo(service->GetLocalPort(), "to-first"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return second.count == 1 && first.count == 1; }, 3000));
  publiclib::AutoLock lock(service->GetLock());
  EXPECT_EQ(second.last, "to-second");
  EXPECT_EQ(first.last, "to-first");
  EXPECT_EQ(catchAll.count.load(), 0);
}
