// UDP receive throughput of the shared UDP service and the idle cost of the
// TCP layer and UDP service select threads. Runs in a private network
// namespace when the process may make one; otherwise on a free port found
// at run time, so it never takes the daemon's own ports on the machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "publiclib/Singleton.h"
#include "publiclib/network/TcpLayer.h"
#include "publiclib/network/UdpService.h"

using publiclib::Singleton;
using publiclib::TcpLayer;
using publiclib::UdpService;
using publiclib::UdpSession;

namespace {

bool PrivateNamespace() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (fd >= 0) close(fd);
  return ok;
}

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

void BM_UdpReceive(benchmark::State& state) {
  UdpService* service = Service();
  if (service->GetLocalPort() == 0) {
    state.SkipWithError("no UDP port");
    return;
  }
  Counter counter;
  counter.session.Create(0, 0);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(service->GetLocalPort());
  char payload[1024];
  memset(payload, 'p', sizeof(payload));
  const int batch = 64;
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i)
      if (sendto(fd, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) > 0)
        ++sent;
    // Wait for the batch to be delivered (bounded; the kernel may drop).
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (counter.count.load(std::memory_order_relaxed) < sent &&
           std::chrono::steady_clock::now() < until) {
    }
  }
  const uint64_t got = counter.count.load();
  state.counters["delivered"] =
      benchmark::Counter(static_cast<double>(got), benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(sent - got);
  close(fd);
}
BENCHMARK(BM_UdpReceive)->UseRealTime()->MinTime(1.0);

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
