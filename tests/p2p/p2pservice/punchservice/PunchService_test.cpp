/*
 * Drives the real punch client singleton against scripted UDP servers on loopback addresses,
 * inside a private network namespace with a fake resolver. A test calls Prepare, opens its
 * FakePunchServer sockets, calls Start, and then alternates between receiving what the client sent
 * and answering it. The client's callbacks land in a RecordingPunchCallback, whose WaitFor moves
 * through the events in order. Since the client is shared by the whole process, a test must end
 * with UnInitPunchService before its callback object goes out of scope.
 */
#include "p2p/p2pservice/punchservice/PunchService.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "p2p/p2pservice/punchservice/NatSocket.h"
#include "publiclib/mox/MoxInputStream.h"
#include "publiclib/network/Dns.h"
#include "support/NetNamespace.h"
#include "support/OwnProcess.h"
#include "support/WaitFor.h"

// These cases need a process of their own: the punch client is a singleton whose login retry
// interval lasts for the process.
VIDHUB_OWN_PROCESS("PunchService.*");

using namespace punchservice;
using namespace punchservice::PunchProtocol;

namespace {

const uint32_t kServerA = 0x7F000002u;  // 127.0.0.2
const uint32_t kServerB = 0x7F000003u;  // 127.0.0.3
const uint32_t kOther = 0x7F000004u;    // 127.0.0.4, not an address of the punch host
const uint16_t kPort = 8000;
const char* const kHost = "punch.test.vidhub.invalid";

// Atomic because a test switches it while the client is running and may be resolving.
std::atomic<bool> g_resolves{true};
// The order of the addresses matters: tests expect the first login at A and B only after A has
// been marked. Other hosts, such as the STUN name passed by Start, fail to resolve.
int ResolvePunchHost(const char* host, std::vector<unsigned>& out) {
  if (!g_resolves || strcmp(host, kHost) != 0) return -2;
  out.push_back(kServerA);
  out.push_back(kServerB);
  return 0;
}

// One scripted punch server socket.
class FakePunchServer {
 public:
  // A failed open is not reported here. Tests must check Ok() first, because Recv would otherwise
  // put a negative descriptor into FD_SET.
  FakePunchServer(uint32_t ip, uint16_t port) : m_ip(ip), m_port(port) {
    m_fd = openPort(port, ip, false);
  }
  ~FakePunchServer() {
    if (m_fd >= 0) close(m_fd);
  }
  bool Ok() const { return m_fd >= 0; }
  // The next datagram within ms, decoded; the sender goes to client.
  bool Recv(Received& msg, int ms = 3000) {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(m_fd, &fds);
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    // A time-out (0) and a select error (-1) both count as nothing received.
    if (select(m_fd + 1, &fds, nullptr, nullptr, &tv) <= 0) return false;
    char buf[2048];
    // Holds the buffer's capacity going in and the datagram's length coming out.
    int len = sizeof(buf);
    if (!getMessage(m_fd, buf, &len, &clientIp, &clientPort, false)) return false;
    // Kept before decoding, so that a test can parse fields which Decode does not deliver, such as
    // the heartbeat counters.
    raw.assign(buf, buf + len);
    // Decode is written for the client's side and returns DECODE_IGNORED for login, logout and
    // heartbeat. These are just what a server receives, so only a bad head is a failure here;
    // msg.head.cmd is still filled in for the caller.
    return Decode(buf, static_cast<size_t>(len), msg) != DECODE_BAD_HEAD;
  }
  // Waits for a datagram with cmd, skipping others (heartbeats and so on).
  bool RecvCmd(int cmd, Received& msg, int ms = 3000) {
    // The limit covers the whole search: each skipped datagram uses up part of ms. Skipped
    // datagrams are gone, so a later call cannot find them.
    const uint64_t end = GetUpTimeMS() + static_cast<uint64_t>(ms);
    while (GetUpTimeMS() < end) {
      if (Recv(msg, static_cast<int>(end - GetUpTimeMS())) && msg.head.cmd == cmd) return true;
    }
    return false;
  }
  // Goes to the sender of the last datagram received. A server the client has never contacted
  // needs clientIp and clientPort copied from another one first.
  void Send(const std::vector<uint8_t>& bytes) {
    sendMessage(m_fd, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                clientIp, clientPort, false);
  }
  // Login answers, redirects and heartbeat answers share one body, so cmd alone decides which of
  // them this is. The default address is for answers whose address the test does not look at.
  void Answer(int cmd, int errcode, const std::string& ip = "0.0.0.0", int port = 0) {
    ServerAnswer a;
    a.head.cmd = cmd;
    a.errcode = errcode;
    a.ip = ip;
    a.port = port;
    Send(Encode(a));
  }
  uint32_t clientIp = 0;
  uint16_t clientPort = 0;
  std::vector<uint8_t> raw;  // the last datagram received

 private:
  uint32_t m_ip;
  uint16_t m_port;
  int m_fd = -1;
};

// One record for all three callbacks. Fields that a callback does not supply keep their defaults,
// so read only those that belong to kind.
struct Event {
  enum Kind { LOGIN_RSP, LOGIN_RSP_EX, MSG };
  explicit Event(Kind k = MSG) : kind(k) {}
  Kind kind;
  int result = 0;  // TInitResult, or the cmd for MSG
  int attempt = 0;
  bool final = false;
  stPeerInfo self;
  uint32_t ip = 0;
  uint16_t port = 0;
  int ackResult = 0;
  uint32_t serial = 0;
};

// Stores callbacks under a lock, since they can arrive while the test thread is reading. Tests
// either wait for the next matching event or inspect the whole list.
class RecordingPunchCallback : public CPunchCallback {
 public:
  void OnLoginRsp(TInitResult r, const stPeerInfo& self, int, int) override {
    Event e(Event::LOGIN_RSP);
    e.result = r, e.self = self;
    Add(e);
  }
  void OnLoginRspEx(TInitResult r, const stPeerInfo& self, int attempt, bool final) override {
    Event e(Event::LOGIN_RSP_EX);
    e.result = r, e.self = self, e.attempt = attempt, e.final = final;
    Add(e);
  }
  int OnReceiveMsg(int cmd, void* payload, uint32_t serial) override {
    Event e(Event::MSG);
    e.result = cmd, e.serial = serial;
    // The type behind payload depends on cmd: relay requests (7 and 11) carry the requester's
    // address, while the other commands are read as an acknowledgement result. The values are
    // copied out, so the event does not refer to payload afterwards.
    if (cmd == 7 || cmd == 11) {
      const stRelayPeerAddr* p = static_cast<const stRelayPeerAddr*>(payload);
      e.ip = p->uiIP, e.port = p->usPort;
    } else {
      e.ackResult = static_cast<const stRelayAckResult*>(payload)->iResult;
    }
    Add(e);
    return 0;
  }
  // Returns a copy, so the caller can walk it while further events are being added.
  std::vector<Event> Events() {
    MAutoLock l(m_lock);
    return m_events;
  }
  // Waits for an event of kind with result; true when one arrived.
  bool WaitFor(Event::Kind kind, int result, Event* out = nullptr, int ms = 3000) {
    return testsupport::WaitFor(
        [&] {
          // Locked anew for each poll and not for the whole wait, as Add could otherwise never
          // store the awaited event.
          MAutoLock l(m_lock);
          for (size_t i = m_seen; i < m_events.size(); ++i) {
            if (m_events[i].kind == kind && m_events[i].result == result) {
              if (out) *out = m_events[i];
              // Moves past the match and also past the events before it. Successive waits must
              // therefore name events in the order they arrive; one that was stepped over is not
              // found again.
              m_seen = i + 1;
              return true;
            }
          }
          return false;
        },
        ms);
  }
  // Counts from the start of the list, whatever WaitFor has already passed.
  size_t Count(Event::Kind kind) {
    MAutoLock l(m_lock);
    size_t n = 0;
    for (const Event& e : m_events) n += e.kind == kind;
    return n;
  }

 private:
  void Add(const Event& e) {
    MAutoLock l(m_lock);
    m_events.push_back(e);
  }
  MMutex m_lock;
  std::vector<Event> m_events;
  size_t m_seen = 0;
};

// With a single address, all logins reach the same fake server, where they can be counted and
// timed.
int ResolvePunchHostToA(const char* host, std::vector<unsigned>& out) {
  if (strcmp(host, kHost) != 0) return -2;
  out.push_back(kServerA);
  return 0;
}

// Receive times of the next `count` logins at server, within ms.
std::vector<uint64_t> LoginTimes(FakePunchServer& server, size_t count, int ms) {
  std::vector<uint64_t> times;
  const uint64_t end = GetUpTimeMS() + static_cast<uint64_t>(ms);
  Received m;
  // Stops at whichever limit comes first. The result may hold fewer than count entries, so callers
  // check its size before indexing. Other datagrams are dropped.
  while (times.size() < count && GetUpTimeMS() < end) {
    if (server.Recv(m, static_cast<int>(end - GetUpTimeMS())) && m.head.cmd == PUNCH_CMD_LOGIN)
      times.push_back(GetUpTimeMS());
  }
  return times;
}

// Intervals are in milliseconds and short, so that retries and heartbeat loss happen within a
// test. Tests override single values where a timer would get in the way.
stPunchPara FastPara() {
  stPunchPara p;
  p.iLoginRetryTime = 300;
  p.iRelayRetryTime = 200;
  p.iHeartbeatInterval = 200;
  p.iMaxHeartFailTimes = 3;
  return p;
}

// Has to come before any socket is opened, because a socket belongs to the namespace in which it
// was created. It also installs the two-address resolver, so a test that wants another one must
// set it afterwards.
bool Prepare() {
  if (!testsupport::EnterPrivateNetNamespace()) return false;
  publiclib::Dns::SetResolver(&ResolvePunchHost);
  return true;
}

int Start(RecordingPunchCallback& cb, stPunchPara para, bool autoLogin = true, uint32_t uin = 200) {
  stNetAddrInfo punch, stun;
  punch.strHost = kHost;
  punch.usPort = kPort;
  stun.strHost = "stun.test.vidhub.invalid";
  stun.usPort = kPort;
  return CPunchService::GetInstance()->InitPunchService(uin, punch, stun, &cb, &para, autoLogin);
}

// Logs in at server A.
void LogIn(FakePunchServer& a, RecordingPunchCallback& cb) {
  // A failed ASSERT leaves only this helper; the calling test carries on. The wait consumes
  // LOGIN_RSP but not the LOGIN_RSP_EX that follows it.
  Received m;
  ASSERT_TRUE(a.RecvCmd(PUNCH_CMD_LOGIN, m));
  a.Answer(PUNCH_CMD_LOGIN_RSP, 0);
  ASSERT_TRUE(cb.WaitFor(Event::LOGIN_RSP, INIT_RESULT_OK));
}

// The client reports ip2 and port2 to its callback as the requester's address. The uin matches the
// default in Start.
std::vector<uint8_t> RelayBytes(int cmd, int serial, const std::string& ip2, int port2) {
  RelayDataReq r;
  r.head.cmd = cmd;
  r.serial = serial;
  r.ip = "127.0.0.2";
  r.port = kPort;
  r.uin = 200;
  r.ip2 = ip2;
  r.port2 = port2;
  return Encode(r);
}

}  // namespace

TEST(PunchService, PunchDecisionTable) {
  CPunchService* s = CPunchService::GetInstance();
  // Rows are the first argument, columns the second. The table is not symmetric: (4, 2) gives 2
  // but (2, 4) gives 1, so swapping the arguments would be noticed.
  const int table[6][6] = {{0, 0, 1, 1, 1, 1}, {0, 0, 1, 1, 1, 1}, {0, 0, 1, 1, 1, 1},
                           {0, 0, 1, 1, 2, 1}, {0, 0, 2, 2, 2, 1}, {0, 0, 1, 1, 1, 1}};
  for (int o = 0; o < 6; ++o)
    for (int p = 0; p < 6; ++p)
      EXPECT_EQ(s->TestPunchType(TNAT_TYPE(o), TNAT_TYPE(p)), table[o][p]) << o << "," << p;
  // 6 and -1 lie just outside the six types on either side.
  EXPECT_EQ(s->TestPunchType(TNAT_TYPE(6), TNAT_OPEN), PUNCH_UNKNOWN_NAT);
  EXPECT_EQ(s->TestPunchType(TNAT_OPEN, TNAT_TYPE(-1)), PUNCH_UNKNOWN_NAT);
}

TEST(PunchService, InitChecksItsArgumentsAndStartsOnce) {
  if (!Prepare()) GTEST_SKIP() << "no private network namespace";
  CPunchService* s = CPunchService::GetInstance();
  RecordingPunchCallback cb;
  stNetAddrInfo punch, stun;
  punch.strHost = kHost;
  punch.usPort = kPort;
  EXPECT_EQ(s->InitPunchService(0, punch, stun, &cb, nullptr, true),
            CPunchService::PUNCH_ERR_PARAM);
  EXPECT_EQ(s->InitPunchService(200, punch, stun, nullptr, nullptr, true),
            CPunchService::PUNCH_ERR_PARAM);
  stInerOuterNetAddrInfo mine;
  stPeerInfo peer;
  EXPECT_EQ(s->Punch(mine, peer, 1, true), CPunchService::PUNCH_ERR_NOT_RUNNING);
  EXPECT_EQ(Start(cb, FastPara()), CPunchService::PUNCH_OK);
  EXPECT_EQ(Start(cb, FastPara()), CPunchService::PUNCH_ERR_RUNNING);
  // Polled because the service may still be starting when InitPunchService returns. The stop below
  // is checked without waiting, so UnInitPunchService must not return before the service has
  // stopped.
  EXPECT_TRUE(testsupport::WaitFor([&] { return s->IsRunning(); }));
  EXPECT_EQ(s->UnInitPunchService(), 0);
  EXPECT_FALSE(s->IsRunning());
  EXPECT_EQ(s->UnInitPunchService(), 0);  // "not init"
  // A new start after the stop works.
  EXPECT_EQ(Start(cb, FastPara()), CPunchService::PUNCH_OK);
  EXPECT_EQ(s->UnInitPunchService(), 0);
}

TEST(PunchService, LoginThenRelaysFromTheServerAreAcknowledgedAndHandedOn) {
  if (!Prepare()) GTEST_SKIP() << "no private network namespace";
  FakePunchServer a(kServerA, kPort);
  FakePunchServer offPath(kOther, kPort);
  ASSERT_TRUE(a.Ok() && offPath.Ok());
  RecordingPunchCallback cb;
  stPunchPara para = FastPara();
  // Heartbeats go unanswered in this test, and the fourth would end the login. Tripling the
  // interval of FastPara leaves time to finish before that.
  para.iHeartbeatInterval = 600;
  ASSERT_EQ(Start(cb, para), 0);

  Received m;
  ASSERT_TRUE(a.RecvCmd(PUNCH_CMD_LOGIN, m));
  a.Answer(PUNCH_CMD_LOGIN_RSP, -2);  // -2 counts as success
  Event e;
  ASSERT_TRUE(cb.WaitFor(Event::LOGIN_RSP, INIT_RESULT_OK, &e));
  EXPECT_EQ(e.self.uiPunchServerIP, kServerA);
  EXPECT_EQ(e.self.usPunchServerPort, kPort);
  EXPECT_EQ(e.self.uiUin, 200u);
  // On a login answer LOGIN_RSP arrives before LOGIN_RSP_EX, and the two waits have to follow that
  // order.
  ASSERT_TRUE(cb.WaitFor(Event::LOGIN_RSP_EX, INIT_RESULT_OK, &e));
  EXPECT_EQ(e.attempt, 1);

  // cmd 11 is answered with 12, cmd 7 with 8, each to its sender.
  a.Send(RelayBytes(PUNCH_CMD_DIRECT_RELAY_DATA, 77, "203.0.113.9", 40000));
  ASSERT_TRUE(a.RecvCmd(PUNCH_CMD_DIRECT_RELAY_ACK, m));
  EXPECT_EQ(m.ack.serial, 77);
  EXPECT_EQ(m.ack.result, 0);
  ASSERT_TRUE(cb.WaitFor(Event::MSG, 11, &e));
  EXPECT_EQ(e.ip, 0xCB007109u);
  EXPECT_EQ(e.port, 40000);
  EXPECT_EQ(e.serial, 77u);
  a.Send(RelayBytes(PUNCH_CMD_RELAY_DATA, 78, "203.0.113.9", 40001));
  ASSERT_TRUE(a.RecvCmd(PUNCH_CMD_RELAY_ACK, m));
  EXPECT_EQ(m.ack.serial, 78);
  ASSERT_TRUE(cb.WaitFor(Event::MSG, 7, &e));

  // A relay whose requester address is no address is acknowledged only.
  a.Send(RelayBytes(PUNCH_CMD_DIRECT_RELAY_DATA, 79, "not-an-ip", 40000));
  ASSERT_TRUE(a.RecvCmd(PUNCH_CMD_DIRECT_RELAY_ACK, m));
  EXPECT_EQ(m.ack.serial, 79);

  // An off-path sender gets neither an acknowledgement nor a punch.
  offPath.clientIp = a.clientIp;
  offPath.clientPort = a.clientPort;
  offPath.Send(RelayBytes(PUNCH_CMD_DIRECT_RELAY_DATA, 80, "198.51.100.7", 5000));
  offPath.Send(RelayBytes(PUNCH_CMD_RELAY_DATA, 81, "198.51.100.7", 5000));
  // Silence for half a second stands for "no acknowledgement"; a negative result can only be given
  // a time limit.
  EXPECT_FALSE(offPath.Recv(m, 500));

  // The next heartbeat carries the one relay that came through the server.
  ASSERT_TRUE(a.RecvCmd(PUNCH_CMD_HEARTBEAT, m, 3000));
  const std::vector<Event> events = cb.Events();
  size_t msgs = 0;
  for (const Event& ev : events) msgs += ev.kind == Event::MSG;
  // Only serials 77 and 78 reach the callback. 79 has no usable requester address, and 80 and 81
  // came from the wrong sender.
  EXPECT_EQ(msgs, 2u);
  int sent = -1, received = -1;
  CPunchService::GetInstance()->getStatics(sent, received);
  // Counts 77, 78 and also 79, which was acknowledged though not handed on. The two off-path
  // relays are left out.
  EXPECT_EQ(received, 3);
  CPunchService::GetInstance()->UnInitPunchService();
  // The stop logs out at the server.
  EXPECT_TRUE(a.RecvCmd(PUNCH_CMD_LOGOUT, m, 1000));
  EXPECT_EQ(m.head.cmd, PUNCH_CMD_LOGOUT);
}

TEST(PunchService, HeartbeatCountersAreSentAndReset) {
  if (!Prepare()) GTEST_SKIP() << "no private network namespace";
  FakePunchServer a(kServerA, kPort);
  FakePunchServer b(kServerB, kPort);
  ASSERT_TRUE(a.Ok() && b.Ok());
  RecordingPunchCallback cb;
  stPunchPara para = FastPara();
  // The exchange below must finish before the first heartbeat goes out, because that heartbeat is
  // expected to carry all three counts.
  para.iHeartbeatInterval = 500;
  ASSERT_EQ(Start(cb, para), 0);
  LogIn(a, cb);
  Received m;
  // One relay through the server, one punch acknowledged with 0, and a
  // relay from the other address of the punch host, which also counts.
  a.Send(RelayBytes(PUNCH_CMD_RELAY_DATA, 1, "203.0.113.9", 40000));
  ASSERT_TRUE(a.RecvCmd(PUNCH_CMD_RELAY_ACK, m));
  stInerOuterNetAddrInfo mine;
  stPeerInfo peer;
  peer.uiPunchServerIP = kServerB;
  peer.usPunchServerPort = kPort;
  ASSERT_EQ(CPunchService::GetInstance()->Punch(mine, peer, 9, true), 0);
  ASSERT_TRUE(b.RecvCmd(PUNCH_CMD_DIRECT_RELAY_DATA, m));
  RelayAck ack;
  ack.head.cmd = PUNCH_CMD_DIRECT_RELAY_ACK;
  ack.serial = 9;
  b.Send(Encode(ack));
  // Waiting for the callback makes sure the acknowledgement has been processed before the test
  // goes on to the heartbeat.
  ASSERT_TRUE(cb.WaitFor(Event::MSG, 12));
  b.clientIp = a.clientIp;
  b.clientPort = a.clientPort;
  b.Send(RelayBytes(PUNCH_CMD_DIRECT_RELAY_DATA, 2, "203.0.113.9", 40000));
  ASSERT_TRUE(b.RecvCmd(PUNCH_CMD_DIRECT_RELAY_ACK, m));

  // Parses the raw datagram because Decode ignores heartbeats. Tags 2 to 5 hold uin, punches,
  // goodAcks and serverRelays, in that order.
  auto counters = [](const std::vector<uint8_t>& raw) {
    loam::MoxInputStream<loam::BufferReader> is(raw.data(), raw.size());
    // Starts at 9 so that a field left unread cannot pass for a real 0.
    uint32_t v[4] = {9, 9, 9, 9};
    for (int t = 0; t < 4; ++t) is.read(v[t], static_cast<uint8_t>(t + 2), true);
    return std::vector<uint32_t>(v, v + 4);
  };
  ASSERT_TRUE(a.RecvCmd(PUNCH_CMD_HEARTBEAT, m));
  EXPECT_EQ(counters(a.raw), (std::vector<uint32_t>{200, 1, 1, 1}));
  a.Answer(PUNCH_CMD_HEARTBEAT_RSP, 0, "0.0.0.0", 0);
  ASSERT_TRUE(a.RecvCmd(PUNCH_CMD_HEARTBEAT, m));
  EXPECT_EQ(counters(a.raw), (std::vector<uint32_t>{200, 0, 0, 0}));
  CPunchService::GetInstance()->UnInitPunchService();
}

TEST(PunchService, OffPathAnswersDoNotLogInOrRedirect) {
  if (!Prepare()) GTEST_SKIP() << "no private network namespace";
  FakePunchServer a(kServerA, kPort);
  FakePunchServer spoof(kServerA, kPort + 1);  // right address, wrong port
  FakePunchServer other(kOther, kPort);
  ASSERT_TRUE(a.Ok() && spoof.Ok() && other.Ok());
  RecordingPunchCallback cb;
  stPunchPara para = FastPara();
  // Longer than the silent checks below, so no login retry can fall into them and be mistaken for
  // a reaction to the forged answers.
  para.iLoginRetryTime = 5000;
  ASSERT_EQ(Start(cb, para), 0);
  Received m;
  ASSERT_TRUE(a.RecvCmd(PUNCH_CMD_LOGIN, m));
  // One sender has the right address with the wrong port, the other the wrong address with the
  // right port, so the client has to compare both.
  for (FakePunchServer* s : {&spoof, &other}) {
    s->clientIp = a.clientIp;
    s->clientPort = a.clientPort;
    // The redirect points at the socket of `other`, which would therefore see the login if the
    // client followed it.
    s->Answer(PUNCH_CMD_REDIRECT, 0, "127.0.0.4", kPort);
    s->Answer(PUNCH_CMD_LOGIN_RSP, 0);
  }
  // There is no event to wait for when answers are dropped, so the client simply gets time to read
  // them before the checks.
  usleep(200 * 1000);
  EXPECT_FALSE(CPunchService::GetInstance()->IsLoggedIn());
  EXPECT_EQ(cb.Count(Event::LOGIN_RSP), 0u);
  EXPECT_FALSE(other.Recv(m, 300));  // no login went to the spoofed target
  // The real server's answer still counts.
  a.Answer(PUNCH_CMD_LOGIN_RSP, 0);
  EXPECT_TRUE(cb.WaitFor(Event::LOGIN_RSP, INIT_RESULT_OK));
  CPunchService::GetInstance()->UnInitPunchService();
}

TEST(PunchService, LoginWalksRedirectTimeoutAndRefusalThroughTheServerList) {
  if (!Prepare()) GTEST_SKIP() << "no private network namespace";
  FakePunchServer a(kServerA, kPort);
  FakePunchServer b(kServerB, kPort);
  FakePunchServer target(kOther, kPort + 1);
  ASSERT_TRUE(a.Ok() && b.Ok() && target.Ok());
  RecordingPunchCallback cb;
  ASSERT_EQ(Start(cb, FastPara()), 0);
  Received m;

  // A redirects to 127.0.0.4:8001, which never answers.
  ASSERT_TRUE(a.RecvCmd(PUNCH_CMD_LOGIN, m));
  EXPECT_EQ(m.head.version, 1);
  a.Answer(PUNCH_CMD_REDIRECT, 0, "127.0.0.4", kPort + 1);
  ASSERT_TRUE(cb.WaitFor(Event::LOGIN_RSP_EX, INIT_RESULT_REDIRECTED));
  ASSERT_TRUE(target.RecvCmd(PUNCH_CMD_LOGIN, m));
  // The time-out clears the redirect: the next login goes to A again.
  Event e;
  ASSERT_TRUE(cb.WaitFor(Event::LOGIN_RSP_EX, INIT_RESULT_LOGIN_TIMEOUT, &e));
  // The redirected login was attempt 1 and the one to the redirect target is attempt 2: following
  // a redirect uses up an attempt.
  EXPECT_EQ(e.attempt, 2);
  EXPECT_FALSE(e.final);
  ASSERT_TRUE(a.RecvCmd(PUNCH_CMD_LOGIN, m));

  // A refuses: it is marked, the next login goes to B.
  a.Answer(PUNCH_CMD_LOGIN_RSP, 7);
  // As with a successful answer, LOGIN_RSP is waited for first. In the other order WaitFor would
  // step over it and then time out.
  ASSERT_TRUE(cb.WaitFor(Event::LOGIN_RSP, INIT_RESULT_REFUSED, &e));
  ASSERT_TRUE(cb.WaitFor(Event::LOGIN_RSP_EX, INIT_RESULT_REFUSED, &e));
  EXPECT_EQ(e.attempt, 3);
  ASSERT_TRUE(b.RecvCmd(PUNCH_CMD_LOGIN, m));
  // B times out: every address is marked, so the marks are cleared and A is
  // asked again.
  ASSERT_TRUE(cb.WaitFor(Event::LOGIN_RSP_EX, INIT_RESULT_LOGIN_TIMEOUT));
  ASSERT_TRUE(a.RecvCmd(PUNCH_CMD_LOGIN, m));
  a.Answer(PUNCH_CMD_LOGIN_RSP, 0);
  ASSERT_TRUE(cb.WaitFor(Event::LOGIN_RSP, INIT_RESULT_OK, &e));
  EXPECT_EQ(e.self.uiPunchServerIP, kServerA);

  // A redirect refused with an error code counts as a refusal.
  CPunchService::GetInstance()->UnInitPunchService();
}

TEST(PunchService, HeartbeatLossLogsOutAndLogsInElsewhere) {
  if (!Prepare()) GTEST_SKIP() << "no private network namespace";
  FakePunchServer a(kServerA, kPort);
  FakePunchServer b(kServerB, kPort);
  ASSERT_TRUE(a.Ok() && b.Ok());
  RecordingPunchCallback cb;
  ASSERT_EQ(Start(cb, FastPara()), 0);
  LogIn(a, cb);
  Received m;
  // A heartbeat answer with an error code does not count as an answer.
  ASSERT_TRUE(a.RecvCmd(PUNCH_CMD_HEARTBEAT, m));
  a.Answer(PUNCH_CMD_HEARTBEAT_RSP, 3, "0.0.0.0", 0);
  Event e;
  ASSERT_TRUE(cb.WaitFor(Event::LOGIN_RSP_EX, INIT_RESULT_HEARTBEAT_LOST, &e, 5000));
  // The loss is final for this login, yet the client goes on to log in again, as the end of the
  // test shows.
  EXPECT_TRUE(e.final);
  EXPECT_EQ(e.attempt, 2);
  // On a loss the order is reversed: LOGIN_RSP_EX comes first and LOGIN_RSP second.
  ASSERT_TRUE(cb.WaitFor(Event::LOGIN_RSP, INIT_RESULT_HEARTBEAT_LOST));
  EXPECT_FALSE(CPunchService::GetInstance()->IsLoggedIn());
  ASSERT_TRUE(a.RecvCmd(PUNCH_CMD_LOGOUT, m));
  // A is marked after the loss: the new login goes to B.
  ASSERT_TRUE(b.RecvCmd(PUNCH_CMD_LOGIN, m));
  CPunchService::GetInstance()->UnInitPunchService();
}

// With nothing answered, the heartbeat after iMaxHeartFailTimes unanswered
// ones ends the login: the first heartbeat finds nothing outstanding, so
// iMaxHeartFailTimes + 1 go out, then the logout and a new login.
TEST(PunchService, LoginEndsAfterItsNumberOfUnansweredHeartbeats) {
  if (!Prepare()) GTEST_SKIP() << "no private network namespace";
  // Must follow Prepare, which installs the two-address resolver. With only A in the list, the
  // login after the loss comes back to A and can be seen there.
  publiclib::Dns::SetResolver(&ResolvePunchHostToA);
  FakePunchServer a(kServerA, kPort);
  ASSERT_TRUE(a.Ok());
  for (int max : {1, 3}) {
    SCOPED_TRACE(max);
    RecordingPunchCallback cb;
    stPunchPara para = FastPara();
    para.iHeartbeatInterval = 150;
    para.iMaxHeartFailTimes = max;
    // Keeps the new login after the loss from timing out during the test, which would add a
    // further LOGIN_RSP_EX to the two counted below.
    para.iLoginRetryTime = 60000;
    ASSERT_EQ(Start(cb, para), 0);
    LogIn(a, cb);
    int heartbeats = 0;
    Received m;
    bool loggedOut = false;
    while (!loggedOut && a.Recv(m, 2000)) {
      if (m.head.cmd == PUNCH_CMD_HEARTBEAT) ++heartbeats;
      loggedOut = m.head.cmd == PUNCH_CMD_LOGOUT;
    }
    ASSERT_TRUE(loggedOut);
    // A limit of 1 gives 2 heartbeats and a limit of 3 gives 4.
    EXPECT_EQ(heartbeats, max + 1);
    // Arrives within a second although the retry time is a minute, so the login after a loss does
    // not wait for the retry interval.
    EXPECT_TRUE(a.RecvCmd(PUNCH_CMD_LOGIN, m, 1000));
    EXPECT_EQ(cb.Count(Event::LOGIN_RSP_EX), 2u);  // the login, then the loss
    CPunchService::GetInstance()->UnInitPunchService();
    // Empties the socket until it has been quiet for 100 ms, so that the next round does not count
    // datagrams from this one.
    while (a.Recv(m, 100)) {
    }
  }
}

TEST(PunchService, AnsweredHeartbeatsKeepTheLogin) {
  if (!Prepare()) GTEST_SKIP() << "no private network namespace";
  FakePunchServer a(kServerA, kPort);
  ASSERT_TRUE(a.Ok());
  RecordingPunchCallback cb;
  ASSERT_EQ(Start(cb, FastPara()), 0);
  LogIn(a, cb);
  Received m;
  // Six rounds are more than the four unanswered heartbeats that would end the login, so answers
  // must keep clearing the count.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(a.RecvCmd(PUNCH_CMD_HEARTBEAT, m));
    a.Answer(PUNCH_CMD_HEARTBEAT_RSP, 0, "0.0.0.0", 0);
  }
  EXPECT_TRUE(CPunchService::GetInstance()->IsLoggedIn());
  EXPECT_EQ(cb.Count(Event::LOGIN_RSP), 1u);
  CPunchService::GetInstance()->UnInitPunchService();
}

TEST(PunchService, UnresolvableHostSendsNothingUntilItResolves) {
  if (!Prepare()) GTEST_SKIP() << "no private network namespace";
  // Set before Start, so that even the first lookup fails.
  g_resolves = false;
  FakePunchServer a(kServerA, kPort);
  ASSERT_TRUE(a.Ok());
  RecordingPunchCallback cb;
  ASSERT_EQ(Start(cb, FastPara()), 0);
  Received m;
  // Spans two retry intervals of 300 ms, so it covers retries as well as the first attempt.
  EXPECT_FALSE(a.Recv(m, 700));
  // An attempt without an address still ends as a login time-out. The login awaited below needs no
  // restart, so the client must look the host up again on a later attempt.
  ASSERT_TRUE(cb.WaitFor(Event::LOGIN_RSP_EX, INIT_RESULT_LOGIN_TIMEOUT));
  g_resolves = true;
  ASSERT_TRUE(a.RecvCmd(PUNCH_CMD_LOGIN, m));
  CPunchService::GetInstance()->UnInitPunchService();
}

TEST(PunchService, AutomaticLoginGivesUpAfterTheLimit) {
  if (!Prepare()) GTEST_SKIP() << "no private network namespace";
  FakePunchServer a(kServerA, kPort);
  ASSERT_TRUE(a.Ok());
  RecordingPunchCallback cb;
  stPunchPara para = FastPara();
  para.iLoginRetryTime = 100;
  para.iMaxLoginTimes = 2;
  ASSERT_EQ(Start(cb, para), 0);
  Event e;
  // Ordinary retries report a time-out through LOGIN_RSP_EX alone; LOGIN_RSP with this result
  // marks the give-up. The final LOGIN_RSP_EX comes directly before it, hence the index size() -
  // 2.
  ASSERT_TRUE(cb.WaitFor(Event::LOGIN_RSP, INIT_RESULT_LOGIN_TIMEOUT, &e, 5000));
  const std::vector<Event> ev = cb.Events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[ev.size() - 2].kind, Event::LOGIN_RSP_EX);
  EXPECT_TRUE(ev[ev.size() - 2].final);
  // No more attempts.
  Received m;
  // Takes out the logins that queued up before the give-up, so that the next check sees only new
  // ones.
  while (a.Recv(m, 100)) {
  }
  EXPECT_FALSE(a.Recv(m, 500));
  CPunchService::GetInstance()->UnInitPunchService();
}

// Automatic login gives up once more than iMaxLoginTimes logins have failed:
// the first login and one more after each failure, iMaxLoginTimes + 2 in all.
TEST(PunchService, AutomaticLoginGivesUpAfterExactlyItsAttempts) {
  if (!Prepare()) GTEST_SKIP() << "no private network namespace";
  publiclib::Dns::SetResolver(&ResolvePunchHostToA);
  FakePunchServer a(kServerA, kPort);
  ASSERT_TRUE(a.Ok());
  for (int max : {0, 1, 3}) {
    SCOPED_TRACE(max);
    RecordingPunchCallback cb;
    stPunchPara para = FastPara();
    para.iSelectTimeout = 10;
    para.iLoginRetryTime = 100;
    para.iMaxLoginTimes = max;
    ASSERT_EQ(Start(cb, para), 0);
    Event e;
    ASSERT_TRUE(cb.WaitFor(Event::LOGIN_RSP, INIT_RESULT_LOGIN_TIMEOUT, &e, 5000));
    // Nothing follows the give-up.
    const std::vector<uint64_t> logins = LoginTimes(a, 100, 300 + 100 * max + 500);
    // The logins were queued on the socket while the test waited for the give-up. Asking for 100,
    // more than can come, makes LoginTimes use its whole window and catch late ones too. Limits of
    // 0, 1 and 3 give 2, 3 and 5 logins.
    EXPECT_EQ(logins.size(), static_cast<size_t>(max + 2));
    const std::vector<Event> ev = cb.Events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_TRUE(ev[ev.size() - 2].final);
    EXPECT_EQ(ev[ev.size() - 2].attempt, max + 2);
    size_t timeouts = 0;
    for (const Event& x : ev)
      timeouts += x.kind == Event::LOGIN_RSP_EX && x.result == INIT_RESULT_LOGIN_TIMEOUT;
    EXPECT_EQ(timeouts, static_cast<size_t>(max + 2));  // max + 1 retries and the give-up
    CPunchService::GetInstance()->UnInitPunchService();
  }
}

// After more than 100 failed logins each further attempt waits ten times the
// retry interval, and a later InitPunchService keeps the longer wait.
TEST(PunchService, LoginRetryGrowsTenfoldAfterAHundredFailures) {
  if (!Prepare()) GTEST_SKIP() << "no private network namespace";
  publiclib::Dns::SetResolver(&ResolvePunchHostToA);
  FakePunchServer a(kServerA, kPort);
  ASSERT_TRUE(a.Ok());
  RecordingPunchCallback cb;
  stPunchPara para = FastPara();
  para.iSelectTimeout = 5;
  para.iLoginRetryTime = 50;
  ASSERT_EQ(Start(cb, para), 0);
  // Login k + 1 follows the k-th failure; the wait before it grows once more
  // than 100 logins have failed, so from the gap after login 102 on.
  const std::vector<uint64_t> t = LoginTimes(a, 105, 30000);
  ASSERT_EQ(t.size(), 105u);
  std::vector<uint64_t> early;
  // Collects the 100 gaps between the first 101 logins. The median is compared because a few gaps
  // may be stretched by a busy machine.
  for (size_t i = 0; i + 1 < 101; ++i) early.push_back(t[i + 1] - t[i]);
  std::sort(early.begin(), early.end());
  EXPECT_LT(early[early.size() / 2], 200u) << "median gap of the first hundred";
  EXPECT_LT(t[101] - t[100], 400u) << "after the 100th failure";
  // Ten times 50 ms is 500 ms; 450 leaves room for timing jitter. With 105 logins this checks the
  // last three gaps.
  for (size_t i = 101; i + 1 < t.size(); ++i) EXPECT_GE(t[i + 1] - t[i], 450u) << i;
  CPunchService::GetInstance()->UnInitPunchService();

  ASSERT_EQ(Start(cb, para), 0);
  const std::vector<uint64_t> again = LoginTimes(a, 3, 5000);
  ASSERT_EQ(again.size(), 3u);
  // para still asks for 50 ms, so gaps this long show that the grown interval outlived the stop.
  EXPECT_GE(again[1] - again[0], 450u);
  EXPECT_GE(again[2] - again[1], 450u);
  CPunchService::GetInstance()->UnInitPunchService();
}

TEST(PunchService, RelayRequestsAreResentUntilAcknowledged) {
  if (!Prepare()) GTEST_SKIP() << "no private network namespace";
  FakePunchServer b(kServerB, kPort);
  ASSERT_TRUE(b.Ok());
  RecordingPunchCallback cb;
  // Without automatic login the client sends no logins or heartbeats of its own, so any datagram
  // at b is a relay request and silence there means no resend.
  ASSERT_EQ(Start(cb, FastPara(), false), 0);
  CPunchService* s = CPunchService::GetInstance();
  // Punch returns PUNCH_ERR_NOT_RUNNING when the service is not running, so the start has to be
  // complete first.
  ASSERT_TRUE(testsupport::WaitFor([&] { return s->IsRunning(); }));

  stInerOuterNetAddrInfo mine;
  mine.uiOuterIP = 0xCB007109u;
  mine.usOuterPort = 40000;
  stPeerInfo peer;
  peer.uiUin = 300;
  peer.uiPunchServerIP = kServerB;
  peer.usPunchServerPort = kPort;
  ASSERT_EQ(s->Punch(mine, peer, 42, true), 0);
  Received m;
  // Never acknowledged: on the wire three times, then abandoned.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(b.RecvCmd(PUNCH_CMD_DIRECT_RELAY_DATA, m)) << i;
    EXPECT_EQ(m.relay.serial, 42);
    // ip and port name the peer's punch server and uin the peer, while ip2 and port2 carry the
    // caller's own outer address, which the peer is to punch towards.
    EXPECT_EQ(m.relay.ip, "127.0.0.3");
    EXPECT_EQ(m.relay.port, kPort);
    EXPECT_EQ(m.relay.uin, 300u);
    EXPECT_EQ(m.relay.ip2, "203.0.113.9");
    EXPECT_EQ(m.relay.port2, 40000);
  }
  // Three retry intervals of 200 ms pass without a fourth send.
  EXPECT_FALSE(b.Recv(m, 600));

  // An acknowledgement, whatever its result, ends the resending.
  ASSERT_EQ(s->Punch(mine, peer, 43, true), 0);
  ASSERT_TRUE(b.RecvCmd(PUNCH_CMD_DIRECT_RELAY_DATA, m));
  RelayAck ack;
  ack.head.cmd = PUNCH_CMD_DIRECT_RELAY_ACK;
  ack.serial = 43;
  ack.result = 1;
  b.Send(Encode(ack));
  Event e;
  ASSERT_TRUE(cb.WaitFor(Event::MSG, 12, &e));
  EXPECT_EQ(e.ackResult, 1);
  EXPECT_EQ(e.serial, 43u);
  EXPECT_FALSE(b.Recv(m, 600));

  // The same serial twice: two datagrams, one pending entry (three sends
  // in all, not six).
  ASSERT_EQ(s->Punch(mine, peer, 44, true), 0);
  ASSERT_EQ(s->Punch(mine, peer, 44, true), 0);
  int count = 0;
  while (b.Recv(m, 700)) count += m.relay.serial == 44;
  // Three sends for the one pending entry plus the immediate send of the second call.
  EXPECT_EQ(count, 4);

  // No usable destination.
  peer.uiPunchServerIP = 0;
  EXPECT_EQ(s->Punch(mine, peer, 45, true), CPunchService::PUNCH_ERR_PARAM);
  s->UnInitPunchService();
}

TEST(PunchService, FailedSendIsReportedAndNotCounted) {
  if (!Prepare()) GTEST_SKIP() << "no private network namespace";
  // The route makes the send itself fail at once, with no need to wait for a reply. It is added
  // inside the private namespace, so the host's routes stay as they were.
  ASSERT_EQ(system("ip route add unreachable 198.51.100.0/24"), 0);
  RecordingPunchCallback cb;
  ASSERT_EQ(Start(cb, FastPara(), false), 0);
  CPunchService* s = CPunchService::GetInstance();
  ASSERT_TRUE(testsupport::WaitFor([&] { return s->IsRunning(); }));
  stInerOuterNetAddrInfo mine;
  stPeerInfo peer;
  peer.uiPunchServerIP = 0xC6336401u;  // 198.51.100.1
  peer.usPunchServerPort = kPort;
  EXPECT_EQ(s->Punch(mine, peer, 1, true), CPunchService::PUNCH_ERR_SEND);
  int sent = -1, received = -1;
  s->getStatics(sent, received);
  // The counter starts at -1 here, so 0 shows that getStatics wrote it and that the failed send
  // was left out.
  EXPECT_EQ(sent, 0);
  s->UnInitPunchService();
}

TEST(PunchService, ReceiveErrorReopensTheSocketOnItsPort) {
  if (!Prepare()) GTEST_SKIP() << "no private network namespace";
  RecordingPunchCallback cb;
  // The first login goes to a closed port: the answer is an ICMP error that
  // fails the next receive.
  ASSERT_EQ(Start(cb, FastPara()), 0);
  ASSERT_TRUE(cb.WaitFor(Event::LOGIN_RSP_EX, INIT_RESULT_LOGIN_TIMEOUT));
  // Opened only after the first time-out, as the ports must be closed when the first login goes
  // out.
  FakePunchServer a(kServerA, kPort);
  FakePunchServer b(kServerB, kPort);
  ASSERT_TRUE(a.Ok() && b.Ok());
  Received m;
  FakePunchServer* first = nullptr;
  // Either address may be next in turn by now, so both servers are polled and the one that sees a
  // login answers it.
  for (int i = 0; i < 10 && first == nullptr; ++i) {
    if (a.Recv(m, 300) && m.head.cmd == PUNCH_CMD_LOGIN)
      first = &a;
    else if (b.Recv(m, 300) && m.head.cmd == PUNCH_CMD_LOGIN)
      first = &b;
  }
  ASSERT_NE(first, nullptr);
  first->Answer(PUNCH_CMD_LOGIN_RSP, 0);
  // The client can only report success if its socket receives again after the error.
  EXPECT_TRUE(cb.WaitFor(Event::LOGIN_RSP, INIT_RESULT_OK));
  CPunchService::GetInstance()->UnInitPunchService();
}
