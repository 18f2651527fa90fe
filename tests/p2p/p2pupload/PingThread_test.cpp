// The ping test against a loopback UDP responder, inside a private network
// namespace (the daemon's UDP service binds its fixed port range).
#include "p2p/p2pupload/PingThread.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/p2pservice/base/P2PConfig.h"
#include "p2p/p2pupload/UploadTestProtocol.h"
#include "p2p/p2pupload/UploadTestServer.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/UdpService.h"
#include "support/NetNamespace.h"
#include "support/OwnProcess.h"
#include "support/UdpPeer.h"
#include "support/WaitFor.h"

// These cases need a process of their own: the UDP service singleton keeps the port an earlier case
// bound.
VIDHUB_OWN_PROCESS("PingTest.*");

using publiclib::Singleton;
using testsupport::UdpPeer;
using testsupport::WaitFor;

namespace {

std::mutex g_lock;
std::vector<unsigned long> g_costs;

int RecordCost(void* /*user*/, unsigned long costMs) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_costs.push_back(costMs);
  return 0;
}

size_t Published() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_costs.size();
}

unsigned long Cost(size_t i) {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_costs.at(i);
}

std::string Reply(uint32_t seq, size_t len = 8) {
  unsigned char bytes[uploadtest::kPingProbeBytes];
  uploadtest::EncodePingProbe(seq, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), len);
}

uint32_t SeqOf(const std::string& probe) {
  uint32_t seq = 0;
  EXPECT_TRUE(uploadtest::DecodePingReply(probe.data(), static_cast<int>(probe.size()), seq));
  return seq;
}

class PingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
    {
      std::lock_guard<std::mutex> lock(g_lock);
      g_costs.clear();
    }
    P2PConfig::Uptest_Sever_Address = "127.0.0.1";
    PingThread::ProbeIntervalMs = 300;
    server.reset(new UdpPeer());
    ASSERT_TRUE(server->Ok());
    UploadTestServer::PingPort = server->Port();
    udp = Singleton<publiclib::UdpService>::GetInstance();
  }
  void TearDown() override {
    ping.reset();
    if (udp != nullptr) udp->Uninit();
  }

  // Runs the ping thread while `respond` answers the probes of one series;
  // the cost the series published.
  unsigned long OneSeries(const std::function<void(UdpPeer&)>& respond) {
    ping.reset(new PingThread());
    ping->SetCallback(&RecordCost, nullptr);
    EXPECT_TRUE(ping->Start());
    respond(*server);
    EXPECT_TRUE(WaitFor([] { return Published() >= 1; }, 5000));
    return Published() >= 1 ? Cost(0) : 0;
  }

  std::unique_ptr<UdpPeer> server;
  std::unique_ptr<PingThread> ping;
  publiclib::UdpService* udp = nullptr;
};

// Each probe: 20 bytes, magic 61236 and sequence numbers 1, 2, 3; replies
// carrying seq + 1 are timed.
TEST_F(PingTest, RepliesToEveryProbeAreTimed) {
  ASSERT_TRUE(udp->Init());
  std::vector<std::string> probes;
  const unsigned long cost = OneSeries([&](UdpPeer& peer) {
    for (int i = 0; i < 3; ++i) {
      std::string probe;
      unsigned short from = 0;
      ASSERT_TRUE(peer.Recv(&probe, 3000, &from));
      probes.push_back(probe);
      usleep(40000);
      peer.SendTo(from, Reply(SeqOf(probe) + 1));
    }
  });
  ASSERT_EQ(probes.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(probes[i].size(), 20u);
    EXPECT_EQ(probes[i].substr(0, 8), Reply(i + 1)) << i;
    EXPECT_EQ(probes[i].substr(8), std::string(12, '\0')) << i;
  }
  EXPECT_GE(cost, 40u);
  EXPECT_LT(cost, 1000u);
}

// Probes without a matching reply count 1000 ms each: silent, late (a reply
// to the first probe after the second was sent) and short replies.
TEST_F(PingTest, UnmatchedProbesCountOneSecond) {
  ASSERT_TRUE(udp->Init());
  const struct {
    const char* name;
    std::function<void(UdpPeer&)> respond;
    unsigned long low, high;  // published cost in [low, high)
  } cases[] = {
      {"only the second answered, after 100 ms",
       [](UdpPeer& peer) {
         std::string probe;
         unsigned short from = 0;
         for (int i = 0; i < 3; ++i) {
           ASSERT_TRUE(peer.Recv(&probe, 3000, &from));
           if (i == 1) {
             usleep(100000);
             peer.SendTo(from, Reply(3));
           }
         }
       },
       700, 1000},
      {"late reply to the first probe",
       [](UdpPeer& peer) {
         std::string probe;
         unsigned short from = 0;
         ASSERT_TRUE(peer.Recv(&probe, 3000, &from));
         ASSERT_TRUE(peer.Recv(&probe, 3000, &from));
         peer.SendTo(from, Reply(2));  // matches probe 1, now no longer in flight
         ASSERT_TRUE(peer.Recv(&probe, 3000, &from));
         peer.SendTo(from, Reply(4));
       },
       666, 1000},
      {"short replies",
       [](UdpPeer& peer) {
         std::string probe;
         unsigned short from = 0;
         for (uint32_t i = 1; i <= 3; ++i) {
           ASSERT_TRUE(peer.Recv(&probe, 3000, &from));
           peer.SendTo(from, Reply(i + 1, 7));  // the missing byte would be 0
           peer.SendTo(from, Reply(i + 1, 4));
         }
       },
       1000, 1001},
      {"silent", [](UdpPeer&) {}, 1000, 1001},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(g_lock);
      g_costs.clear();
    }
    const unsigned long cost = OneSeries(c.respond);
    EXPECT_GE(cost, c.low) << c.name;
    EXPECT_LT(cost, c.high) << c.name;
    ping.reset();
    std::string stray;
    while (server->Recv(&stray, 50)) {
    }
  }
}

// A series follows every signal, signals during a series included; without
// one the thread sleeps (10000 s).
TEST_F(PingTest, EachSignalStartsOneMoreSeries) {
  ASSERT_TRUE(udp->Init());
  ping.reset(new PingThread());
  ping->SetCallback(&RecordCost, nullptr);
  ASSERT_TRUE(ping->Start());
  ping->Signal();
  ping->Signal();
  EXPECT_TRUE(WaitFor([] { return Published() >= 3; }, 8000));
  usleep(500000);
  EXPECT_EQ(Published(), 3u);
  int probes = 0;
  std::string probe;
  while (server->Recv(&probe, 50)) ++probes;
  EXPECT_EQ(probes, 9);
}

// Every series starts from 1000 ms per probe: a silent series after an
// answered one publishes 1000, not the earlier costs.
TEST_F(PingTest, EachSeriesStartsFromOneSecondPerProbe) {
  ASSERT_TRUE(udp->Init());
  const unsigned long first = OneSeries([](UdpPeer& peer) {
    for (int i = 0; i < 3; ++i) {
      std::string probe;
      unsigned short from = 0;
      ASSERT_TRUE(peer.Recv(&probe, 3000, &from));
      peer.SendTo(from, Reply(SeqOf(probe) + 1));
    }
  });
  EXPECT_LT(first, 1000u);
  std::string probe;
  while (server->Recv(&probe, 50)) {
  }
  ping->Signal();  // a second series, left unanswered
  ASSERT_TRUE(WaitFor([] { return Published() >= 2; }, 5000));
  EXPECT_EQ(Cost(1), 1000u);
}

// Without the UDP socket nothing is sent and every series publishes 1000.
TEST_F(PingTest, NoSocketSendsNothingAndPublishesOneSecond) {
  const unsigned long cost = OneSeries([](UdpPeer&) {});
  EXPECT_EQ(cost, 1000u);
  EXPECT_EQ(ping->SendData(0), -1);
  std::string probe;
  EXPECT_FALSE(server->Recv(&probe, 100));
}

}  // namespace
