/*
 * Finds a debug viewer by UDP and pushes framed messages to it over TCP. SendDebugInfo wraps a
 * text for SendPieceInfo, which asks IsConnected, which asks IsDebugToolOpen, so discovery and
 * connecting advance only as a side effect of sending. A message offered while no link stands is
 * dropped, not queued. m_viewerIp ties the steps together: 0 means still searching, and
 * SendPieceInfo puts it back to 0 when no link can be had.
 */
#include "DebugTool.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <new>

#include "log/LogService.h"
#include "p2p/p2pservice/base/P2PCommon.h"

namespace zmp2p {

namespace {

int64_t WallClockMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // tv_sec is widened before the multiplication, so a 32-bit time_t cannot overflow here.
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// True when fd turns readable (or reports an error or hang-up) within ms.
bool WaitReadable(int fd, int ms) {
  struct pollfd p;
  p.fd = fd;
  p.events = POLLIN;
  p.revents = 0;
  int rc;
  // A signal is not an answer, so poll starts again, with the full ms each time; the total wait
  // can therefore exceed ms.
  do {
    rc = poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

// Address and netmask of the LAN interface, host order; false when either is
// unknown.
bool LanSubnet(uint32_t* ip, uint32_t* mask) {
  std::string text;
  if (getLocalIP(text) != 0) return false;
  struct in_addr addr;
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  // This socket carries no traffic: the netmask ioctl just needs a socket descriptor to act on.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  struct ifreq req;
  memset(&req, 0, sizeof(req));
  // The zeroed struct and the limit of IFNAMSIZ - 1 keep the name NUL-terminated.
  strncpy(req.ifr_name, kLanInterfaceName, IFNAMSIZ - 1);
  const int rc = ioctl(fd, SIOCGIFNETMASK, &req);
  close(fd);
  if (rc != 0) return false;
  const struct sockaddr_in* m = reinterpret_cast<const struct sockaddr_in*>(&req.ifr_netmask);
  *ip = ntohl(addr.s_addr);
  *mask = ntohl(m->sin_addr.s_addr);
  return true;
}

// Destination of the greeting in host order; 0 when there is none.
uint32_t GreetingDestination() {
  std::string text = DebugTool::GreetingAddress;
  if (text.empty()) {
    // The LAN broadcast: the router's address with its last number 255.
    if (getLocalIP(text) != 0) return 0;
    const size_t dot = text.rfind('.');
    if (dot == std::string::npos) return 0;
    text = text.substr(0, dot + 1) + "255";
  }
  struct in_addr addr;
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return 0;
  return ntohl(addr.s_addr);
}

}  // namespace

char DebugTool::GreetingWord[DebugTool::kWordSize] = {'V', 'H', 'D', 'B', 'G', '\0'};
char DebugTool::AnswerWord[DebugTool::kWordSize] = {'V', 'H', 'V', 'W', 'R', '\0'};
unsigned short DebugTool::GreetingPort = 60000;
unsigned short DebugTool::ViewerPort = 50000;
std::string DebugTool::GreetingAddress;
int DebugTool::GreetingIntervalMs = 5000;
int64_t (*DebugTool::ClockMs)() = WallClockMs;

std::atomic<DebugTool*> DebugTool::_pDebugToolInstance{nullptr};
publiclib::Mutex DebugTool::_DebugToolmutex;

DebugTool::DebugTool() {
  if (!m_discovery.Open(publiclib::SimpleSocket::kDatagram)) return;
  const int fd = m_discovery.GetFd();
  const int on = 1;
  const int flags = fcntl(fd, F_GETFL, 0);
  // Non-blocking mode matters even after poll, because a datagram reported as readable can still
  // be discarded before recvfrom gets it. Without SO_BROADCAST the system refuses sends to a
  // broadcast address. If either setting fails the socket is given up.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
    m_discovery.Close();
  }
}

DebugTool::~DebugTool() {
  m_link.Close();
  m_discovery.Close();
}

DebugTool* DebugTool::GetInstance() {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the finished object without taking the mutex. The second load, under the mutex, stops two
  // first callers from both creating one.
  DebugTool* p = _pDebugToolInstance.load(std::memory_order_acquire);
  if (p != nullptr) return p;
  publiclib::AutoLock lock(_DebugToolmutex);
  p = _pDebugToolInstance.load(std::memory_order_relaxed);
  if (p == nullptr) {
    p = new (std::nothrow) DebugTool();
    _pDebugToolInstance.store(p, std::memory_order_release);
  }
  return p;
}

bool DebugTool::IsDebugToolOpen() {
  // A known viewer ends discovery: no datagram is read and no greeting sent until SendPieceInfo
  // clears the address.
  if (m_viewerIp != 0) return true;
  const int fd = m_discovery.GetFd();
  if (fd >= 0 && WaitReadable(fd, 10)) {
    // The buffer is larger than the word, so a longer datagram passes as long as its first six
    // bytes, the zero byte included, match.
    char buf[10];
    struct sockaddr_in from;
    socklen_t fromLen = sizeof(from);
    memset(&from, 0, sizeof(from));
    const ssize_t n =
        recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr*>(&from), &fromLen);
    if (n < 0) return false;
    // Anything but the answer word from the LAN names no viewer.
    if (n < kWordSize || memcmp(buf, AnswerWord, kWordSize) != 0) return false;
    if (fromLen < sizeof(from) || from.sin_family != AF_INET) return false;
    const uint32_t sender = ntohl(from.sin_addr.s_addr);
    uint32_t lanIp = 0, lanMask = 0;
    if (!LanSubnet(&lanIp, &lanMask) || (sender & lanMask) != (lanIp & lanMask) || sender == 0) {
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
      LOG_AT(LOG_WARN, "debug tool: answer from %s outside the LAN ignored", text);
      return false;
    }
    m_viewerIp = sender;
    return true;
  }
  Greet();
  return false;
}

void DebugTool::Greet() {
  const int64_t now = ClockMs();
  // With an interval of 5000, a gap of exactly 5000 still waits and 5001 greets. The last time
  // starts at 0, so with the wall clock the first call greets at once.
  if (now - m_lastGreetingMs <= GreetingIntervalMs) return;
  const uint32_t dest = GreetingDestination();
  const int fd = m_discovery.GetFd();
  if (dest != 0 && fd >= 0) {
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(dest);
    to.sin_port = htons(GreetingPort);
    sendto(fd, GreetingWord, kWordSize, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&to),
           sizeof(to));
  }
  // The time is noted even when nothing was sent, so a missing LAN address is also looked up just
  // once per interval.
  m_lastGreetingMs = now;
}

bool DebugTool::IsConnected() {
  if (!IsDebugToolOpen()) return false;
  if (m_link.GetFd() >= 0) {
    // On a healthy, silent link this test waits its full 5 ms, a cost that each message pays.
    if (WaitReadable(m_link.GetFd(), 5)) {
      m_link.Close();
    } else if (m_link.IsConnected()) {
      return true;
    } else {
      m_link.Close();
    }
  }
  if (!m_link.Open(publiclib::SimpleSocket::kStream)) return false;
  return m_link.Connect(m_viewerIp, ViewerPort, 10);
}

bool DebugTool::EncodeFrame(const DebugInfo::PieceInfo& info, std::string& out) {
  try {
    loam::MoxOutputStream<loam::BufferWriter> os;
    info.writeTo(os);
    const uint64_t len = os.buffer().length();
    if (len > 0xFFFFFFFFull) return false;
    out.resize(4 + static_cast<size_t>(len));
    // The length goes out lowest byte first: 300 (0x12C) becomes 2C 01 00 00. It counts the body
    // alone, not these four bytes.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((len >> (8 * i)) & 0xFF);
    if (len > 0) memcpy(&out[4], os.buffer().data(), static_cast<size_t>(len));
    return true;
  } catch (...) {
    // Too long a text or no memory: the message is dropped.
    return false;
  }
}

size_t DebugTool::SendAll(const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < len) {
    // MSG_NOSIGNAL turns a link closed by the viewer into an error return; otherwise SIGPIPE could
    // end the daemon.
    const ssize_t n = send(m_link.GetFd(), p + sent, len - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

void DebugTool::SendPieceInfo(const DebugInfo::PieceInfo& info) {
  if (!IsConnected()) {
    m_viewerIp = 0;
    return;
  }
  std::string frame;
  if (!EncodeFrame(info, frame)) return;
  if (m_link.GetFd() < 0) return;
  // The body follows only a complete length prefix. The summed count then tells apart nothing
  // sent, a cut frame and a whole one.
  size_t sent = SendAll(frame.data(), 4);
  if (sent == 4) sent += SendAll(frame.data() + 4, frame.size() - 4);
  // A cut message would leave the viewer's stream out of frame: drop the
  // link so the next call connects afresh. A send that moved nothing leaves
  // it to the next readability test.
  if (sent > 0 && sent < frame.size()) m_link.Close();
}

void DebugTool::SendDebugInfo(const char* text) {
  if (text == nullptr || text[0] == '\0') return;
  DebugTool* tool = GetInstance();
  if (tool == nullptr) return;
  DebugInfo::PieceInfo info;
  info.head.headValue = 0;
  info.head.infoType = 1;
  // Copying the text can throw when memory runs out; the message is then dropped and the caller
  // does not notice.
  try {
    info.text = text;
  } catch (...) {
    return;
  }
  tool->SendPieceInfo(info);
}

}  // namespace zmp2p
