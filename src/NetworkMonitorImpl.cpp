/*
 * Samples interface byte counters into a ring and derives transfer rates and spare capacity from
 * them. OnTimer calls UpdateNetworkStatus, which sums the matching /proc/net/dev lines into
 * m_ifRing, while callers feed the daemon's own counters into m_appRing; SpeedNoApp compares the
 * rates of the two. If no interface name is given, threadProc connects to the probe host and takes
 * the interface that holds the connection's local address. m_lock guards the name, the local
 * address and both rings. The timer lock is taken before m_lock, so the timer must not be started
 * or stopped with m_lock held.
 */
#include "NetworkMonitorImpl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "log/LogService.h"
#include "publiclib/network/Dns.h"

std::string NetworkMonitorImpl::s_procNetDevPath = "/proc/net/dev";
std::string NetworkMonitorImpl::s_probeHost = "probe.vidhub.invalid";
int NetworkMonitorImpl::s_probePort = 80;
unsigned NetworkMonitorImpl::s_probeRetryMs = 10000;
int64_t (*NetworkMonitorImpl::s_clockUs)() = &NetworkMonitorImpl::WallClockUs;

int64_t NetworkMonitorImpl::WallClockUs() {
  struct timeval tv;
  // A failed reading gives 0, which makes the interval to an earlier, properly timed sample
  // negative, so Rate answers speeds of 0.
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// ---- ring ----

void NetSampleRing::Push(const NetSample& sample) {
  // Clear sets m_newest to -1, so the first sample after it lands in slot 0; a full ring
  // overwrites its oldest sample.
  m_newest = (m_newest + 1) % kSize;
  m_samples[m_newest] = sample;
  if (m_count < kSize) ++m_count;
}

void NetSampleRing::Clear() {
  m_newest = -1;
  m_count = 0;
}

const NetSample& NetSampleRing::Back(int back) const {
  // While the ring is not full the newest index is count - 1 >= back; once it
  // is full the index wraps, so it is never negative.
  return m_samples[(m_newest - back + kSize) % kSize];
}

namespace {

unsigned RateKBps(uint64_t newer, uint64_t older, int64_t dtUs) {
  // A counter that went backwards (interface reset, 32-bit wrap) is no traffic.
  if (newer <= older) return 0;
  // dtUs must be above 0, which Rate checks first. 2048000 bytes more in 1000000 us give 2000
  // KiB/s.
  const double rate =
      static_cast<double>(newer - older) * 1000000.0 / static_cast<double>(dtUs) / 1024.0;
  // Converting a double beyond the range of unsigned is undefined, so such a rate is capped first.
  if (rate >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<unsigned>(rate);
}

}  // namespace

bool NetSampleRing::Rate(int seconds, unsigned& recvKBps, unsigned& sentKBps) const {
  if (seconds <= 0 || m_count < 2) return false;
  // Going n samples back needs n + 1 samples: with 3 stored, a request for 5 seconds is answered
  // over 2 steps. The divisor is the measured time between the two samples, not n.
  const int n = seconds < m_count - 1 ? seconds : m_count - 1;
  const NetSample& newest = Back(0);
  const NetSample& older = Back(n);
  const int64_t dtUs = newest.timeUs - older.timeUs;
  // The wall clock can be set back, or both samples can carry the same time; that counts as a
  // valid answer of 0.
  if (dtUs <= 0) {
    recvKBps = 0;
    sentKBps = 0;
    return true;
  }
  recvKBps = RateKBps(newest.recvBytes, older.recvBytes, dtUs);
  sentKBps = RateKBps(newest.sentBytes, older.sentBytes, dtUs);
  return true;
}

// ---- /proc/net/dev ----

bool NetworkMonitorImpl::ParseLine(const char* line, const char* ifName, uint64_t& recvBytes,
                                   uint64_t& sentBytes) {
  if (line == nullptr) return false;
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  const char* colon = strchr(p, ':');
  // The two heading lines of /proc/net/dev hold no colon and end here.
  if (colon == nullptr) return false;
  if (ifName != nullptr && *ifName != '\0') {
    const size_t len = strlen(ifName);
    // Length and text must both match, so eth1 does not pick up eth10.
    if (static_cast<size_t>(colon - p) != len || strncmp(p, ifName, len) != 0) return false;
  }
  // Received bytes are the first field after the colon, sent bytes the ninth.
  // The kernel may glue a wide first counter to the colon, so fields are
  // counted from the colon rather than from the name.
  uint64_t fields[9];
  const char* q = colon + 1;
  for (int i = 0; i < 9; ++i) {
    while (*q == ' ' || *q == '\t' || *q == '\r') ++q;
    if (*q < '0' || *q > '9') return false;
    uint64_t v = 0;
    for (; *q >= '0' && *q <= '9'; ++q) {
      const uint64_t digit = static_cast<uint64_t>(*q - '0');
      // Refuses a number that would pass 18446744073709551615 before the multiplication can wrap.
      if (v > (UINT64_MAX - digit) / 10) return false;
      v = v * 10 + digit;
    }
    if (*q != '\0' && *q != ' ' && *q != '\t' && *q != '\r' && *q != '\n') return false;
    fields[i] = v;
  }
  // All nine fields were read before anything is added, so a malformed line leaves the totals
  // unchanged. Adding instead of setting lets ParseFile sum several interfaces.
  recvBytes += fields[0];
  sentBytes += fields[8];
  return true;
}

int NetworkMonitorImpl::ParseFile(FILE* file, const char* ifName, uint64_t& recvBytes,
                                  uint64_t& sentBytes) {
  if (file == nullptr) return 0;
  int used = 0;
  char line[1024];
  while (fgets(line, sizeof(line), file) != nullptr) {
    const size_t len = strlen(line);
    if (len == sizeof(line) - 1 && line[len - 1] != '\n') {
      // Overlong: drop the rest too, so that no tail is read as a line.
      int c;
      while ((c = fgetc(file)) != EOF && c != '\n') {
      }
      continue;
    }
    if (ParseLine(line, ifName, recvBytes, sentBytes)) ++used;
  }
  return used;
}

// ---- monitor ----

NetworkMonitorImpl::NetworkMonitorImpl() {
  m_probe.SetOwner(this, &NetworkMonitorImpl::threadProc);
}

NetworkMonitorImpl::~NetworkMonitorImpl() {
  m_timer.Stop();
  // Sets the probe's stop flag, wakes its retry pause and waits for it; the
  // probe takes m_lock, which is not held here.
  m_probe.Join(publiclib::Thread::kInfinite);
}

void NetworkMonitorImpl::SetInterfaceLocked(const char* ifName) {
  char next[sizeof(m_ifName)];
  snprintf(next, sizeof(next), "%s", ifName);  // at most 255 characters
  if (strcmp(next, m_ifName) == 0) return;
  memcpy(m_ifName, next, sizeof(m_ifName));
  // Counters of two interfaces cannot be subtracted from each other, so both rings start anew;
  // rates are refused until each holds two samples again. An unchanged name returns above and
  // keeps the samples.
  m_ifRing.Clear();
  m_appRing.Clear();
}

void NetworkMonitorImpl::Init(const char* ifName) {
  // An empty name is stored and means the sum of all interfaces until the probe finds one; null
  // keeps the current name.
  if (ifName != nullptr) SetMonitorIF(ifName);
  // Armed without m_lock: the callback takes m_lock under the timer lock.
  m_timer.Start(this, &NetworkMonitorImpl::OnTimer, 1000);
  if (ifName == nullptr || *ifName == '\0') {
    m_probe.SetOwner(this, &NetworkMonitorImpl::threadProc);
    if (!m_probe.Start()) LOG_AT(LOG_ERROR, "NetworkMonitor: probe thread not started");
  }
}

void NetworkMonitorImpl::SetMonitorIF(const char* ifName) {
  if (ifName == nullptr) return;
  publiclib::AutoLock lock(m_lock);
  SetInterfaceLocked(ifName);
}

void NetworkMonitorImpl::SetMaxNetworkSpeed(unsigned downKBps, unsigned upKBps) {
  m_downCap.store(downKBps);
  m_upCap.store(upKBps);
}

void NetworkMonitorImpl::UpdateAppNetworkStats(uint64_t recvBytes, uint64_t sentBytes) {
  NetSample s;
  s.timeUs = s_clockUs();
  s.recvBytes = recvBytes;
  s.sentBytes = sentBytes;
  publiclib::AutoLock lock(m_lock);
  m_appRing.Push(s);
}

void NetworkMonitorImpl::UpdateNetworkStatus() {
  publiclib::AutoLock lock(m_lock);
  NetSample s;
  s.timeUs = s_clockUs();
  FILE* f = fopen(s_procNetDevPath.c_str(), "re");
  if (f == nullptr) {
    // No sample is stored in this case, so the ring keeps its contents and rates go on being
    // computed from those.
    fputs("/proc/net/dev not exists!\n", stderr);
    return;
  }
  ParseFile(f, m_ifName, s.recvBytes, s.sentBytes);
  fclose(f);
  m_ifRing.Push(s);
}

bool NetworkMonitorImpl::GetNetworkSpeed(int seconds, unsigned& recvKBps, unsigned& sentKBps) {
  recvKBps = 0;
  sentKBps = 0;
  publiclib::AutoLock lock(m_lock);
  return m_ifRing.Rate(seconds, recvKBps, sentKBps);
}

bool NetworkMonitorImpl::SpeedNoApp(Direction dir, int seconds, unsigned& capKBps,
                                    unsigned& freeKBps) {
  unsigned other = 0;
  {
    publiclib::AutoLock lock(m_lock);
    unsigned appRecv = 0, appSent = 0, ifRecv = 0, ifSent = 0;
    if (!m_appRing.Rate(seconds, appRecv, appSent)) return false;
    if (!m_ifRing.Rate(seconds, ifRecv, ifSent)) return false;
    const unsigned appRate = dir == kRecv ? appRecv : appSent;
    const unsigned ifRate = dir == kRecv ? ifRecv : ifSent;
    // An interface rate of 900, a daemon rate of 300 and a cap of 1000 leave 1000 - (900 - 300) =
    // 400. The two rings are filled at different moments, so the daemon's rate can exceed the
    // interface's; both subtractions stop at 0 instead of wrapping.
    other = ifRate > appRate ? ifRate - appRate : 0;
  }
  const unsigned cap = dir == kRecv ? m_downCap.load() : m_upCap.load();
  capKBps = cap;
  freeKBps = cap > other ? cap - other : 0;
  return true;
}

bool NetworkMonitorImpl::GetUploadSpeedNoApp(int seconds, unsigned& capKBps, unsigned& freeKBps) {
  return SpeedNoApp(kSent, seconds, capKBps, freeKBps);
}

bool NetworkMonitorImpl::GetDownloadSpeedNoApp(int seconds, unsigned& capKBps, unsigned& freeKBps) {
  return SpeedNoApp(kRecv, seconds, capKBps, freeKBps);
}

void NetworkMonitorImpl::OnTimer(int /*timerId*/, int /*fireCount*/) {
  // The probe is joined without m_lock, which threadProc needs before it can end.
  if (m_probe.GetThreadID() != 0 && m_probe.GetState() == -1)
    m_probe.Join(publiclib::Thread::kInfinite);
  UpdateNetworkStatus();
}

uint32_t NetworkMonitorImpl::ProbeOnce() {
  // Numeric addresses and names both go through the process-wide host cache.
  std::vector<unsigned> addrs;
  if (publiclib::Dns::GetHostByName(s_probeHost.c_str(), addrs, 3000) <= 0) return 0;
  struct sockaddr_in remote;
  memset(&remote, 0, sizeof(remote));
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = htonl(addrs[0]);
  remote.sin_port = htons(static_cast<uint16_t>(s_probePort));

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // A connect that waits as long as a blocking one would, but looks at the
  // stop flag every 100 ms.
  bool connected = connect(fd, reinterpret_cast<struct sockaddr*>(&remote), sizeof(remote)) == 0;
  if (!connected && errno == EINPROGRESS) {
    while (!m_probe.IsStop()) {
      struct pollfd pfd = {fd, POLLOUT, 0};
      const int rc = poll(&pfd, 1, 100);
      if (rc < 0 && errno != EINTR) break;
      if (rc > 0) {
        int err = 0;
        socklen_t len = sizeof(err);
        // A socket also turns ready when the connect has failed; SO_ERROR tells the two apart.
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        break;
      }
    }
  }
  uint32_t local = 0;
  if (connected && !m_probe.IsStop()) {
    struct sockaddr_in addr;
    socklen_t len = sizeof(addr);
    // The kernel has chosen the source address for the route to the probe host, and that is all
    // the connection is for; no data is sent on it.
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET)
      local = ntohl(addr.sin_addr.s_addr);
  }
  close(fd);
  return local;
}

void NetworkMonitorImpl::threadProc() {
  uint32_t local;
  {
    publiclib::AutoLock lock(m_lock);
    // A local address kept from an earlier run skips the probing loop.
    local = m_localAddr;
  }
  while (local == 0 && !m_probe.IsStop()) {
    local = ProbeOnce();
    if (local == 0) m_probe.Wait(s_probeRetryMs);  // woken early by Stop
  }
  if (local == 0) return;

  // If no interface holds the address or the list cannot be read, the name stays empty and all
  // interfaces are summed.
  char name[256] = {0};
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_name == nullptr)
        continue;
      const struct sockaddr_in* a = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
      if (ntohl(a->sin_addr.s_addr) == local) {
        snprintf(name, sizeof(name), "%s", it->ifa_name);
        break;
      }
    }
    freeifaddrs(list);
  }
  publiclib::AutoLock lock(m_lock);
  m_localAddr = local;
  SetInterfaceLocked(name);
  LOG_AT(LOG_INFO, "NetworkMonitor: monitoring interface \"%s\"", m_ifName);
}

std::string NetworkMonitorImpl::InterfaceName() {
  publiclib::AutoLock lock(m_lock);
  // The returned string is built before the lock is released, so a change of name cannot tear it.
  return m_ifName;
}

uint32_t NetworkMonitorImpl::LocalAddress() {
  publiclib::AutoLock lock(m_lock);
  return m_localAddr;
}

int NetworkMonitorImpl::InterfaceSampleCount() {
  publiclib::AutoLock lock(m_lock);
  return m_ifRing.Count();
}

int NetworkMonitorImpl::AppSampleCount() {
  publiclib::AutoLock lock(m_lock);
  return m_appRing.Count();
}

bool NetworkMonitorImpl::ProbeStarted() { return m_probe.GetThreadID() != 0; }
