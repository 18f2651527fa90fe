// The HTTP client's socket thread on loopback peers: connect notices,
// failed connects, receive time-outs, the throttle, closes, the idle sleep,
// descriptors past FD_SETSIZE and host look-ups.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/http/socket_layer.h"
#include "publiclib/network/Dns.h"
#include "support/LoopbackTcpPeer.h"
#include "support/WaitFor.h"

using testsupport::ClosedTcpPort;
using testsupport::FullBacklogListener;
using testsupport::ScriptedTcpPeer;
using testsupport::WaitFor;

namespace {

// What one socket reported, in order.
struct Events {
  std::mutex m;
  std::vector<std::string> log;  // "connect 0", "recv -1", "close 1", "error -1"
  std::atomic<int64_t> bytes{0};
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> g(m);
    log.push_back(e);
  }
  int Count(const std::string& e) {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (const std::string& x : log) n += x == e;
    return n;
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> g(m);
    return log;
  }
};

void OnConnect(void* user, int, int code, int) {
  static_cast<Events*>(user)->Add("connect " + std::to_string(code));
}
void OnRecv(void* user, int, int error, const char*, int len, int) {
  Events* e = static_cast<Events*>(user);
  if (error != 0)
    e->Add("recv " + std::to_string(error));
  else
    e->bytes.fetch_add(len);
}
void OnClose(void* user, int, int byPeer, int) {
  static_cast<Events*>(user)->Add("close " + std::to_string(byPeer));
}
void OnError(void* user, int, int code, int) {
  static_cast<Events*>(user)->Add("error " + std::to_string(code));
}

struct sockaddr_in Loopback(unsigned short port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_addr.s_addr = 0x7F000001u;  // host order, as the layer takes it
  a.sin_port = port;
  return a;
}

class SocketThread : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(init_network_layer(), 0); }
  void TearDown() override {
    uninit_network_layer();
    EXPECT_EQ(tcp_sockets_in_use(), 0);
  }
  tcp_socket* Open(Events* e, unsigned short port, int timeoutMs) {
    tcp_socket* s = tcp_create(e, 7, &OnConnect, &OnRecv, &OnClose, &OnError);
    const struct sockaddr_in to = Loopback(port);
    if (s != nullptr && tcp_connect(s, &to, timeoutMs) != 0) {
      tcp_close(s);
      return nullptr;
    }
    return s;
  }
};

// The owner's close is reported in the next cycle: the events must live
// until then.
void CloseAndWait(tcp_socket* s, Events* e) {
  const int before = e->Count("close 0");
  tcp_close(s);
  EXPECT_TRUE(WaitFor([&] { return e->Count("close 0") == before + 1; }));
}

// Voluntary context switches of every thread of this process.
long ContextSwitches() {
  long total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (struct dirent* d = readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + d->d_name + "/status";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char line[256];
    while (fgets(line, sizeof(line), f))
      if (strncmp(line, "voluntary_ctxt_switches:", 24) == 0) total += atol(line + 24);
    fclose(f);
  }
  closedir(dir);
  return total;
}

}  // namespace

TEST_F(SocketThread, SilentConnectGivesSlowNoticeThenTimeoutOnceEach) {
  FullBacklogListener silent;
  if (!silent.Ready()) GTEST_SKIP() << "accept queue could not be filled";
  Events e;
  tcp_socket* s = Open(&e, silent.Port(), 1500);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(WaitFor([&] { return e.Count("connect -2") == 1; }, 4000));
  usleep(400 * 1000);
  EXPECT_EQ(e.All(), (std::vector<std::string>{"connect -1", "connect -2"}));
  tcp_close(s);
  EXPECT_TRUE(WaitFor([&] { return e.Count("close 0") == 1; }));
}

// A refused connect is an error, never a connection; nothing raises SIGPIPE.
TEST_F(SocketThread, RefusedConnectIsAnErrorAndNeverAConnection) {
  signal(SIGPIPE, SIG_DFL);
  ClosedTcpPort closed;
  Events e;
  tcp_socket* s = tcp_create(&e, 0, &OnConnect, &OnRecv, &OnClose, &OnError);
  ASSERT_NE(s, nullptr);
  const struct sockaddr_in to = Loopback(closed.Port());
  if (tcp_connect(s, &to, 3000) == 0) {
    EXPECT_TRUE(WaitFor([&] { return e.Count("error -1") == 1; }));
    EXPECT_EQ(tcp_send(s, "GET", 3, 0), 0);
  }
  usleep(100 * 1000);
  EXPECT_EQ(e.Count("connect 0"), 0);
  CloseAndWait(s, &e);
}

TEST_F(SocketThread, ReceiveTimeoutCountsOnlyWhileBytesAreExpected) {
  // One peer stays silent, the other sends the 10 bytes expected of it; a
  // third stays silent but nothing is expected of it.
  ScriptedTcpPeer quiet({ScriptedTcpPeer::Sleep(3000)});
  ScriptedTcpPeer answering({ScriptedTcpPeer::Expect(1), ScriptedTcpPeer::Send("0123456789")});
  ScriptedTcpPeer idle({ScriptedTcpPeer::Sleep(3000)});
  Events silent, done, unexpected;
  tcp_socket* a = Open(&silent, quiet.Port(), 3000);
  tcp_socket* b = Open(&done, answering.Port(), 3000);
  tcp_socket* c = Open(&unexpected, idle.Port(), 3000);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(WaitFor([&] {
    return silent.Count("connect 0") && done.Count("connect 0") && unexpected.Count("connect 0");
  }));
  for (tcp_socket* s : {a, b}) {
    tcp_set_receive_timeout(s, 200);
    tcp_set_receive_bytes(s, 10);
  }
  tcp_set_receive_timeout(c, 200);
  EXPECT_EQ(tcp_send(b, "?", 1, 0), 1);
  EXPECT_TRUE(WaitFor([&] { return silent.Count("recv -1") >= 2; }, 2000));  // repeats
  EXPECT_TRUE(WaitFor([&] { return done.bytes.load() == 10; }));
  usleep(500 * 1000);
  EXPECT_EQ(done.Count("recv -1"), 0);
  EXPECT_EQ(unexpected.Count("recv -1"), 0);
  CloseAndWait(a, &silent);
  CloseAndWait(b, &done);
  CloseAndWait(c, &unexpected);
}

TEST_F(SocketThread, PeerCloseThenOwnerCloseEachReportedOnce) {
  ScriptedTcpPeer peer({ScriptedTcpPeer::Send("bye"), ScriptedTcpPeer::Close()});
  Events e;
  tcp_socket* s = Open(&e, peer.Port(), 3000);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(WaitFor([&] { return e.Count("close 1") == 1; }));
  EXPECT_EQ(e.bytes.load(), 3);
  tcp_close(s);
  EXPECT_TRUE(WaitFor([&] { return e.Count("close 0") == 1; }));
  EXPECT_EQ(e.All(), (std::vector<std::string>{"connect 0", "close 1", "close 0"}));
}

// The cap holds: reads are cut so that the average since the window start
// never passes the cap (in the throttle's steps of 1000 bytes per second),
// whatever the read size. The peer's bytes pile up behind a receive hold
// first, so the first read could take a whole 64 KiB buffer: far past a low
// cap.
TEST_F(SocketThread, ThrottleNeverPassesTheCap) {
  static std::atomic<int> held{1};
  for (int cap : {20000, 100000}) {
    SCOPED_TRACE(cap);
    held.store(1);
    ScriptedTcpPeer peer({ScriptedTcpPeer::Send(std::string(4 << 20, 'x'))});
    Events e;
    tcp_socket* s = tcp_create(&e, 0, &OnConnect, &OnRecv, &OnClose, &OnError);
    ASSERT_NE(s, nullptr);
    tcp_set_recv_hold(s, [] { return held.load(); });
    const struct sockaddr_in to = Loopback(peer.Port());
    ASSERT_EQ(tcp_connect(s, &to, 3000), 0);
    ASSERT_TRUE(WaitFor([&] { return e.Count("connect 0") == 1; }));
    usleep(100 * 1000);
    const auto start = std::chrono::steady_clock::now();
    tcp_set_speed(s, cap);  // the window starts here
    held.store(0);
    signal_socket_layer();
    usleep(1000 * 1000);
    const int64_t got = e.bytes.load();
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    EXPECT_GT(got, cap / 2);
    EXPECT_LE(got, (cap / 1000 + 1) * ms + cap);
    CloseAndWait(s, &e);
  }
}

// A socket whose receive hold answers 1 is not read and not silent: no
// bytes, no receive time-out, however long; released and signalled, it
// reads everything at once.
TEST_F(SocketThread, HeldSocketWaitsWithoutTimingOut) {
  static std::atomic<int> held{1};
  ScriptedTcpPeer peer({ScriptedTcpPeer::Send(std::string(1 << 20, 'h'))});
  Events e;
  tcp_socket* s = Open(&e, peer.Port(), 3000);
  ASSERT_NE(s, nullptr);
  tcp_set_recv_hold(s, [] { return held.load(); });
  ASSERT_TRUE(WaitFor([&] { return e.Count("connect 0") == 1; }));
  tcp_set_receive_timeout(s, 200);
  tcp_set_receive_bytes(s, 1 << 20);
  usleep(700 * 1000);
  EXPECT_EQ(e.bytes.load(), 0);
  EXPECT_EQ(e.Count("recv -1"), 0);
  held.store(0);
  EXPECT_EQ(signal_socket_layer(), 0);
  EXPECT_TRUE(WaitFor([&] { return e.bytes.load() == (1 << 20); }, 3000));
  EXPECT_EQ(e.Count("recv -1"), 0);
  CloseAndWait(s, &e);
}

// With no socket the thread sleeps until woken: a second of idling costs a
// handful of wake-ups, not a hundred 10 ms slices.
TEST_F(SocketThread, IdleThreadSleepsUntilWoken) {
  usleep(100 * 1000);
  const long before = ContextSwitches();
  usleep(1000 * 1000);
  const long idle = ContextSwitches() - before;
  EXPECT_LT(idle, 20);
  // Still alive: a created and connected socket is served at once.
  ScriptedTcpPeer peer({ScriptedTcpPeer::Send("x")});
  Events e;
  tcp_socket* s = Open(&e, peer.Port(), 3000);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(WaitFor([&] { return e.bytes.load() == 1; }, 1000));
  CloseAndWait(s, &e);
}

// A descriptor at or above FD_SETSIZE cannot be polled: only its socket
// fails, the others keep working.
TEST_F(SocketThread, DescriptorPastFdSetSizeFailsOnlyItsSocket) {
  struct rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < FD_SETSIZE + 16) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, FD_SETSIZE + 64);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < FD_SETSIZE + 16) GTEST_SKIP() << "descriptor limit too low";
  ScriptedTcpPeer peer({ScriptedTcpPeer::Send("ok")});
  Events low;
  tcp_socket* first = Open(&low, peer.Port(), 3000);  // below FD_SETSIZE
  ASSERT_NE(first, nullptr);
  std::vector<int> filler;
  while (true) {
    const int fd = dup(0);
    if (fd < 0) break;
    filler.push_back(fd);
    if (fd >= FD_SETSIZE) break;
  }
  Events high;
  EXPECT_EQ(tcp_create(&high, 0, &OnConnect, &OnRecv, &OnClose, &OnError), nullptr);
  for (int fd : filler) close(fd);
  EXPECT_TRUE(WaitFor([&] { return low.bytes.load() == 2; }));
  CloseAndWait(first, &low);
}

namespace {
int TwoAddresses(const char* host, std::vector<unsigned>& out) {
  if (strcmp(host, "two.vidhub.invalid") == 0) {
    out = {0x7F000002u, 0x7F000003u};
    return 0;
  }
  return -2;  // an IPv6-only or unknown name: no IPv4 address
}
}  // namespace

TEST(SocketDns, FillsInOrderRepeatingWhatWasFound) {
  publiclib::Dns::SetResolver(&TwoAddresses);
  struct sockaddr_in addrs[3];
  int elapsed = -1;
  ASSERT_EQ(dns("two.vidhub.invalid", 8080, addrs, 3, &elapsed), 3);
  EXPECT_GE(elapsed, 0);
  const unsigned want[] = {0x7F000002u, 0x7F000003u, 0x7F000002u};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(addrs[i].sin_addr.s_addr, want[i]);
    EXPECT_EQ(addrs[i].sin_port, 8080);
  }
  EXPECT_EQ(dns("v6only.vidhub.invalid", 80, addrs, 3, nullptr), 0);
  EXPECT_EQ(dns(nullptr, 80, addrs, 3, nullptr), 0);
  publiclib::Dns::SetResolver(nullptr);
  // A numeric address needs no name service.
  ASSERT_EQ(dns("127.0.0.1", 81, addrs, 2, nullptr), 2);
  EXPECT_EQ(addrs[1].sin_addr.s_addr, 0x7F000001u);
}
