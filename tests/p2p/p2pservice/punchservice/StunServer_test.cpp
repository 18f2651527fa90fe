// The STUN server: its answers message by message, the daemon's NAT-type test
// and Debian's STUN client (package stun-client, installed by
// scripts/deps.sh) against it on 127.0.0.2 and 127.0.0.3 inside a private
// network namespace, and its relay slots.
#include "p2p/p2pservice/punchservice/StunServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "StunText.h"
#include "p2p/p2pservice/punchservice/NatSocket.h"
#include "p2p/p2pservice/punchservice/Stun.h"
#include "p2p/p2pservice/punchservice/StunNatType.h"
#include "support/NetNamespace.h"
#include "support/StreamCapture.h"
#include "support/Subprocess.h"

using namespace punchservice;
using stuntest::Text;

namespace {

const uint32_t kA1 = 0x7F000002u;  // 127.0.0.2
const uint32_t kA2 = 0x7F000003u;  // 127.0.0.3
const uint16_t kP1 = 3478;
const uint16_t kP2 = 3479;
const StunAddress4 kMine = {kP1, kA1};
const StunAddress4 kOther = {kP2, kA2};
const StunAddress4 kClient = {40000, 0xC0000207u};  // 192.0.2.7:40000

StunAtrAddress4 Atr(const StunAddress4& a) { return StunAtrAddress4{0, 1, a}; }

// A Binding Request (id bytes 0x11..0x20) as the encoder writes it.
struct Request {
  StunMessage msg;
  StunAtrString password;
  Request(uint16_t type = BindRequestMsg) {
    memset(&msg, 0, sizeof(msg));
    memset(&password, 0, sizeof(password));
    msg.header.type = type;
    for (int i = 0; i < 16; ++i) msg.header.id.octet[i] = static_cast<unsigned char>(0x11 + i);
  }
  std::string Bytes() const {
    char buf[STUN_MAX_MESSAGE_SIZE];
    const uint32_t n = stunEncodeMessage(msg, buf, sizeof(buf), password, false);
    return std::string(buf, n);
  }
};

struct Answer {
  bool ok = false;
  StunMessage resp;
  StunAddress4 dest = {0, 0};
  StunAtrString hmac;
  bool changePort = false, changeIp = false;
  StunMessage wire;  // resp encoded and parsed back
  bool wireOk = false;
};

Answer Process(const std::string& bytes, const StunAddress4& from = kClient,
               const StunAddress4& secondary = {0, 0}) {
  Answer a;
  a.ok = stunServerProcessMsg(bytes.data(), static_cast<unsigned>(bytes.size()), from, secondary,
                              kMine, kOther, &a.resp, &a.dest, &a.hmac, &a.changePort, &a.changeIp,
                              false);
  if (a.ok) {
    char buf[STUN_MAX_MESSAGE_SIZE];
    const uint32_t n = stunEncodeMessage(a.resp, buf, sizeof(buf), a.hmac, false);
    a.wireOk = n > 0 && stunParseMessage(buf, n, a.wire, false);
  }
  return a;
}

bool Same(const StunAddress4& a, const StunAddress4& b) {
  return a.addr == b.addr && a.port == b.port;
}

// The server on its own thread, one step after the other.
class RunningServer {
 public:
  RunningServer(const StunAddress4& my, const StunAddress4& alt, int mediaPort = 0) {
    m_ok = stunInitServer(m_info, my, alt, mediaPort, false);
    if (m_ok)
      m_thread = std::thread([this] {
        while (!m_stop) stunServerProcess(m_info, false);
      });
  }
  ~RunningServer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_ok) stunStopServer(m_info);
  }
  bool Ok() const { return m_ok; }
  StunServerInfo& Info() { return m_info; }
  void Pause() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  StunServerInfo m_info;
  bool m_ok = false;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// One datagram on fd within ms.
bool RecvOn(Socket fd, std::string* data, StunAddress4* from, int ms = 2000) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char buf[STUN_MAX_MESSAGE_SIZE];
  int len = sizeof(buf);
  if (!getMessage(fd, buf, &len, &from->addr, &from->port, false)) return false;
  data->assign(buf, static_cast<size_t>(len));
  return true;
}

}  // namespace

// A Binding Response names the mapped address (plain and XORed with the first
// id bytes), the address it is sent from (the other interface on change IP,
// the other port on change port), the server's other address, and goes back
// to the sender.
TEST(StunServer, BindingAnswerFollowsTheChangeRequest) {
  struct Case {
    uint32_t flags;
    StunAddress4 source;
  };
  const Case cases[] = {{0, {kP1, kA1}},
                        {ChangePortFlag, {kP2, kA1}},
                        {ChangeIpFlag, {kP1, kA2}},
                        {ChangeIpFlag | ChangePortFlag, {kP2, kA2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    Request r;
    r.msg.hasChangeRequest = true;
    r.msg.changeRequest = c.flags;
    const Answer a = Process(r.Bytes());
    ASSERT_TRUE(a.ok);
    ASSERT_TRUE(a.wireOk);
    const StunMessage& m = a.wire;
    EXPECT_EQ(m.header.type, BindResponseMsg);
    EXPECT_TRUE(m.header.id == r.msg.header.id);
    EXPECT_EQ(a.changeIp, (c.flags & ChangeIpFlag) != 0);
    EXPECT_EQ(a.changePort, (c.flags & ChangePortFlag) != 0);
    EXPECT_TRUE(m.hasMappedAddress && Same(m.mappedAddress.ipv4, kClient));
    // 40000 ^ 0x1112, 192.0.2.7 ^ 0x11121314
    EXPECT_TRUE(m.hasXorMappedAddress &&
                Same(m.xorMappedAddress.ipv4, {40000 ^ 0x1112, 0xC0000207u ^ 0x11121314u}));
    EXPECT_TRUE(m.hasSourceAddress && Same(m.sourceAddress.ipv4, c.source));
    EXPECT_TRUE(m.hasChangedAddress && Same(m.changedAddress.ipv4, kOther));
    EXPECT_TRUE(m.hasServerName);
    EXPECT_FALSE(m.hasSecondaryAddress || m.hasUsername || m.hasReflectedFrom ||
                 m.hasMessageIntegrity);
    EXPECT_TRUE(Same(a.dest, kClient));
  }
}

// "No UserName and contains MessageIntegrity" is error 432; the user "test"
// always fails its integrity check with 403 "Unknown username. Try test with
// password 8053"; any other user goes on and gets the integrity attribute.
TEST(StunServer, MessageIntegrityAnswers) {
  Request none;
  none.password = Text("x");  // MESSAGE-INTEGRITY without USERNAME
  Answer a = Process(none.Bytes());
  ASSERT_TRUE(a.ok && a.wireOk);
  EXPECT_EQ(a.wire.header.type, BindErrorResponseMsg);
  ASSERT_TRUE(a.wire.hasErrorCode);
  EXPECT_EQ(a.wire.errorCode.errorClass * 100 + a.wire.errorCode.number, 432);
  EXPECT_STREQ(a.wire.errorCode.reason, "No UserName and contains MessageIntegrity");
  EXPECT_TRUE(Same(a.dest, kClient));

  Request test = none;
  test.msg.hasUsername = true;
  test.msg.username = Text("test");
  a = Process(test.Bytes());
  ASSERT_TRUE(a.ok && a.wireOk);
  EXPECT_EQ(a.wire.header.type, BindErrorResponseMsg);
  EXPECT_EQ(a.wire.errorCode.errorClass * 100 + a.wire.errorCode.number, 403);
  EXPECT_STREQ(a.wire.errorCode.reason, "Unknown username. Try test with password 8053");

  Request other = test;
  other.msg.username = Text("anna");
  a = Process(other.Bytes());
  ASSERT_TRUE(a.ok && a.wireOk);
  EXPECT_EQ(a.wire.header.type, BindResponseMsg);
  EXPECT_TRUE(a.wire.hasUsername);
  EXPECT_STREQ(a.wire.username.value, "anna");
  EXPECT_TRUE(a.wire.hasMessageIntegrity);
  EXPECT_EQ(a.hmac.sizeValue, 40);
}

// The request's own addresses: MAPPED-ADDRESS is echoed (and left out under
// XOR-ONLY), RESPONSE-ADDRESS is followed on the sender's own host only, a
// relayed request names its true source, a long username starting with a
// hexadecimal number is reflected.
TEST(StunServer, RequestAddressesAndLongUsernames) {
  Request r;
  r.msg.hasMappedAddress = true;
  r.msg.mappedAddress = Atr({1234, 0x0A000001u});
  r.msg.hasResponseAddress = true;
  r.msg.responseAddress = Atr({5555, kClient.addr});
  Answer a = Process(r.Bytes());
  ASSERT_TRUE(a.ok && a.wireOk);
  EXPECT_TRUE(Same(a.wire.mappedAddress.ipv4, {1234, 0x0A000001u}));
  EXPECT_TRUE(Same(a.dest, {5555, kClient.addr}));

  // Another host: the answer still goes to the sender.
  r.msg.responseAddress = Atr({5555, 0x0A000009u});
  r.msg.xorOnly = true;
  a = Process(r.Bytes());
  ASSERT_TRUE(a.ok && a.wireOk);
  EXPECT_TRUE(Same(a.dest, kClient));
  EXPECT_FALSE(a.wire.hasMappedAddress);
  EXPECT_TRUE(a.wire.hasXorMappedAddress);

  Request longName;
  const std::string name = "0a000001:" + std::string(59, 'x');  // 68 characters
  longName.msg.hasUsername = true;
  longName.msg.username = Text(name.c_str());
  a = Process(longName.Bytes(), {kP1, kA1}, kClient);
  ASSERT_TRUE(a.ok && a.wireOk);
  EXPECT_TRUE(a.wire.hasReflectedFrom && Same(a.wire.reflectedFrom.ipv4, {0, 0x0A000001u}));
  EXPECT_TRUE(a.wire.hasSecondaryAddress && Same(a.wire.secondaryAddress.ipv4, kClient));
  EXPECT_EQ(std::string(a.wire.username.value), name);
  EXPECT_EQ(a.hmac.sizeValue, 0);  // no integrity asked

  // Relayed, the request comes from the server's own address at its slot:
  // RESPONSE-ADDRESS is held to the true source's host, so it can neither
  // name another slot of the server (whose client would get the answer) nor
  // a third host.
  const StunAddress4 slot = {41000, kA1};
  struct Case {
    StunAddress4 asked, dest;
  };
  const Case relayed[] = {{{41001, kA1}, slot},
                          {{5555, 0x0A000009u}, slot},
                          {{5555, kClient.addr}, {5555, kClient.addr}}};
  for (const Case& c : relayed) {
    SCOPED_TRACE(c.asked.port);
    Request rr;
    rr.msg.hasResponseAddress = true;
    rr.msg.responseAddress = Atr(c.asked);
    a = Process(rr.Bytes(), slot, kClient);
    ASSERT_TRUE(a.ok && a.wireOk);
    EXPECT_TRUE(Same(a.dest, c.dest));
  }
}

// A Shared Secret Request gets a generated username and password; other
// types and unparsable datagrams get nothing.
TEST(StunServer, SharedSecretAndRefusedRequests) {
  Answer a = Process(Request(SharedSecretRequestMsg).Bytes());
  ASSERT_TRUE(a.ok && a.wireOk);
  EXPECT_EQ(a.wire.header.type, SharedSecretResponseMsg);
  EXPECT_EQ(strlen(a.wire.username.value), 67u);
  EXPECT_EQ(a.wire.username.sizeValue, 68);
  EXPECT_EQ(std::string(a.wire.username.value, 9), "c0000207:");
  EXPECT_EQ(a.wire.password.sizeValue, 40);

  testsupport::StreamCapture clog(std::clog);
  EXPECT_FALSE(Process(Request(BindResponseMsg).Bytes()).ok);
  EXPECT_FALSE(Process(Request(BindErrorResponseMsg).Bytes()).ok);
  std::string cut = Request().Bytes();
  EXPECT_FALSE(Process(cut.substr(0, 19)).ok);
  cut[3] = 8;  // header length beyond the datagram
  EXPECT_FALSE(Process(cut).ok);
}

// The NAT-type test against this server on loopback: "no translation: test I
// and test II answered, and the public address can be bound locally" is
// STUN_NAT_OPEN; without the second interface test II stays unanswered,
// which without translation is STUN_NAT_SYMMETRIC_FIREWALL.
TEST(StunServer, NatTypeTestClassifiesLoopback) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  struct Case {
    uint32_t alt;
    NatType type;
  };
  const Case cases[] = {{kA2, STUN_NAT_OPEN}, {0, STUN_NAT_SYMMETRIC_FIREWALL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    RunningServer server(kMine, {kP2, c.alt});
    ASSERT_TRUE(server.Ok());
    StunAddress4 dest = kMine;
    StunAddress4 src = {0, 0};
    std::atomic<bool> stop{false};
    bool preserve = false, hairpin = false;
    EXPECT_EQ(stunNatType(dest, false, &preserve, &hairpin, 60001, &src, nullptr, &stop), c.type);
    EXPECT_TRUE(preserve);
    EXPECT_EQ(src.port, 60001);
    EXPECT_EQ(src.addr >> 24, 127u);
  }
}

TEST(StunServer, AnswersDebiansStunClient) {
  const char* const kClientPath = "/usr/bin/stun";
  ASSERT_EQ(access(kClientPath, X_OK), 0) << kClientPath << " missing: install stun-client";
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  RunningServer server(kMine, kOther);
  ASSERT_TRUE(server.Ok());
  const testsupport::ProcessResult r = testsupport::RunProcess({kClientPath, "127.0.0.2"}, 30000);
  ASSERT_FALSE(r.timedOut);
  EXPECT_NE(r.out.find("Primary: Open"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.exitStatus, 1) << r.out;  // the client's code for an open network
}

// With relays, a request takes a slot: its answer maps the client to the
// slot's port and names the true source; a datagram to the slot goes on to
// the client from A1:P1; an expired slot is closed.
TEST(StunServer, RelaySlotsForwardUntilTheyExpire) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  RunningServer server(kMine, kOther, 41000);
  ASSERT_TRUE(server.Ok());
  uint16_t port = 0;
  const Socket client = openPort(port, 0x7F000001u, false);
  uint16_t thirdPort = 0;
  const Socket third = openPort(thirdPort, 0x7F000001u, false);
  ASSERT_GE(client, 0);
  ASSERT_GE(third, 0);

  const std::string req = Request().Bytes();
  ASSERT_TRUE(sendMessage(client, req.data(), static_cast<int>(req.size()), kA1, kP1, false));
  std::string got;
  StunAddress4 from = {0, 0};
  ASSERT_TRUE(RecvOn(client, &got, &from));
  EXPECT_TRUE(Same(from, kMine));  // the answer came through the slot
  StunMessage m;
  ASSERT_TRUE(stunParseMessage(got.data(), static_cast<uint32_t>(got.size()), m, false));
  EXPECT_TRUE(Same(m.mappedAddress.ipv4, {41000, kA1}));
  EXPECT_TRUE(m.hasSecondaryAddress && Same(m.secondaryAddress.ipv4, {port, 0x7F000001u}));

  ASSERT_TRUE(sendMessage(third, "media", 5, kA1, 41000, false));
  ASSERT_TRUE(RecvOn(client, &got, &from));
  EXPECT_EQ(got, "media");
  EXPECT_TRUE(Same(from, kMine));

  server.Pause();
  StunServerInfo& info = server.Info();
  ASSERT_NE(info.relays[0].fd, INVALID_SOCKET);
  EXPECT_EQ(info.relays[1].fd, INVALID_SOCKET);
  info.relays[0].expireTime = time(nullptr) - 1;
  stunServerProcess(info, false);
  EXPECT_EQ(info.relays[0].fd, INVALID_SOCKET);
  close(client);
  close(third);
}

TEST(StunServer, InitNeedsAddressesAndEverySocket) {
  StunServerInfo info;
  EXPECT_FALSE(stunInitServer(info, {0, kA1}, kOther, 0, false));
  EXPECT_FALSE(stunInitServer(info, {kP1, 0}, kOther, 0, false));
  EXPECT_FALSE(stunInitServer(info, kMine, {0, kA2}, 0, false));
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  uint16_t taken = kP2;
  const Socket holder = openPort(taken, kA2, false);  // A2:P2 is in use
  ASSERT_GE(holder, 0);
  testsupport::StreamCapture clog(std::clog);
  testsupport::StreamCapture cerr(std::cerr);
  EXPECT_FALSE(stunInitServer(info, kMine, kOther, 0, false));
  EXPECT_NE(clog.Text().find("Can't open 127.0.0.3:3479"), std::string::npos) << clog.Text();
  for (auto& row : info.sock)
    for (Socket fd : row) EXPECT_EQ(fd, INVALID_SOCKET);
  // Everything was closed again: a second server takes the same ports.
  close(holder);
  ASSERT_TRUE(stunInitServer(info, kMine, kOther, 0, false));
  stunStopServer(info);
}
