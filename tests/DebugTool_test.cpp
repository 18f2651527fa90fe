#include "DebugTool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "GlobalInfo.h"
#include "publiclib/mox/BufferReader.h"
#include "publiclib/mox/MoxInputStream.h"
#include "support/LanInterface.h"
#include "support/NetNamespace.h"
#include "support/hex_bytes.h"

namespace {

using zmp2p::DebugTool;

int64_t g_nowMs = 100000;
int64_t FakeClock() { return g_nowMs; }

const std::string kAnswer(DebugTool::AnswerWord, DebugTool::kWordSize);
const std::string kGreeting(DebugTool::GreetingWord, DebugTool::kWordSize);

std::string Hex(const std::string& bytes) { return testsupport::toHex(bytes.data(), bytes.size()); }

uint32_t Ip(const char* text) {
  struct in_addr a;
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

bool WaitIn(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// Reads exactly n bytes within ms per chunk; false on end, error or time-out.
bool ReadFull(int fd, std::string* out, size_t n, int ms) {
  out->clear();
  char buf[65536];
  while (out->size() < n) {
    if (!WaitIn(fd, ms)) return false;
    const size_t want = std::min(sizeof(buf), n - out->size());
    const ssize_t got = recv(fd, buf, want, 0);
    if (got <= 0) return false;
    out->append(buf, static_cast<size_t>(got));
  }
  return true;
}

// The viewer's side of the LAN protocol: hears greetings on the greeting
// port (with their destination address), answers from a chosen address and
// accepts the tool's TCP links on the viewer port.
class FakeViewer {
 public:
  FakeViewer() {
    m_udp = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    setsockopt(m_udp, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    struct sockaddr_in a = Addr(INADDR_ANY, DebugTool::GreetingPort);
    m_ok = bind(m_udp, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~FakeViewer() {
    close(m_udp);
    if (m_listen >= 0) close(m_listen);
  }
  bool Ok() const { return m_ok; }

  // One greeting within ms: its bytes, destination address and source port.
  bool RecvGreeting(std::string* data, uint32_t* dest, unsigned short* fromPort, int ms) {
    if (!WaitIn(m_udp, ms)) return false;
    char buf[64];
    char control[256];
    struct sockaddr_in from;
    struct iovec iov = {buf, sizeof(buf)};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(m_udp, &msg, 0);
    if (n < 0) return false;
    data->assign(buf, static_cast<size_t>(n));
    *dest = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        const struct in_pktinfo* info = reinterpret_cast<const struct in_pktinfo*>(CMSG_DATA(c));
        *dest = ntohl(info->ipi_addr.s_addr);
      }
    }
    *fromPort = ntohs(from.sin_port);
    return true;
  }

  // The tool's discovery port, learnt from a greeting it sends now.
  unsigned short ToolPort(DebugTool& tool) {
    g_nowMs += 10000;
    EXPECT_FALSE(tool.IsDebugToolOpen());
    std::string data;
    uint32_t dest = 0;
    unsigned short port = 0;
    EXPECT_TRUE(RecvGreeting(&data, &dest, &port, 1000));
    return port;
  }

  // Sends bytes from fromIp (an ephemeral port) to the tool at toIp:port.
  static bool Answer(const char* fromIp, const char* toIp, unsigned short port,
                     const std::string& bytes) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = Addr(Ip(fromIp), 0);
    struct sockaddr_in to = Addr(Ip(toIp), port);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof(to)) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return ok;
  }

  bool Listen(int rcvbuf = 0) {
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (rcvbuf > 0) setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    struct sockaddr_in a = Addr(INADDR_ANY, DebugTool::ViewerPort);
    return bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
           listen(m_listen, 4) == 0;
  }
  // A connection of the tool within ms, or -1.
  int Accept(int ms) {
    if (!WaitIn(m_listen, ms)) return -1;
    return accept(m_listen, nullptr, nullptr);
  }

  // One framed message: its encoded bytes (without the length).
  static bool ReadMessage(int fd, std::string* body) {
    std::string len;
    if (!ReadFull(fd, &len, 4, 1000)) return false;
    const uint32_t n = static_cast<unsigned char>(len[0]) |
                       static_cast<unsigned char>(len[1]) << 8 |
                       static_cast<unsigned char>(len[2]) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(len[3])) << 24;
    return ReadFull(fd, body, n, 1000);
  }

 private:
  static struct sockaddr_in Addr(uint32_t ip, unsigned short port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
  }

  int m_udp = -1;
  int m_listen = -1;
  bool m_ok = false;
};

// A private network namespace with the router's "br-lan" at 192.168.31.1/24.
class DebugToolLanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
    if (!testsupport::AddBridgeInterface("br-lan", "192.168.31.1", "255.255.255.0")) {
      GTEST_SKIP() << "cannot create br-lan";
    }
    DebugTool::ClockMs = FakeClock;
  }

  // A tool that knows the viewer at the router's own address.
  void Discover(DebugTool& tool, FakeViewer& viewer) {
    const unsigned short port = viewer.ToolPort(tool);
    ASSERT_TRUE(FakeViewer::Answer("192.168.31.1", "192.168.31.1", port, kAnswer));
    ASSERT_TRUE(tool.IsDebugToolOpen());
    ASSERT_EQ(tool.ViewerAddress(), Ip("192.168.31.1"));
  }
};

TEST(DebugToolEncodeTest, StatusTextFrames) {
  DebugInfo::PieceInfo info;
  info.head.infoType = 1;
  info.text = "ok";
  std::string frame;
  ASSERT_TRUE(DebugTool::EncodeFrame(info, frame));
  EXPECT_EQ(Hex(frame), "0B 00 00 00 1A 1C 20 01 0B 26 02 6F 6B 39 0C");

  info.text.assign(300, 'x');
  ASSERT_TRUE(DebugTool::EncodeFrame(info, frame));
  ASSERT_EQ(frame.size(), 4u + 312u);
  EXPECT_EQ(Hex(frame.substr(0, 4)), "38 01 00 00");
  EXPECT_EQ(Hex(frame.substr(9, 5)), "27 00 00 01 2C");  // long string, 300 bytes
  EXPECT_EQ(frame.substr(14, 300), info.text);
}

TEST(DebugToolEncodeTest, PieceRecordWritesFloatAndBytes) {
  DebugInfo::PieceInfo info;
  DebugInfo::PieceItem item;
  item.bytes = "ab";
  info.pieces.push_back(item);
  std::string frame;
  ASSERT_TRUE(DebugTool::EncodeFrame(info, frame));
  // List of one record: empty label, zero int, a 4-byte float 0, bytes with
  // the inner head 0x00 and count 2, zero int.
  EXPECT_EQ(Hex(frame.substr(4)),
            "1A 1C 2C 0B 26 00 39 00 01 0A 16 00 2C 34 00 00 00 00 4D 00 00 02 61 62 5C 0B");
}

TEST(DebugToolEncodeTest, EmptyTextSendsNothingAndCreatesNothing) {
  DebugTool::SendDebugInfo(nullptr);
  DebugTool::SendDebugInfo("");
  EXPECT_EQ(DebugTool::_pDebugToolInstance.load(), nullptr);
}

TEST_F(DebugToolLanTest, GreetsLanBroadcastAtMostEveryInterval) {
  FakeViewer viewer;
  ASSERT_TRUE(viewer.Ok());
  DebugTool tool;
  // Clock offsets from the first call and whether a greeting goes out.
  const struct {
    int64_t atMs;
    bool greets;
  } calls[] = {{0, true}, {3000, false}, {5000, false}, {5001, true}, {8000, false}, {11002, true}};
  const int64_t start = g_nowMs;
  for (const auto& c : calls) {
    g_nowMs = start + c.atMs;
    EXPECT_FALSE(tool.IsDebugToolOpen());
    std::string data;
    uint32_t dest = 0;
    unsigned short port = 0;
    const bool got = viewer.RecvGreeting(&data, &dest, &port, c.greets ? 1000 : 100);
    EXPECT_EQ(got, c.greets) << "at " << c.atMs;
    if (got) {
      EXPECT_EQ(data, kGreeting);
      EXPECT_EQ(dest, Ip("192.168.31.255"));
    }
  }
}

TEST_F(DebugToolLanTest, AcceptsOnlyTheAnswerWordFromTheLan) {
  const struct {
    const char* name;
    const char* from;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"answer word", "192.168.31.1", kAnswer, true},
      {"answer word and more", "192.168.31.1", kAnswer + "xyz", true},
      {"five bytes", "192.168.31.1", kAnswer.substr(0, 5), false},
      {"empty datagram", "192.168.31.1", std::string(), false},
      {"greeting word", "192.168.31.1", kGreeting, false},
      {"from outside br-lan", "127.0.0.1", kAnswer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeViewer viewer;
    ASSERT_TRUE(viewer.Ok());
    DebugTool tool;
    const unsigned short port = viewer.ToolPort(tool);
    const char* to = strcmp(c.from, "127.0.0.1") == 0 ? "127.0.0.1" : "192.168.31.1";
    ASSERT_TRUE(FakeViewer::Answer(c.from, to, port, c.bytes));
    // A greeting would be due: the datagram decides this call on its own.
    g_nowMs += 10000;
    EXPECT_EQ(tool.IsDebugToolOpen(), c.accepted);
    std::string data;
    uint32_t dest = 0;
    unsigned short from = 0;
    EXPECT_FALSE(viewer.RecvGreeting(&data, &dest, &from, 100));
    EXPECT_EQ(tool.ViewerAddress(), c.accepted ? Ip(c.from) : 0u);
    // The next call greets again while no viewer is known.
    if (!c.accepted) {
      EXPECT_FALSE(tool.IsDebugToolOpen());
      EXPECT_TRUE(viewer.RecvGreeting(&data, &dest, &from, 1000));
    }
  }
}

TEST_F(DebugToolLanTest, SendsFramedStatusTextAndReconnectsAfterViewerCloses) {
  FakeViewer viewer;
  ASSERT_TRUE(viewer.Ok());
  ASSERT_TRUE(viewer.Listen());
  DebugTool tool;
  Discover(tool, viewer);

  ASSERT_TRUE(tool.IsConnected());
  int conn = viewer.Accept(1000);
  ASSERT_GE(conn, 0);
  EXPECT_TRUE(tool.IsConnected());  // still the same link
  EXPECT_FALSE(WaitIn(conn, 0));

  DebugInfo::PieceInfo info;
  info.head.infoType = 1;
  info.text = "ok";
  tool.SendPieceInfo(info);
  std::string body;
  ASSERT_TRUE(FakeViewer::ReadMessage(conn, &body));
  EXPECT_EQ(Hex(body), "1A 1C 20 01 0B 26 02 6F 6B 39 0C");

  // The viewer goes away: the next call drops the link and connects again.
  close(conn);
  ASSERT_TRUE(tool.IsConnected());
  conn = viewer.Accept(1000);
  ASSERT_GE(conn, 0);
  tool.SendPieceInfo(info);
  ASSERT_TRUE(FakeViewer::ReadMessage(conn, &body));
  EXPECT_EQ(Hex(body), "1A 1C 20 01 0B 26 02 6F 6B 39 0C");
  close(conn);
}

TEST_F(DebugToolLanTest, NoViewerListeningForgetsTheViewer) {
  FakeViewer viewer;
  ASSERT_TRUE(viewer.Ok());
  DebugTool tool;
  Discover(tool, viewer);
  EXPECT_FALSE(tool.IsConnected());  // refused
  EXPECT_EQ(tool.ViewerAddress(), Ip("192.168.31.1"));

  DebugInfo::PieceInfo info;
  info.text = "ok";
  tool.SendPieceInfo(info);
  EXPECT_EQ(tool.ViewerAddress(), 0u);
  // Discovery starts again.
  g_nowMs += 10000;
  EXPECT_FALSE(tool.IsDebugToolOpen());
  std::string data;
  uint32_t dest = 0;
  unsigned short port = 0;
  EXPECT_TRUE(viewer.RecvGreeting(&data, &dest, &port, 1000));
}

TEST_F(DebugToolLanTest, CutMessageDropsTheLink) {
  FakeViewer viewer;
  ASSERT_TRUE(viewer.Ok());
  ASSERT_TRUE(viewer.Listen(4096));
  DebugTool tool;
  Discover(tool, viewer);
  ASSERT_TRUE(tool.IsConnected());
  const int conn = viewer.Accept(1000);
  ASSERT_GE(conn, 0);

  // Far more than the socket buffers hold while the viewer does not read.
  DebugInfo::PieceInfo info;
  info.text.assign(8 << 20, 'x');
  tool.SendPieceInfo(info);

  // The viewer sees the start of the message, then the link ends.
  std::string len;
  ASSERT_TRUE(ReadFull(conn, &len, 4, 1000));
  char buf[65536];
  ssize_t got = 1;
  size_t total = 0;
  for (int i = 0; i < 100000 && got > 0; ++i) {
    if (!WaitIn(conn, 1000)) break;
    got = recv(conn, buf, sizeof(buf), 0);
    if (got > 0) total += static_cast<size_t>(got);
  }
  EXPECT_LE(got, 0);
  EXPECT_LT(total, info.text.size());
  close(conn);

  // A fresh link carries whole messages again.
  ASSERT_TRUE(tool.IsConnected());
  const int again = viewer.Accept(1000);
  ASSERT_GE(again, 0);
  info.text = "ok";
  tool.SendPieceInfo(info);
  std::string body;
  ASSERT_TRUE(FakeViewer::ReadMessage(again, &body));
  EXPECT_EQ(Hex(body), "1A 1C 2C 0B 26 02 6F 6B 39 0C");
  close(again);
}

TEST_F(DebugToolLanTest, GlobalInfoSendsStatusTextToConnectedViewer) {
  FakeViewer viewer;
  ASSERT_TRUE(viewer.Ok());
  ASSERT_TRUE(viewer.Listen());
  DebugTool* tool = DebugTool::GetInstance();
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(DebugTool::GetInstance(), tool);

  // No viewer yet: a greeting, nothing else.
  GlobalInfo::sendDebugInfo();
  std::string data;
  uint32_t dest = 0;
  unsigned short port = 0;
  ASSERT_TRUE(viewer.RecvGreeting(&data, &dest, &port, 1000));
  EXPECT_EQ(viewer.Accept(100), -1);

  ASSERT_TRUE(FakeViewer::Answer("192.168.31.1", "192.168.31.1", port, kAnswer));
  GlobalInfo::sendDebugInfo();
  const int conn = viewer.Accept(1000);
  ASSERT_GE(conn, 0);
  std::string body;
  ASSERT_TRUE(FakeViewer::ReadMessage(conn, &body));
  loam::MoxInputStream<loam::BufferReader> is(body.data(), body.size());
  std::string text;
  is.read(text, 2, true);
  EXPECT_EQ(text.compare(0, 6, "Start:"), 0) << text;
  EXPECT_NE(text.find("StorageDir:"), std::string::npos);
  close(conn);
}

// Without "br-lan" no greeting goes out, not even where a limited broadcast
// would be delivered (a default route through another interface).
TEST(DebugToolNoLanTest, NoGreetingWithoutLanInterface) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  if (!testsupport::AddBridgeInterface("wan0", "10.9.0.1", "255.255.255.0") ||
      !testsupport::AddDefaultRoute("wan0")) {
    GTEST_SKIP() << "cannot create wan0";
  }
  DebugTool::ClockMs = FakeClock;
  FakeViewer viewer;
  ASSERT_TRUE(viewer.Ok());
  DebugTool tool;
  std::string data;
  uint32_t dest = 0;
  unsigned short port = 0;
  g_nowMs += 10000;
  EXPECT_FALSE(tool.IsDebugToolOpen());
  EXPECT_FALSE(viewer.RecvGreeting(&data, &dest, &port, 200));

  // The same namespace does carry a greeting to a set destination.
  DebugTool::GreetingAddress = "255.255.255.255";
  g_nowMs += 10000;
  EXPECT_FALSE(tool.IsDebugToolOpen());
  EXPECT_TRUE(viewer.RecvGreeting(&data, &dest, &port, 1000));
  EXPECT_EQ(dest, 0xFFFFFFFFu);

  // A destination that does not parse sends nothing.
  DebugTool::GreetingAddress = "viewer.vidhub.invalid";
  g_nowMs += 10000;
  EXPECT_FALSE(tool.IsDebugToolOpen());
  EXPECT_FALSE(viewer.RecvGreeting(&data, &dest, &port, 200));
}

}  // namespace
