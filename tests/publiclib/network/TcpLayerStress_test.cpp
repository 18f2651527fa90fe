// Many threads create, connect and close links at once: every record queued
// must reach the layer, get exactly one connect callback and leave it again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "publiclib/Singleton.h"
#include "publiclib/network/TcpLayer.h"
#include "publiclib/network/TcpLink.h"
#include "support/WaitFor.h"

using publiclib::TcpLayer;
using publiclib::TcpLink;

namespace {

// A loopback listener that never accepts: the kernel completes the
// handshakes up to the backlog, so every connect succeeds.
class SilentListener {
 public:
  explicit SilentListener(int backlog) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(m_fd, backlog) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    m_port = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    if (m_fd >= 0) close(m_fd);
  }
  unsigned short Port() const { return m_port; }

 private:
  int m_fd = -1;
  unsigned short m_port = 0;
};

// Counts the callbacks of all its links (layer thread, under the layer lock).
struct Counter {
  void OnConnect(long, int err) { (err == 0 ? connected : failed).fetch_add(1); }
  void OnRecv(long, int, const char*, int) {}
  void OnError(long, int) { errors.fetch_add(1); }
  void OnClose(long, bool) {}
  std::atomic<int> connected{0};
  std::atomic<int> failed{0};
  std::atomic<int> errors{0};
};

}  // namespace

TEST(TcpLayerStress, RecordsQueuedFromManyThreadsAreAllServed) {
  TcpLayer* layer = publiclib::Singleton<TcpLayer>::GetInstance();
  ASSERT_NE(layer, nullptr);
  ASSERT_TRUE(layer->StartThread());
  // Stays below the select limit of 1024 descriptors.
  const int kThreads = 8, kPerThread = 60, kRounds = 4;
  const int kLinks = kThreads * kPerThread;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    SilentListener listener(kLinks);
    ASSERT_NE(listener.Port(), 0);
    Counter counter;
    std::vector<std::unique_ptr<TcpLink<Counter>>> links(kLinks);
    std::atomic<int> ready{0};
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
          links[i].reset(new TcpLink<Counter>());
          links[i]->SetOwner(&counter, &Counter::OnConnect, &Counter::OnRecv, &Counter::OnError,
                             &Counter::OnClose);
          if (links[i]->Create() && links[i]->Connect(0x7F000001u, listener.Port(), 5000) == 0)
            created.fetch_add(1);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    ASSERT_EQ(created.load(), kLinks);
    EXPECT_TRUE(testsupport::WaitFor([&] { return counter.connected.load() == kLinks; }, 5000))
        << counter.connected.load() << " of " << kLinks << " links connected";
    EXPECT_EQ(counter.failed.load(), 0);
    EXPECT_EQ(counter.errors.load(), 0);
    EXPECT_EQ(layer->RecordCount(), static_cast<size_t>(kLinks));

    // Closed from several threads at once; every record leaves the layer.
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) links[i]->Close();
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_TRUE(testsupport::WaitFor([&] { return layer->RecordCount() == 0; }, 3000))
        << layer->RecordCount() << " records left";
    EXPECT_LE(counter.connected.load(), kLinks);
  }
  layer->StopThread();
}
