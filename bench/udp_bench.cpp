// UDP receive throughput of the shared UDP service against a bare recvmmsg
// loop in the same run, and the idle wake-ups of the TCP layer and UDP
// service select threads. Runs in a private network
// namespace when the process may make one; otherwise on a free port found
// at run time, so it never takes the daemon's own ports on the machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "BenchNetNamespace.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/TcpLayer.h"
#include "publiclib/network/UdpService.h"

using publiclib::Singleton;
using publiclib::TcpLayer;
using publiclib::UdpService;
using publiclib::UdpSession;

namespace {

using benchsupport::PrivateNamespace;

unsigned short FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  socklen_t len = sizeof(addr);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

UdpService* Service() {
  static UdpService* service = [] {
    const bool isolated = PrivateNamespace();
    UdpService* s = Singleton<UdpService>::GetInstance();
    if (!isolated) {
      const unsigned short port = FreeUdpPort();
      s->SetPortRange(port, port);
    }
    s->Init();
    return s;
  }();
  return service;
}

class Counter {
 public:
  Counter() { session.SetOwner(this, &Counter::OnRecv, &Counter::OnError); }
  void OnRecv(int, const char*, int, unsigned, unsigned short) {
    count.fetch_add(1, std::memory_order_relaxed);
  }
  void OnError(int) {}
  std::atomic<uint64_t> count{0};
  UdpSession<Counter> session;
};

// The reference: a bare receive loop over a socket with the service's
// options, poll and then recvmmsg until the socket is empty.
class BareReceiver {
 public:
  BareReceiver() {
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int rcv = UdpService::kRecvBufferBytes;
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL, 0) | O_NONBLOCK);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~BareReceiver() {
    m_stop.store(true);
    m_thread.join();
    close(m_fd);
  }
  unsigned short port() const { return m_port; }
  uint64_t count() const { return m_count.load(std::memory_order_relaxed); }

 private:
  void Run() {
    static char bufs[32][UdpService::kDatagramSize];
    struct mmsghdr msgs[32];
    struct iovec iovs[32];
    struct sockaddr_in from[32];
    while (!m_stop.load(std::memory_order_relaxed)) {
      struct pollfd pfd = {m_fd, POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      for (;;) {
        for (int i = 0; i < 32; ++i) {
          iovs[i] = {bufs[i], sizeof(bufs[i])};
          memset(&msgs[i].msg_hdr, 0, sizeof(msgs[i].msg_hdr));
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
          msgs[i].msg_hdr.msg_iov = &iovs[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(m_fd, msgs, 32, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        m_count.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        if (n < 32) break;
      }
    }
  }

  int m_fd = -1;
  unsigned short m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_count{0};
  std::thread m_thread;
};

constexpr int kSenders = 4;

// Sends 64-byte datagrams to the port from kSenders threads for `ms`
// milliseconds (sendmmsg, 32 at a time); answers how many were sent.
uint64_t Blast(unsigned short port, int ms) {
  std::atomic<uint64_t> sent{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  auto sender = [&] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    char payload[64];
    memset(payload, 'p', sizeof(payload));
    struct mmsghdr msgs[32];
    struct iovec iov = {payload, sizeof(payload)};
    for (auto& m : msgs) {
      memset(&m, 0, sizeof(m));
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
    }
    uint64_t mine = 0;
    while (std::chrono::steady_clock::now() < until) {
      const int n = sendmmsg(fd, msgs, 32, 0);
      if (n > 0) mine += static_cast<uint64_t>(n);
    }
    sent.fetch_add(mine);
    close(fd);
  };
  std::thread senders[kSenders];
  for (auto& t : senders) t = std::thread(sender);
  for (auto& t : senders) t.join();
  return sent.load();
}

// Waits until a receive count stops moving (bounded).
template <class F>
uint64_t Settled(F count) {
  uint64_t last = count();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint64_t now = count();
    if (now == last) break;
    last = now;
  }
  return last;
}

// The shared UDP service against the bare recvmmsg loop, in turns: each
// iteration blasts each of them for 200 ms. Rates are datagrams delivered per
// second of sending; ratio = project / reference.
void BM_UdpReceiveVsRecvmmsg(benchmark::State& state) {
  UdpService* service = Service();
  if (service->GetLocalPort() == 0) {
    state.SkipWithError("no UDP port");
    return;
  }
  Counter counter;
  counter.session.Create(0, 0);
  BareReceiver bare;
  const int kMs = 200;
  uint64_t pSent = 0, pGot = 0, rSent = 0, rGot = 0;
  for (auto _ : state) {
    uint64_t before = counter.count.load();
    pSent += Blast(service->GetLocalPort(), kMs);
    pGot += Settled([&] { return counter.count.load(); }) - before;
    before = bare.count();
    rSent += Blast(bare.port(), kMs);
    rGot += Settled([&] { return bare.count(); }) - before;
  }
  const double secs = kMs / 1000.0 * static_cast<double>(state.iterations());
  state.counters["project_dgram/s"] = static_cast<double>(pGot) / secs;
  state.counters["reference_dgram/s"] = static_cast<double>(rGot) / secs;
  state.counters["ratio"] = static_cast<double>(pGot) / static_cast<double>(rGot ? rGot : 1);
  state.counters["project_drop%"] =
      100.0 * static_cast<double>(pSent - pGot) / static_cast<double>(pSent ? pSent : 1);
  state.counters["reference_drop%"] =
      100.0 * static_cast<double>(rSent - rGot) / static_cast<double>(rSent ? rSent : 1);
}
BENCHMARK(BM_UdpReceiveVsRecvmmsg)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IdleSelectWakeups(benchmark::State& state) {
  UdpService* udp = Service();
  TcpLayer* tcp = Singleton<TcpLayer>::GetInstance();
  tcp->StartThread();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto _ : state) {
    const uint64_t u0 = udp->PassCount(), t0 = tcp->PassCount();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["udp_wakeups_per_s"] = static_cast<double>(udp->PassCount() - u0);
    state.counters["tcp_wakeups_per_s"] = static_cast<double>(tcp->PassCount() - t0);
  }
}
BENCHMARK(BM_IdleSelectWakeups)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
