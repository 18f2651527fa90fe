/*
 * Drives the interface throughput monitor from a fixture in the layout of /proc/net/dev and a
 * clock the tests set by hand, so rates come out as exact numbers. A typical case picks an
 * interface, feeds samples through SampleAt, then asks for a rate over a number of seconds. The
 * parser cases bypass the sample ring and read text from memory. The timer cases run the real
 * timer thread on the wall clock, some with a probe that connects to loopback sockets. Path, clock
 * and probe target are static, so they must be set before the monitor uses them.
 */
#include "NetworkMonitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "NetworkMonitorImpl.h"
#include "publiclib/Singleton.h"
#include "publiclib/TimerThread.h"
#include "support/LoopbackSocket.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

using publiclib::Singleton;
using Clock = std::chrono::steady_clock;

using testsupport::WaitFor;

namespace {

// Fake time in microseconds, shared by the cases and not reset between them. SampleAt stores an
// absolute value, so a case that samples first doesn't depend on what an earlier one left.
std::atomic<int64_t> g_nowUs{1000000000};
int64_t FakeClockUs() { return g_nowUs.load(); }

const uint64_t kMiB = 1048576;

// The received bytes are the first number after the colon and the sent bytes the ninth, after the
// eight receive columns. Names longer than six characters widen the line and aren't cut.
std::string DevLine(const std::string& name, uint64_t rx, uint64_t tx) {
  char buf[512];
  snprintf(buf, sizeof(buf),
           "%6s: %llu    1000    0    0    0     0          0         0 %llu    900    0    0  "
           "  0     0       0          0\n",
           name.c_str(), static_cast<unsigned long long>(rx), static_cast<unsigned long long>(tx));
  return buf;
}

const char kHeader[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

long MsSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A fixture /proc/net/dev and a fake clock for each case; the monitor is
// freed afterwards.
class NetworkMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_path = m_dir.path() + "/dev";
    NetworkMonitorImpl::s_procNetDevPath = m_path;
    NetworkMonitorImpl::s_clockUs = &FakeClockUs;
  }
  void TearDown() override {
    // The monitor goes while the fake clock is still installed; the clock pointer is static and
    // would otherwise carry over into later cases.
    NetworkMonitor::Deinit();
    NetworkMonitorImpl::s_clockUs = &NetworkMonitorImpl::WallClockUs;
  }

  // Truncating leaves just the newest sample in the file, and the stream closes on return, so the
  // monitor then reads complete text.
  void WriteDev(const std::string& body) {
    std::ofstream out(m_path, std::ios::trunc);
    out << kHeader << body;
  }
  // One interface sample of eth0 (and a busy neighbour) at fake time t seconds.
  void SampleAt(int64_t t, uint64_t rx, uint64_t tx) {
    // The neighbours grow by 5 and 7 MiB per fake second, so a rate that mixes in another
    // interface differs from the eth0 figure.
    WriteDev(DevLine("lo", 5 * kMiB * t, 5 * kMiB * t) + DevLine("eth0", rx, tx) +
             DevLine("eth1", 7 * kMiB * t, 7 * kMiB * t));
    // The time must be set before the update, as the sample is stamped from this clock.
    g_nowUs.store(1000000000 + t * 1000000);
    NetworkMonitor::UpdateNetworkStatus();
  }
  NetworkMonitorImpl* Impl() { return Singleton<NetworkMonitorImpl>::GetInstance(); }

  testsupport::TempDir m_dir;
  std::string m_path;
};

}  // namespace

TEST_F(NetworkMonitorTest, RateSpansMinOfSecondsAndSamples) {
  NetworkMonitor::SetMonitorIF("eth0");
  // Sent counter: a burst in the first second, then 1 MiB/s.
  const uint64_t sent[] = {0, 10 * kMiB, 11 * kMiB, 12 * kMiB, 13 * kMiB, 14 * kMiB};
  // 77 is a marker: a failed query has to overwrite it with zeros.
  unsigned rx = 77, tx = 77;
  SampleAt(0, 0, sent[0]);
  EXPECT_FALSE(NetworkMonitor::GetNetworkSpeed(5, rx, tx));  // one sample
  EXPECT_EQ(rx, 0u);
  EXPECT_EQ(tx, 0u);
  for (int t = 1; t < 5; ++t) SampleAt(t, 0, sent[t]);
  // Five seconds are asked for but the samples span four, so the divisor is 4: 13 * 1024 / 4 =
  // 3328 KiB/s.
  ASSERT_TRUE(NetworkMonitor::GetNetworkSpeed(5, rx, tx));  // five samples: four seconds
  EXPECT_EQ(tx, 13u * 1024 / 4);
  SampleAt(5, 0, sent[5]);
  ASSERT_TRUE(NetworkMonitor::GetNetworkSpeed(5, rx, tx));
  // Now the full five seconds are there, the burst included: 14336 / 5 = 2867 after integer
  // division.
  EXPECT_EQ(tx, 14u * 1024 / 5);
  ASSERT_TRUE(NetworkMonitor::GetNetworkSpeed(3, rx, tx));
  // Three seconds back is the 11 MiB sample, so 3 MiB over 3 s gives 1024 and the burst drops out.
  EXPECT_EQ(tx, 1024u);
  EXPECT_EQ(rx, 0u);

  for (int seconds : {0, -1}) {
    rx = tx = 77;
    EXPECT_FALSE(NetworkMonitor::GetNetworkSpeed(seconds, rx, tx)) << seconds;
    EXPECT_EQ(rx, 0u);
    EXPECT_EQ(tx, 0u);
  }
}

TEST_F(NetworkMonitorTest, RingKeepsLast64AndWrapsWithoutNegativeIndex) {
  NetworkMonitor::SetMonitorIF("eth0");
  // Quadratic counters: every index picks a different rate.
  for (int64_t i = 0; i < 70; ++i) SampleAt(i, 2 * i * i * 1024, i * i * 1024);
  // Seventy samples overflow the ring by six, which drops samples 0 to 5.
  EXPECT_EQ(Impl()->InterfaceSampleCount(), 64);
  unsigned rx = 0, tx = 0;
  ASSERT_TRUE(NetworkMonitor::GetNetworkSpeed(100, rx, tx));  // samples 6..69, 63 intervals
  // With i * i KiB sent by second i, the rate between samples a and b is a + b, which tells the
  // pair that was used: 6 and 69 give 75.
  EXPECT_EQ(tx, (69u * 69 - 6 * 6) / 63);
  EXPECT_EQ(rx, 2 * (69u * 69 - 6 * 6) / 63);
  ASSERT_TRUE(NetworkMonitor::GetNetworkSpeed(10, rx, tx));  // crosses the wrap point
  // Samples 59 and 69 give 128; a start one slot off would give 127 or 129.
  EXPECT_EQ(tx, (69u * 69 - 59 * 59) / 10);
  ASSERT_TRUE(NetworkMonitor::GetNetworkSpeed(63, rx, tx));
  EXPECT_EQ(tx, (69u * 69 - 6 * 6) / 63);
}

TEST_F(NetworkMonitorTest, OddSamplesGiveZeroOrClampedRates) {
  NetworkMonitor::SetMonitorIF("eth0");
  unsigned rx = 0, tx = 0;
  // Clock stepped back: no span, zero rates, still true.
  SampleAt(10, 0, 0);
  // The counters rise by 1 MiB while time falls by one second, so there is no positive span to
  // divide by.
  SampleAt(9, kMiB, kMiB);
  rx = tx = 77;
  ASSERT_TRUE(NetworkMonitor::GetNetworkSpeed(1, rx, tx));
  EXPECT_EQ(rx, 0u);
  EXPECT_EQ(tx, 0u);
  // Counters that went backwards (interface reset) are no traffic, not 2^64.
  SampleAt(20, 100 * kMiB, 100 * kMiB);
  // Each direction is judged alone: received falls from 100 to 1 MiB and gives 0, while sent rises
  // by 100 MiB in one second and gives 102400.
  SampleAt(21, 1 * kMiB, 200 * kMiB);
  ASSERT_TRUE(NetworkMonitor::GetNetworkSpeed(1, rx, tx));
  EXPECT_EQ(rx, 0u);
  EXPECT_EQ(tx, 100u * 1024);
  // A rate beyond 32 bits is clamped.
  SampleAt(22, 1 * kMiB, 200 * kMiB + (UINT64_C(1) << 50));
  ASSERT_TRUE(NetworkMonitor::GetNetworkSpeed(1, rx, tx));
  // 2^50 bytes in one second are 2^40 KiB/s, above the 32-bit maximum of 4294967295.
  EXPECT_EQ(tx, 0xFFFFFFFFu);
}

TEST_F(NetworkMonitorTest, SpeedNoAppTakesOtherTrafficFromTheCap) {
  NetworkMonitor::SetMonitorIF("eth0");
  // The download cap comes first, the upload cap second.
  NetworkMonitor::SetMaxNetworkSpeed(2000, 1000);
  unsigned cap = 55, freeKBps = 55;
  // With no samples the query fails and leaves the outputs alone, unlike GetNetworkSpeed, which
  // zeroes them.
  EXPECT_FALSE(NetworkMonitor::GetUploadSpeedNoApp(5, cap, freeKBps));
  EXPECT_EQ(cap, 55u);
  EXPECT_EQ(freeKBps, 55u);

  // Other traffic is the interface rate minus the app rate, not below 0, and the free part is the
  // cap minus that, also not below 0. For 600 and 500 it is 1000 - 100 = 900. For 600 and 700 the
  // app exceeds the interface and the whole 1000 stays free. For 1500 and 100 the other 1400
  // exceed the cap and leave 0.
  struct Case {
    unsigned ifKBps, appKBps, expectFree;
  } cases[] = {{600, 500, 900}, {600, 700, 1000}, {1500, 100, 0}, {600, 600, 1000}};
  for (const Case& c : cases) {
    NetworkMonitor::SetMonitorIF("none");  // empties both rings
    NetworkMonitor::SetMonitorIF("eth0");
    for (int64_t t = 0; t < 4; ++t) {
      // Received traffic is twice the sent one, against the 2000 download cap.
      SampleAt(t, 2 * c.ifKBps * 1024 * t, c.ifKBps * 1024 * t);
      // There is one interface sample and no app sample yet, so neither side has a rate.
      if (t == 0) {
        EXPECT_FALSE(NetworkMonitor::GetUploadSpeedNoApp(5, cap, freeKBps));
      }
      // Takes the received total, then the sent one, and comes after SampleAt so that both rings
      // get the same fake time.
      NetworkMonitor::UpdateAppNetworkStats(2 * c.appKBps * 1024 * t, c.appKBps * 1024 * t);
    }
    ASSERT_TRUE(NetworkMonitor::GetUploadSpeedNoApp(5, cap, freeKBps));
    EXPECT_EQ(cap, 1000u);
    EXPECT_EQ(freeKBps, c.expectFree) << c.ifKBps << "/" << c.appKBps;
    ASSERT_TRUE(NetworkMonitor::GetDownloadSpeedNoApp(5, cap, freeKBps));
    EXPECT_EQ(cap, 2000u);
    EXPECT_EQ(freeKBps, 2 * c.expectFree) << c.ifKBps << "/" << c.appKBps;
  }
  // Interface ring too short while the app ring is full enough.
  NetworkMonitor::SetMonitorIF("eth1");
  // The switch to eth1 left both rings empty. Two app samples one second apart give an app rate,
  // but the interface side has none and the query must fail.
  NetworkMonitor::UpdateAppNetworkStats(0, 0);
  g_nowUs += 1000000;
  NetworkMonitor::UpdateAppNetworkStats(kMiB, kMiB);
  cap = freeKBps = 55;
  EXPECT_FALSE(NetworkMonitor::GetDownloadSpeedNoApp(5, cap, freeKBps));
  EXPECT_EQ(cap, 55u);
  EXPECT_FALSE(NetworkMonitor::GetUploadSpeedNoApp(0, cap, freeKBps));
}

TEST_F(NetworkMonitorTest, SetMonitorIFEmptiesRingsOnlyOnChange) {
  NetworkMonitor::SetMonitorIF("eth0");
  SampleAt(0, 0, 0);
  SampleAt(1, 0, 0);
  NetworkMonitor::UpdateAppNetworkStats(1, 1);
  NetworkMonitor::SetMonitorIF("eth0");
  NetworkMonitor::SetMonitorIF(nullptr);
  // Neither the name already set nor null counts as a change.
  EXPECT_EQ(Impl()->InterfaceSampleCount(), 2);
  EXPECT_EQ(Impl()->AppSampleCount(), 1);
  NetworkMonitor::SetMonitorIF("eth1");
  EXPECT_EQ(Impl()->InterfaceName(), "eth1");
  EXPECT_EQ(Impl()->InterfaceSampleCount(), 0);
  EXPECT_EQ(Impl()->AppSampleCount(), 0);
  // Names are cut to 255 characters; the same long name again keeps the rings.
  const std::string longName(300, 'x');
  NetworkMonitor::SetMonitorIF(longName.c_str());
  EXPECT_EQ(Impl()->InterfaceName(), std::string(255, 'x'));
  // No line of the file carries this name, yet the sample still counts; a missing file, by
  // contrast, adds none.
  SampleAt(2, 0, 0);
  // The comparison has to use the cut form: 300 characters against the stored 255 would look like
  // a new interface and empty the ring.
  NetworkMonitor::SetMonitorIF(longName.c_str());
  EXPECT_EQ(Impl()->InterfaceSampleCount(), 1);
}

TEST(NetDevParser, MatchesInterfaceNamesExactly) {
  // Among the malformed lines, eth3 has too few numbers, eth4 a letter as the ninth, eth5 a
  // negative value, eth6 a value beyond 64 bits and eth7 no colon.
  const std::string text = std::string(kHeader) + DevLine("lo", 1, 2) + DevLine("wan", 10, 20) +
                           DevLine("pppoe-wan", 100, 200) + DevLine("eth0", 1000, 2000) +
                           DevLine("eth1", 10000, 20000) + DevLine("br-lan", 100000, 200000) +
                           // A wide counter glued to the colon, as the kernel prints it.
                           "  eth2:12345678901 5 0 0 0 0 0 0 98765432109 4 0 0 0 0 0 0\n" +
                           // Malformed lines are not used.
                           "  eth3: 1 2 3\n"
                           "  eth4: 1 2 3 4 5 6 7 8 x 10\n"
                           "  eth5: -1 2 3 4 5 6 7 8 9 10\n"
                           "  eth6: 99999999999999999999999 2 3 4 5 6 7 8 9 10\n"
                           "eth7 1 2 3 4 5 6 7 8 9 10\n";
  // `used` is the number of lines that counted. A name has to match whole: "eth" is a prefix of
  // several names and "lan" the tail of br-lan, and neither finds a line. The empty name sums the
  // well-formed lines: 1 + 10 + 100 + 1000 + 10000 + 100000 = 111111 received, plus eth2, from 7
  // lines.
  struct Case {
    const char* name;
    uint64_t rx, tx;
    int used;
  } cases[] = {
      {"wan", 10, 20, 1},
      {"eth0", 1000, 2000, 1},
      {"eth", 0, 0, 0},
      {"lan", 0, 0, 0},
      {"eth2", 12345678901ull, 98765432109ull, 1},
      {"eth3", 0, 0, 0},
      {"eth4", 0, 0, 0},
      {"eth5", 0, 0, 0},
      {"eth6", 0, 0, 0},
      {"eth7", 0, 0, 0},
      {"", 111111 + 12345678901ull, 222222 + 98765432109ull, 7},
  };
  for (const Case& c : cases) {
    // fmemopen takes a non-const buffer, hence the cast; mode "r" doesn't write to it. The size
    // leaves out the terminator, so the file ends right after the text.
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    ASSERT_NE(f, nullptr);
    uint64_t rx = 0, tx = 0;
    EXPECT_EQ(NetworkMonitorImpl::ParseFile(f, c.name, rx, tx), c.used) << c.name;
    fclose(f);
    EXPECT_EQ(rx, c.rx) << c.name;
    EXPECT_EQ(tx, c.tx) << c.name;
  }
}

TEST(NetDevParser, OverlongLineIsSkippedWhole) {
  // The tail of an overlong line would parse as an eth0 line on its own.
  const std::string text = "junk" + std::string(1100, ' ') + DevLine("eth0", 5, 6) +
                           DevLine("eth0", 7, 8) + "eth0: 1 2 3 4 5 6 7 8 9";  // no newline
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  ASSERT_NE(f, nullptr);
  uint64_t rx = 0, tx = 0;
  // Only the last two lines count: 7 + 1 = 8 received and 8 + 9 = 17 sent. The last one shows that
  // nine numbers are enough and that the newline may be missing.
  EXPECT_EQ(NetworkMonitorImpl::ParseFile(f, "eth0", rx, tx), 2);
  fclose(f);
  EXPECT_EQ(rx, 8u);
  EXPECT_EQ(tx, 17u);
}

TEST_F(NetworkMonitorTest, MissingFileTakesNoSample) {
  NetworkMonitorImpl::s_procNetDevPath = m_dir.path() + "/absent";
  testing::internal::CaptureStderr();
  NetworkMonitor::UpdateNetworkStatus();
  // The message is fixed text: it names /proc/net/dev although the path in use is the fixture's.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "/proc/net/dev not exists!\n");
  EXPECT_EQ(Impl()->InterfaceSampleCount(), 0);
}

namespace {

// Starts the timer thread for the cases that need the sample timer.
class NetworkMonitorTimerTest : public NetworkMonitorTest {
 protected:
  void SetUp() override {
    NetworkMonitorTest::SetUp();
    // The base class installed the fake clock, which would stand still here; samples taken by a
    // real timer need real time between them.
    NetworkMonitorImpl::s_clockUs = &NetworkMonitorImpl::WallClockUs;
    ASSERT_TRUE(Singleton<publiclib::TimerThread>::GetInstance()->StartThread());
  }
  void TearDown() override {
    // The monitor is torn down while the timer thread still runs; the thread is then stopped
    // before its object is deleted.
    NetworkMonitorTest::TearDown();
    Singleton<publiclib::TimerThread>::GetInstance()->StopThread();
    // Clearing the pointer keeps the next SetUp from getting the deleted timer.
    delete Singleton<publiclib::TimerThread>::m_pInstance.exchange(nullptr);
  }
};

// A loopback TCP socket bound to a free port; listening or not.
struct LoopbackPort {
  // Owned and closed at scope end; a copy of the struct would close it a second time.
  int fd = -1;
  int port = 0;
  explicit LoopbackPort(bool listening, int backlog = 16) {
    unsigned short bound = 0;
    fd = testsupport::BindTestSocket(SOCK_STREAM, INADDR_LOOPBACK, 0, &bound);
    port = bound;
    if (listening && fd >= 0) listen(fd, backlog);
  }
  ~LoopbackPort() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

TEST_F(NetworkMonitorTimerTest, InitWithNameSamplesEverySecondWithoutProbe) {
  WriteDev(DevLine("eth0", 0, 0));
  NetworkMonitor::Init("eth0");
  EXPECT_FALSE(Impl()->ProbeStarted());
  EXPECT_EQ(Impl()->InterfaceName(), "eth0");
  ASSERT_TRUE(WaitFor([&] { return Impl()->InterfaceSampleCount() >= 2; }, 3500));
  unsigned rx = 0, tx = 0;
  EXPECT_TRUE(NetworkMonitor::GetNetworkSpeed(5, rx, tx));
  // Start, stop, start again in one process.
  NetworkMonitor::Deinit();
  NetworkMonitor::Init("eth0");
  // The ring starts empty because Deinit freed the old monitor, and Init itself takes no sample;
  // the first comes from the timer.
  EXPECT_EQ(Impl()->InterfaceSampleCount(), 0);
  ASSERT_TRUE(WaitFor([&] { return Impl()->InterfaceSampleCount() >= 1; }, 2500));
}

TEST_F(NetworkMonitorTimerTest, ProbeFindsInterfaceOfLocalAddress) {
  LoopbackPort server(true);
  // Init starts the probe, so its target has to be set before.
  NetworkMonitorImpl::s_probeHost = "127.0.0.1";
  NetworkMonitorImpl::s_probePort = server.port;
  WriteDev(DevLine("lo", 0, 0));
  NetworkMonitor::Init(nullptr);
  ASSERT_TRUE(WaitFor([&] { return Impl()->InterfaceName() == "lo"; }, 3000));
  // The address is kept in host byte order, hence no htonl.
  EXPECT_EQ(Impl()->LocalAddress(), static_cast<uint32_t>(INADDR_LOOPBACK));
  // The timer reaps the ended probe thread.
  EXPECT_TRUE(WaitFor([&] { return !Impl()->ProbeStarted(); }, 3000));
}

TEST_F(NetworkMonitorTimerTest, DeinitStopsProbeThatRetries) {
  // Binding a port and releasing it again yields a number with no listener, so connects to it are
  // refused.
  int closedPort;
  {
    LoopbackPort p(false);
    closedPort = p.port;
  }
  NetworkMonitorImpl::s_probeHost = "127.0.0.1";
  NetworkMonitorImpl::s_probePort = closedPort;
  WriteDev(DevLine("eth0", 0, 0));
  NetworkMonitor::Init("");
  ASSERT_TRUE(Impl()->ProbeStarted());
  usleep(300 * 1000);  // refused at once; now in its 10 s pause
  EXPECT_EQ(Impl()->LocalAddress(), 0u);
  EXPECT_EQ(Impl()->InterfaceName(), "");
  const Clock::time_point start = Clock::now();
  NetworkMonitor::Deinit();
  // Deinit has to cut the pause short: waiting out the 10 s would break this limit.
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_EQ(Singleton<NetworkMonitorImpl>::m_pInstance.load(), nullptr);
}

TEST_F(NetworkMonitorTimerTest, DeinitStopsProbeWhileConnecting) {
  // A full accept queue drops further SYNs, so the probe's connect stays
  // pending.
  LoopbackPort server(true, 0);
  std::vector<int> fillers;
  // Nobody accepts, so with a backlog of 0 a few connections fill the queue. The sockets are
  // non-blocking so that connects which stay pending don't stall the test.
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(server.port));
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    fillers.push_back(fd);
  }
  usleep(100 * 1000);
  NetworkMonitorImpl::s_probeHost = "127.0.0.1";
  NetworkMonitorImpl::s_probePort = server.port;
  NetworkMonitor::Init(nullptr);
  usleep(400 * 1000);
  // Still zero, as the probe has not connected; Deinit below has to end a pending connect.
  EXPECT_EQ(Impl()->LocalAddress(), 0u);
  const Clock::time_point start = Clock::now();
  NetworkMonitor::Deinit();
  EXPECT_LT(MsSince(start), 2000);
  for (int fd : fillers) close(fd);
}
