#include "publiclib/network/UdpService.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/NetNamespace.h"
#include "support/OwnProcess.h"
#include "support/UdpPeer.h"

// These cases need a process of their own: the UDP service singleton keeps the port an earlier case
// bound.
VIDHUB_OWN_PROCESS("UdpServiceTest.NoFreePortLeavesServiceWithoutThread");

using publiclib::UdpService;
using publiclib::UdpSession;
using testsupport::UdpPeer;

namespace {

struct Datagram {
  std::string data;
  unsigned ip;
  unsigned short port;
};

// Owner of one session that records its datagrams.
class Receiver {
 public:
  Receiver() { session.SetOwner(this, &Receiver::OnRecv, &Receiver::OnError); }
  // Unregistering takes the service's lock: once it returns no callback runs
  // or follows, so the members below may go.
  ~Receiver() {
    if (UdpService* service = publiclib::Singleton<UdpService>::m_pInstance.load())
      service->Unregister(&session);
  }
  void OnRecv(int err, const char* data, int len, unsigned ip, unsigned short port) {
    EXPECT_EQ(err, 0);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_got.push_back(Datagram{std::string(data, static_cast<size_t>(len)), ip, port});
    }
    m_cond.notify_all();
    if (hook) hook(this);
  }
  void OnError(int) {}
  bool WaitCount(size_t n, int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_got.size() >= n; });
  }
  std::vector<Datagram> Got() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_got;
  }

  UdpSession<Receiver> session;
  std::function<void(Receiver*)> hook;

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<Datagram> m_got;
};

// Every case runs in a private network namespace, so the daemon's own port
// range can be used without touching other processes.
class UdpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
    service = publiclib::Singleton<UdpService>::GetInstance();
    ASSERT_NE(service, nullptr);
  }
  void TearDown() override {
    if (service != nullptr) service->Uninit();
  }
  UdpService* service = nullptr;
};

const unsigned kLoopback = 0x7F000001u;

}  // namespace

TEST_F(UdpServiceTest, BindsFirstFreePortOfRange) {
  // Take the first two ports of the daemon's range.
  std::vector<int> taken;
  for (unsigned short port :
       {UdpService::kFirstPort, static_cast<unsigned short>(UdpService::kFirstPort + 1)}) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    taken.push_back(fd);
  }
  ASSERT_TRUE(service->Init());
  EXPECT_EQ(service->GetLocalPort(), UdpService::kFirstPort + 2);
  EXPECT_GE(service->GetSocket(), 0);
  EXPECT_FALSE(service->Init());  // a second call does nothing
  EXPECT_EQ(service->GetLocalPort(), UdpService::kFirstPort + 2);
  for (int fd : taken) close(fd);
}

TEST_F(UdpServiceTest, NoFreePortLeavesServiceWithoutThread) {
  UdpPeer holder(23000);
  ASSERT_TRUE(holder.Ok());
  service->SetPortRange(23000, 23000);
  EXPECT_FALSE(service->Init());
  EXPECT_EQ(service->GetLocalPort(), 0);
  EXPECT_EQ(service->GetThreadID(), 0u);
}

TEST_F(UdpServiceTest, RoutesBySenderThenCatchAll) {
  ASSERT_TRUE(service->Init());
  UdpPeer a, b;
  Receiver forA;
  std::unique_ptr<Receiver> catchAll(new Receiver());
  forA.session.Create(kLoopback, a.Port());
  catchAll->session.Create(0, 0);
  ASSERT_TRUE(a.SendTo(service->GetLocalPort(), "a1"));
  ASSERT_TRUE(a.SendTo(service->GetLocalPort(), "a2"));
  ASSERT_TRUE(b.SendTo(service->GetLocalPort(), "b1"));
  ASSERT_TRUE(forA.WaitCount(2, 2000));
  ASSERT_TRUE(catchAll->WaitCount(1, 2000));
  std::vector<Datagram> got = forA.Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "a1");
  EXPECT_EQ(got[1].data, "a2");
  EXPECT_EQ(got[0].ip, kLoopback);
  EXPECT_EQ(got[0].port, a.Port());
  got = catchAll->Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "b1");
  EXPECT_EQ(got[0].port, b.Port());

  // Without a catch-all the unclaimed datagram is dropped.
  catchAll.reset();
  EXPECT_EQ(service->SessionCount(), 1u);
  ASSERT_TRUE(b.SendTo(service->GetLocalPort(), "b2"));
  ASSERT_TRUE(a.SendTo(service->GetLocalPort(), "a3"));
  ASSERT_TRUE(forA.WaitCount(3, 2000));
  EXPECT_EQ(forA.Got().size(), 3u);
  EXPECT_EQ(forA.Got()[2].data, "a3");
}

TEST_F(UdpServiceTest, SessionRecreatedWithNewKey) {
  ASSERT_TRUE(service->Init());
  UdpPeer a, b;
  Receiver s, catchAll;
  catchAll.session.Create(0, 0);
  s.session.Create(kLoopback, a.Port());
  s.session.Create(kLoopback, b.Port());
  EXPECT_EQ(service->SessionCount(), 2u);  // the old key is gone
  ASSERT_TRUE(a.SendTo(service->GetLocalPort(), "from-a"));
  ASSERT_TRUE(b.SendTo(service->GetLocalPort(), "from-b"));
  ASSERT_TRUE(s.WaitCount(1, 2000));
  ASSERT_TRUE(catchAll.WaitCount(1, 2000));
  EXPECT_EQ(s.Got()[0].data, "from-b");
  EXPECT_EQ(catchAll.Got()[0].data, "from-a");

  // An old key with port 0 stays registered; the destructor still removes
  // every entry of the session.
  {
    Receiver t;
    t.session.Create(kLoopback, 0);
    t.session.Create(kLoopback, 4444);
    EXPECT_EQ(service->SessionCount(), 4u);
  }
  EXPECT_EQ(service->SessionCount(), 2u);
}

// Destroying a session removes only its own registrations.
TEST_F(UdpServiceTest, DestroyKeepsOtherSessionsRegistrations) {
  ASSERT_TRUE(service->Init());
  UdpPeer a;
  Receiver owner, catchAll;
  {
    Receiver early, oldCatchAll;
    early.session.Create(kLoopback, a.Port());
    owner.session.Create(kLoopback, a.Port());  // replaces early
    oldCatchAll.session.Create(0, 0);
    catchAll.session.Create(0, 0);  // replaces oldCatchAll
  }
  EXPECT_EQ(service->SessionCount(), 2u);
  EXPECT_EQ(service->Lookup({kLoopback, a.Port()}), &owner.session);
  EXPECT_EQ(service->Lookup({0, 0}), &catchAll.session);
  UdpPeer other;
  ASSERT_TRUE(a.SendTo(service->GetLocalPort(), "x"));
  ASSERT_TRUE(other.SendTo(service->GetLocalPort(), "y"));
  EXPECT_TRUE(owner.WaitCount(1, 2000));
  EXPECT_TRUE(catchAll.WaitCount(1, 2000));
}

// From inside a callback: destroy another session and register a new one.
TEST_F(UdpServiceTest, CallbackMayDestroyAndCreateSessions) {
  ASSERT_TRUE(service->Init());
  UdpPeer a, b;
  Receiver first, later;
  std::unique_ptr<Receiver> victim(new Receiver());
  victim->session.Create(kLoopback, b.Port());
  first.hook = [&](Receiver*) {
    victim.reset();
    later.session.Create(kLoopback, b.Port());
  };
  first.session.Create(kLoopback, a.Port());
  ASSERT_TRUE(a.SendTo(service->GetLocalPort(), "go"));
  ASSERT_TRUE(first.WaitCount(1, 2000));
  ASSERT_TRUE(b.SendTo(service->GetLocalPort(), "to-later"));
  ASSERT_TRUE(later.WaitCount(1, 2000));
  EXPECT_EQ(later.Got()[0].data, "to-later");
}

TEST_F(UdpServiceTest, LongDatagramIsTruncated) {
  ASSERT_TRUE(service->Init());
  UdpPeer a;
  Receiver all;
  all.session.Create(0, 0);
  std::string big(5000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(a.SendTo(service->GetLocalPort(), big));
  ASSERT_TRUE(all.WaitCount(1, 2000));
  EXPECT_EQ(all.Got()[0].data, big.substr(0, UdpService::kDatagramSize));
}

TEST_F(UdpServiceTest, UninitStopsThreadAndForgetsSessions) {
  ASSERT_TRUE(service->Init());
  Receiver s;
  s.session.Create(0, 0);
  EXPECT_NE(service->GetThreadID(), 0u);
  service->Uninit();
  EXPECT_EQ(service->GetSocket(), -1);
  EXPECT_EQ(service->GetThreadID(), 0u);
  EXPECT_EQ(service->SessionCount(), 0u);
}

// With nothing to receive the select thread sleeps (no pass at all); a burst
// of more datagrams than one round reads all arrives, in order; Uninit wakes
// the sleeping thread at once.
TEST_F(UdpServiceTest, IdleThreadSleepsAndBurstsAreDrained) {
  ASSERT_TRUE(service->Init());
  Receiver all;
  all.session.Create(0, 0);
  usleep(50 * 1000);
  const uint64_t passes = service->PassCount();
  usleep(400 * 1000);
  EXPECT_EQ(service->PassCount(), passes);

  UdpPeer a;
  const int kBurst = 3 * UdpService::kMaxPerWake + 7;
  for (int i = 0; i < kBurst; ++i)
    ASSERT_TRUE(a.SendTo(service->GetLocalPort(), std::to_string(i)));
  ASSERT_TRUE(all.WaitCount(kBurst, 5000));
  const std::vector<Datagram> got = all.Got();
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(got[i].data, std::to_string(i));
  EXPECT_LT(service->PassCount() - passes, static_cast<uint64_t>(kBurst));

  const auto t0 = std::chrono::steady_clock::now();
  service->Uninit();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(service->GetThreadID(), 0u);
}

// Descriptor 0 is a socket like any other.
TEST_F(UdpServiceTest, DescriptorZeroIsUsable) {
  close(0);
  ASSERT_TRUE(service->Init());
  EXPECT_EQ(service->GetSocket(), 0);
  UdpPeer a;
  Receiver all;
  all.session.Create(0, 0);
  ASSERT_TRUE(a.SendTo(service->GetLocalPort(), "zero"));
  ASSERT_TRUE(all.WaitCount(1, 2000));
  EXPECT_EQ(all.Got()[0].data, "zero");
}

// A callback runs while its thread holds the service's lock: another thread
// that bumps a counter under that lock never does so during a callback, and
// every datagram sent is handed over once.
TEST_F(UdpServiceTest, CallbacksRunUnderTheServiceLock) {
  ASSERT_TRUE(service->Init());
  UdpPeer peer;
  Receiver r;
  int guarded = 0;  // touched only under the service's lock
  int overlaps = 0;
  r.hook = [&](Receiver*) {
    const int before = guarded;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (guarded != before) ++overlaps;
  };
  r.session.Create(kLoopback, peer.Port());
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
  const bool all = r.WaitCount(kDatagrams, 5000);
  stop = true;
  toucher.join();
  EXPECT_TRUE(all) << r.Got().size() << " of " << kDatagrams;
  publiclib::AutoLock lock(service->GetLock());
  EXPECT_EQ(overlaps, 0) << "callbacks ran while another thread held the lock";
  EXPECT_GT(guarded, 0);
  const std::vector<Datagram> got = r.Got();
  ASSERT_EQ(got.size(), static_cast<size_t>(kDatagrams));
  for (int i = 0; i < kDatagrams; ++i) EXPECT_EQ(got[i].data, "d" + std::to_string(i));
}

// A session that moves to a new key drops only its own old entry: another
// session that took over that key keeps it.
TEST_F(UdpServiceTest, RekeyAfterAnotherTookTheOldKey) {
  ASSERT_TRUE(service->Init());
  UdpPeer a, b;
  Receiver first, second, catchAll;
  catchAll.session.Create(0, 0);
  first.session.Create(kLoopback, a.Port());
  second.session.Create(kLoopback, a.Port());  // takes a's key over
  first.session.Create(kLoopback, b.Port());
  EXPECT_EQ(service->SessionCount(), 3u);
  EXPECT_EQ(service->Lookup({kLoopback, a.Port()}), &second.session);
  EXPECT_EQ(service->Lookup({kLoopback, b.Port()}), &first.session);

  ASSERT_TRUE(a.SendTo(service->GetLocalPort(), "to-second"));
  ASSERT_TRUE(b.SendTo(service->GetLocalPort(), "to-first"));
  ASSERT_TRUE(second.WaitCount(1, 3000));
  ASSERT_TRUE(first.WaitCount(1, 3000));
  EXPECT_EQ(second.Got()[0].data, "to-second");
  EXPECT_EQ(first.Got()[0].data, "to-first");
  EXPECT_TRUE(catchAll.Got().empty());
}
