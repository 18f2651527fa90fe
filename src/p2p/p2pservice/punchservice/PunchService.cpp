/*
 * Keeps a UDP client logged in at a punch server and carries its relay requests. InitPunchService
 * stores the settings and starts run(), whose loop takes at most one datagram per pass, hands it
 * to OnReceive, and then lets ScanPendingRelays and CheckLogin do what the clock makes due.
 * SendLoginMsg picks the server and records it in m_self; heartbeats, logout and the sender checks
 * read that record through CurrentServer. Punch sends from the caller's thread, and SendRelayData
 * files the request in m_pending until an acknowledgement or the resend limit removes it.
 */
#include "p2p/p2pservice/punchservice/PunchService.h"

#include <errno.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include <new>

#include "log/LogService.h"
#include "p2p/p2pservice/punchservice/NatSocket.h"
#include "publiclib/network/Dns.h"

namespace punchservice {

using namespace PunchProtocol;

// Macros rather than functions, so that __FUNCTION__ and __LINE__ name the check that failed.
#define PUNCH_PARA_FALSE() \
  LOG_AT(LOG_ERROR, "%s:%d para is false![stun&punch]\n", __FUNCTION__, __LINE__)
#define PUNCH_PARA_NULL() \
  LOG_AT(LOG_ERROR, "%s:%d para is NULL![stun&punch]\n", __FUNCTION__, __LINE__)

CPunchService* CPunchService::m_pInstance = nullptr;
MMutex CPunchService::m_Mutex;
MMutex CPunchService::m_MutexProtectMap;
MSemaphore CPunchService::m_StopSemaphore;
int CPunchService::loginRetryTimeMs = 0;

// The row is our own NAT type and the column the peer's. The table is not symmetric: row 2, column
// 4 holds 1, while row 4, column 2 holds 2, so swapping the arguments of TestPunchType changes the
// answer.
const int CPunchService::m_sPunchType[6][6] = {
    {0, 0, 1, 1, 1, 1}, {0, 0, 1, 1, 1, 1}, {0, 0, 1, 1, 1, 1},
    {0, 0, 1, 1, 2, 1}, {0, 0, 2, 2, 2, 1}, {0, 0, 1, 1, 1, 1},
};

CPunchService* CPunchService::GetInstance() {
  MAutoLock lock(m_Mutex);
  if (m_pInstance == nullptr) m_pInstance = new (std::nothrow) CPunchService();
  return m_pInstance;
}

// The delete runs the destructor, which joins the receive thread, so m_Mutex stays held until that
// thread has ended and a GetInstance call on another thread waits that long. Pointers handed out
// earlier by GetInstance dangle afterwards.
void CPunchService::Destroy() {
  MAutoLock lock(m_Mutex);
  delete m_pInstance;
  m_pInstance = nullptr;
}

// The receive thread works on this object's members, so it has to be ended before they are
// destroyed.
CPunchService::~CPunchService() { UnInitPunchService(); }

// PUNCH_OK means that the thread was started, not that it is ready: m_running turns true only once
// run() has opened its socket, and until then Punch returns PUNCH_ERR_NOT_RUNNING. The callback is
// kept as a plain pointer and must outlive the receive thread.
int CPunchService::InitPunchService(const uint32_t& uin, const stNetAddrInfo& punchServer,
                                    const stNetAddrInfo& stunServer, CPunchCallback* callback,
                                    stPunchPara* para, bool autoLogin) {
  LOG_AT(LOG_INFO, "Enter %s,UIN=%d,punchserverhost=%s,punchserverport=%d[stun&punch]\n",
         __FUNCTION__, static_cast<int>(uin), punchServer.strHost.c_str(), punchServer.usPort);
  if (uin == 0) {
    PUNCH_PARA_FALSE();
    return PUNCH_ERR_PARAM;
  }
  if (callback == nullptr) {
    PUNCH_PARA_NULL();
    return PUNCH_ERR_PARAM;
  }
  // Stored ahead of the running check, so a call that ends in PUNCH_ERR_RUNNING still switches
  // automatic login on or off for the running thread.
  m_autoLogin = autoLogin;
  if (m_thread != nullptr) {
    // The running thread reads the tuning values without a lock, so a block
    // passed now is not taken. A thread that ended on its own (its socket
    // could not be opened) is reaped so that a new start is possible.
    if (m_thread->getState() != Thread::STATE_FINISHED) return PUNCH_ERR_RUNNING;
    Wait(0);
  }
  // With a null para the values of the previous start stay in force, or the defaults of
  // stPunchPara on the first one.
  if (para != nullptr) m_para = *para;
  m_socket = -1;
  m_iHeartFailTimes = 0;
  m_redirectIP = 0;
  m_redirectPort = 0;
  m_redirect = false;
  m_relaysSent = 0;
  m_relaysReceived = 0;
  m_punches = 0;
  m_goodAcks = 0;
  m_serverRelays = 0;
  m_stop = false;
  m_running = false;
  m_loggedIn = false;
  m_lastLoginTime = 0;
  m_loginFailures = 0;
  m_uin = uin;
  {
    MAutoLock lock(m_stateLock);
    m_self.uiUin = uin;
  }
  m_punchHost = punchServer.strHost;
  m_punchPort = punchServer.usPort;
  m_stunHost = stunServer.strHost;
  m_stunPort = stunServer.usPort;
  m_callback = callback;
  // Created last: run() reads the fields set above, most of them without a lock, so they must be
  // complete before the thread starts.
  m_thread = new (std::nothrow) Thread(this);
  if (m_thread == nullptr) return PUNCH_ERR_THREAD;
  if (!m_thread->start(nullptr)) {
    m_callback = nullptr;
    delete m_thread;
    m_thread = nullptr;
    return PUNCH_ERR_THREAD;
  }
  return PUNCH_OK;
}

int CPunchService::UnInitPunchService() {
  // A thread that was started but has not opened its socket yet is stopped
  // as well.
  if (m_thread == nullptr) {
    LOG_AT(LOG_ERROR, "not init![stun&punch]\n");
    return 0;
  }
  // The logout goes out before m_stop is set, because run() closes the socket on its way out and
  // SendTo would then find none.
  if (m_running && m_autoLogin) SendLogoutMsg();
  m_running = false;
  m_stop = true;
  m_StopSemaphore.post();
  Wait(0);
  return 0;
}

// Asks the receive thread to end but does not wait for it. The Thread object remains until Wait or
// UnInitPunchService reaps it.
void CPunchService::Stop() {
  m_running = false;
  m_stop = true;
  m_StopSemaphore.post();
}

// Deletes the Thread object only when the thread has finished. If the join ran out of time,
// m_thread is kept, and the call can be repeated.
void CPunchService::Wait(unsigned ms) {
  if (m_thread == nullptr) {
    PUNCH_PARA_NULL();
    return;
  }
  m_thread->join(ms);
  if (m_thread->getState() == Thread::STATE_FINISHED) {
    delete m_thread;
    m_thread = nullptr;
  }
}

void CPunchService::getStatics(int& relaysSent, int& relaysReceived) const {
  relaysSent = m_relaysSent.load();
  relaysReceived = m_relaysReceived.load();
}

int CPunchService::TestPunchType(TNAT_TYPE ours, TNAT_TYPE peer) {
  const int o = static_cast<int>(ours);
  const int p = static_cast<int>(peer);
  // The range check comes before the lookup because both numbers index the 6 by 6 table directly.
  if (o < 0 || o > 5 || p < 0 || p > 5) {
    PUNCH_PARA_FALSE();
    return PUNCH_UNKNOWN_NAT;
  }
  return m_sPunchType[o][p];
}

stPeerInfo CPunchService::GetSelfInfo() {
  MAutoLock lock(m_stateLock);
  return m_self;
}

// Copies address and port under one lock. SendLoginMsg writes them as a pair too, so a reader
// cannot get the address of one server with the port of another.
void CPunchService::CurrentServer(uint32_t& ip, uint16_t& port) {
  MAutoLock lock(m_stateLock);
  ip = m_self.uiPunchServerIP;
  port = m_self.usPunchServerPort;
}

// Loads the descriptor once, so the check and the send use the same value even if the receive
// thread replaces m_socket in between. Returns false while there is no socket.
bool CPunchService::SendTo(const std::vector<uint8_t>& bytes, uint32_t ip, uint16_t port) {
  const int fd = m_socket.load();
  if (fd < 0) return false;
  return sendMessage(fd, reinterpret_cast<const char*>(bytes.data()),
                     static_cast<int>(bytes.size()), ip, port, false);
}

// Chooses the destination of the next login: the redirect target if one is set, otherwise the
// first address in m_servers without an error mark. With addresses A, B and C, a time-out marks A
// and the next call takes B, then C; once all three are marked, the marks are cleared and A is
// tried again.
int CPunchService::SendLoginMsg() {
  // Attempts are paced by the retry interval even when they find no
  // destination, so a failing resolver is asked once per interval.
  m_lastLoginTime = GetUpTimeMS();
  // The resolved addresses are kept, so the resolver is asked again only while the list is empty.
  // The marks in iError live in the same entries and would be lost by a fresh resolve.
  if (m_servers.empty()) {
    LOG_AT(LOG_INFO, "begin dns resolve.[stun&punch]\n");
    std::vector<unsigned> addrs;
    publiclib::Dns::Resolve(m_punchHost.c_str(), addrs);
    for (unsigned a : addrs) {
      stPunchserverIP entry;
      entry.strIP = ipToText(a);
      m_servers.push_back(entry);
    }
    if (m_servers.empty()) {
      PUNCH_PARA_FALSE();
      return PUNCH_ERR_PARAM;
    }
  }
  uint32_t ip = 0;
  uint16_t port = 0;
  // A redirect brings its own port; addresses of the punch host are used with the configured
  // m_punchPort.
  if (m_redirect) {
    ip = m_redirectIP;
    port = m_redirectPort;
  } else {
    const stPunchserverIP* chosen = nullptr;
    for (const stPunchserverIP& s : m_servers) {
      LOG_AT(LOG_INFO, "Punch server ip:%s error=%d[stun&punch]\n", s.strIP.c_str(), s.iError);
      if (s.iError == 0) {
        chosen = &s;
        break;
      }
    }
    // Every address has been given up once. Without clearing the marks, no later call would find a
    // usable entry.
    if (chosen == nullptr) {
      LOG_AT(LOG_INFO, "clear the server error.[stun&punch]\n");
      for (stPunchserverIP& s : m_servers) s.iError = 0;
      chosen = &m_servers.front();
    }
    ip = textToIp(chosen->strIP);
    port = m_punchPort;
  }
  {
    // Recorded before the datagram leaves, since OnReceive accepts a login answer only from the
    // server named here.
    MAutoLock lock(m_stateLock);
    m_self.uiPunchServerIP = ip;
    m_self.usPunchServerPort = port;
  }
  return SendUinMsg(PUNCH_CMD_LOGIN, ip, port);
}

// Goes to the server recorded by the last SendLoginMsg, so it must be called before a new login
// replaces that record.
int CPunchService::SendLogoutMsg() {
  uint32_t ip = 0;
  uint16_t port = 0;
  CurrentServer(ip, port);
  return SendUinMsg(PUNCH_CMD_LOGOUT, ip, port);
}

// Address or port 0 means that no server has been chosen yet, and nothing is sent.
int CPunchService::SendUinMsg(int cmd, uint32_t ip, uint16_t port) {
  if (ip == 0 || port == 0) {
    PUNCH_PARA_FALSE();
    return PUNCH_ERR_PARAM;
  }
  LoginReq req;
  req.head.cmd = cmd;
  req.uin = m_uin;
  const bool sent = SendTo(Encode(req), ip, port);
  LOG_AT(LOG_INFO, "%s cmd to %d:%d[stun&punch]\n",
         cmd == PUNCH_CMD_LOGIN ? "SendLoginMsg" : "SendLogoutMsg", static_cast<int>(ip), port);
  return sent ? PUNCH_OK : PUNCH_ERR_SEND;
}

int CPunchService::SendHeartbeatMsg() {
  uint32_t ip = 0;
  uint16_t port = 0;
  CurrentServer(ip, port);
  if (ip == 0 || port == 0) {
    PUNCH_PARA_FALSE();
    return PUNCH_ERR_PARAM;
  }
  HeartbeatReq req;
  req.uin = m_uin;
  // exchange takes each count and zeroes it in one step, so an increment from another thread is
  // not lost. With 3 punches counted, the heartbeat reports 3; if one more is added meanwhile and
  // the send fails, adding the 3 back leaves 4.
  req.punches = m_punches.exchange(0);
  req.goodAcks = m_goodAcks.exchange(0);
  req.serverRelays = m_serverRelays.exchange(0);
  const bool sent = SendTo(Encode(req), ip, port);
  if (!sent) {
    // Counted again in the next heartbeat.
    m_punches += req.punches;
    m_goodAcks += req.goodAcks;
    m_serverRelays += req.serverRelays;
  }
  LOG_AT(LOG_INFO, "SendHeartbeatMsg cmd to %d:%d[stun&punch]\n", static_cast<int>(ip), port);
  // Set after a failed send as well, so the next attempt waits a full heartbeat interval and
  // CheckLogin counts this one as unanswered.
  m_LastSendHearbeatTime = GetUpTimeMS();
  return sent ? PUNCH_OK : PUNCH_ERR_SEND;
}

// Asks the peer's punch server to tell the peer where we can be reached. ip, port and uin in the
// request describe the destination, while ip2 and port2 carry our outer address, which OnRelayData
// on the other side hands to its callback. The serial ties the later acknowledgement to this
// request.
int CPunchService::Punch(stInerOuterNetAddrInfo& mine, const stPeerInfo& peer, uint32_t serial,
                         bool direct) {
  if (!m_running) {
    PUNCH_PARA_FALSE();
    return PUNCH_ERR_NOT_RUNNING;
  }
  {
    // Also keeps the address in the own record, so later login callbacks report it.
    MAutoLock lock(m_stateLock);
    m_self.stNetAddr = mine;
  }
  RelayDataReq req;
  req.serial = static_cast<int32_t>(serial);
  req.ip = ipToText(peer.uiPunchServerIP);
  req.port = peer.usPunchServerPort;
  req.uin = peer.uiUin;
  req.ip2 = ipToText(mine.uiOuterIP);
  req.port2 = mine.usOuterPort;
  LOG_AT(LOG_INFO,
         "my p2p ip=%s,port=%d,peer UIN=%d,punchserver ip=%s,punchserver port=%d,uiSerial=%d,"
         "bDirect=%d[stun&punch]\n",
         req.ip2.c_str(), req.port2, static_cast<int>(req.uin), req.ip.c_str(), req.port,
         req.serial, direct ? 1 : 0);
  const int rc = SendRelayData(req, true);
  // Counted only when the datagram went out; the next heartbeat reports the number.
  if (rc == PUNCH_OK) ++m_punches;
  return rc;
}

// Sends one relay request and files it for resending. Both Punch and ScanPendingRelays come
// through here, so m_relaysSent counts resends too. A failed first send is not filed: the caller
// gets PUNCH_ERR_SEND and has to repeat it.
int CPunchService::SendRelayData(RelayDataReq request, bool direct) {
  uint32_t ip = 0;
  uint16_t port = 0;
  if (direct) {
    request.head.cmd = PUNCH_CMD_DIRECT_RELAY_DATA;
    ip = textToIp(request.ip);
    // An out-of-range port leaves port at 0 and is refused below. A plain cast would turn 70000
    // into 4464 and send the request to a wrong port.
    if (request.port > 0 && request.port <= 0xFFFF) port = static_cast<uint16_t>(request.port);
    LOG_AT(LOG_INFO, "SendRelayData cmd to %s:%d[stun&punch]\n", request.ip.c_str(), request.port);
  } else {
    request.head.cmd = PUNCH_CMD_RELAY_DATA;
    CurrentServer(ip, port);
    LOG_AT(LOG_INFO, "SendRelayData cmd to %d:%d[stun&punch]\n", static_cast<int>(ip), port);
  }
  if (ip == 0 || port == 0) {
    PUNCH_PARA_FALSE();
    return PUNCH_ERR_PARAM;
  }
  request.head.version = 1;
  const std::vector<uint8_t> bytes = Encode(request);
  if (!m_running) {
    PUNCH_PARA_FALSE();
    return PUNCH_ERR_NOT_RUNNING;
  }
  if (!SendTo(bytes, ip, port)) {
    LOG_AT(LOG_ERROR, "Failed to send relaydata,serial=%d,errno=%d[stun&punch]\n", request.serial,
           errno);
    return PUNCH_ERR_SEND;
  }
  ++m_relaysSent;
  MAutoLock lock(m_MutexProtectMap);
  // The serial is the key. A resend finds its entry and leaves it alone, which preserves its
  // resend count; inserting a new one would start the count again. A different request under a
  // serial still pending is sent but not filed.
  if (m_pending.find(request.serial) == m_pending.end()) {
    stSendDataAndTime entry;
    entry.request = request;
    entry.sendTimeMs = GetUpTimeMS();
    m_pending.emplace(request.serial, entry);
  }
  return PUNCH_OK;
}

// Resends requests that are due and drops those that used up their resends. With a limit of 2 and
// a retry time of 3000 ms, a request sent at 0 is resent at about 3000 and 6000. Right after the
// second resend the same scan meets the count of 2 and erases the entry; an acknowledgement that
// arrives later still reaches the callback through OnRelayAck.
void CPunchService::ScanPendingRelays(uint64_t now) {
  MAutoLock lock(m_MutexProtectMap);
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    stSendDataAndTime& e = it->second;
    if (e.resends >= m_para.iMaxRelayTimes) {
      LOG_AT(LOG_INFO, "Abandon relaydata:uin=%d,PunchServerIP=%s,port=%d,serial=%d[stun&punch]\n",
             static_cast<int>(e.request.uin), e.request.ip.c_str(), e.request.port,
             e.request.serial);
      it = m_pending.erase(it);
      continue;
    }
    // Another thread may file an entry after now was read. With now at 1000 and a send time of
    // 1005 the unsigned difference would wrap to a huge value and trigger a resend at once.
    if (now >= e.sendTimeMs &&
        now - e.sendTimeMs >= static_cast<uint64_t>(m_para.iRelayRetryTime)) {
      // Count and time are updated before the send, so a resend that fails uses up one try and
      // waits for the next interval.
      ++e.resends;
      e.sendTimeMs = now;
      // Request and serial are copied while the lock is held, because e and it may be invalid once
      // it is released. The lock has to be released because SendRelayData takes the same mutex.
      const RelayDataReq copy = e.request;
      const int32_t serial = it->first;
      m_MutexProtectMap.unlock();
      SendRelayData(copy, true);
      m_MutexProtectMap.lock();
      LOG_AT(LOG_INFO, "Retry relaydata:uin=%d,PunchServerIP=%s,port=%d,serial=%d[stun&punch]\n",
             static_cast<int>(copy.uin), copy.ip.c_str(), copy.port, copy.serial);
      // The map may have changed while unlocked: look the entry up again.
      it = m_pending.find(serial);
      continue;
    }
    ++it;
  }
}

// Compares address and port. Before the first login attempt the recorded address is 0, and nothing
// matches.
bool CPunchService::FromCurrentServer(uint32_t ip, uint16_t port) {
  uint32_t cur = 0;
  uint16_t curPort = 0;
  CurrentServer(cur, curPort);
  return cur != 0 && ip == cur && port == curPort;
}

// A relay request may come from a server of the punch host other than the one we are logged in at,
// as long as it uses the configured port. A redirect target outside that list passes only while it
// is the current server. Reads m_servers, so it belongs on the receive thread.
bool CPunchService::FromPunchServer(uint32_t ip, uint16_t port) {
  if (FromCurrentServer(ip, port)) return true;
  if (port != m_punchPort) return false;
  for (const stPunchserverIP& s : m_servers) {
    if (textToIp(s.strIP) == ip) return true;
  }
  return false;
}

// Marks the entry of the server in use so that SendLoginMsg passes over it. A redirect target that
// is not in m_servers matches no entry, so no address of the punch host is blamed for it. Must run
// before SendLoginMsg changes the current server.
void CPunchService::MarkCurrentServer(int mark, bool firstOnly) {
  uint32_t cur = 0;
  uint16_t curPort = 0;
  CurrentServer(cur, curPort);
  for (stPunchserverIP& s : m_servers) {
    if (textToIp(s.strIP) != cur) continue;
    s.iError = mark;
    if (firstOnly) break;
  }
}

// The new login is sent at once instead of after the retry interval, and dropping the redirect
// takes it back to the punch host. The callback receives the failure count plus one, the number of
// the attempt that follows.
void CPunchService::LoginFailed(TInitResult result, int mark, bool firstOnly) {
  // A refusal: the server is marked with its error code.
  MarkCurrentServer(mark, firstOnly);
  ++m_loginFailures;
  const stPeerInfo self = GetSelfInfo();
  m_callback->OnLoginRsp(result, self, 0, 0);
  m_callback->OnLoginRspEx(result, self, m_loginFailures + 1, false);
  m_redirect = false;
  SendLoginMsg();
}

void CPunchService::OnServerAnswer(const ServerAnswer& answer) {
  const int cmd = answer.head.cmd;
  if (cmd == PUNCH_CMD_LOGIN_RSP) {
    // Error code -2 counts as a successful login, just like 0.
    if (answer.errcode == 0 || answer.errcode == -2) {
      // Set before the callbacks, so IsLoggedIn already answers true inside them. From here on
      // CheckLogin sends heartbeats instead of repeating the login.
      m_loggedIn = true;
      const stPeerInfo self = GetSelfInfo();
      m_callback->OnLoginRsp(INIT_RESULT_OK, self, 0, 0);
      m_callback->OnLoginRspEx(INIT_RESULT_OK, self, 1, false);
    } else {
      LoginFailed(INIT_RESULT_REFUSED, answer.errcode, true);
    }
    return;
  }
  if (cmd == PUNCH_CMD_REDIRECT) {
    LOG_AT(LOG_INFO, "Login redirect to %s:%d,errcode=%d[stun&punch]\n", answer.ip.c_str(),
           answer.port, answer.errcode);
    if (answer.errcode == 0) {
      const uint32_t ip = textToIp(answer.ip);
      if (ip == 0 || answer.port <= 0 || answer.port > 0xFFFF) {
        // A target that is no address would only lose the login.
        LOG_AT(LOG_ERROR, "Bad redirect target %s:%d[stun&punch]\n", answer.ip.c_str(),
               answer.port);
        return;
      }
      // All three fields are set before SendLoginMsg, which reads them to send the login to the
      // new server. Its answer is then accepted because that server has become the current one.
      m_redirect = true;
      m_redirectIP = ip;
      m_redirectPort = static_cast<uint16_t>(answer.port);
      m_callback->OnLoginRspEx(INIT_RESULT_REDIRECTED, GetSelfInfo(), 1, false);
      SendLoginMsg();
    } else {
      m_redirect = false;
      LoginFailed(INIT_RESULT_REFUSED, answer.errcode, true);
    }
    return;
  }
  // Heartbeat answer.
  if (answer.errcode == 0) {
    m_iHeartFailTimes = 0;
    m_LastRcvHeartbeatTime = GetUpTimeMS();
  } else {
    LOG_AT(LOG_ERROR, "Heart beat error:%d[stun&punch]\n", answer.errcode);
  }
}

// The acknowledgement goes out before the address is checked, so the sender stops resending even a
// request that cannot be used. Requests are not filtered by serial: if an acknowledgement is lost,
// the resent request reaches the callback a second time.
void CPunchService::OnRelayData(const RelayDataReq& req, uint32_t fromIP, uint16_t fromPort) {
  RelayAck ack;
  // The command of an acknowledgement is that of its request plus one, which holds for both kinds
  // of relay request.
  ack.head.cmd = req.head.cmd + 1;
  ack.serial = req.serial;
  ack.result = 0;
  SendTo(Encode(ack), fromIP, fromPort);
  if (req.head.cmd == PUNCH_CMD_RELAY_DATA) ++m_serverRelays;
  ++m_relaysReceived;
  stRelayPeerAddr peer;
  peer.uiIP = textToIp(req.ip2);
  if (peer.uiIP == 0 || req.port2 <= 0 || req.port2 > 0xFFFF) {
    // Nothing to punch towards: acknowledged, not handed on.
    LOG_AT(LOG_ERROR, "Relay data with bad address %s:%d,serial=%d[stun&punch]\n", req.ip2.c_str(),
           req.port2, req.serial);
    return;
  }
  peer.usPort = static_cast<uint16_t>(req.port2);
  // peer lives on this stack frame, so the callback must copy what it wants to keep.
  m_callback->OnReceiveMsg(req.head.cmd, &peer, static_cast<uint32_t>(req.serial));
}

// An acknowledgement ends the resending whatever its result; only result 0 is counted as good. The
// lock is taken after the callback returns, so the callback may call Punch, which needs the same
// mutex.
void CPunchService::OnRelayAck(const RelayAck& ack) {
  if (ack.result == 0) ++m_goodAcks;
  stRelayAckResult result;
  result.iResult = ack.result;
  m_callback->OnReceiveMsg(ack.head.cmd, &result, static_cast<uint32_t>(ack.serial));
  MAutoLock lock(m_MutexProtectMap);
  m_pending.erase(ack.serial);
}

// Decodes one datagram and passes it to the handler for its command. Only missing input or an
// unreadable head gives PUNCH_ERR_DATAGRAM. A body that does not decode, an unknown command and a
// datagram from the wrong sender are dropped with PUNCH_OK.
int CPunchService::OnReceive(char* data, uint32_t length, uint32_t fromIP, uint16_t fromPort) {
  if (m_callback == nullptr || data == nullptr || length == 0) {
    PUNCH_PARA_NULL();
    return PUNCH_ERR_DATAGRAM;
  }
  Received msg;
  const DecodeResult rc = Decode(data, length, msg);
  if (rc == DECODE_BAD_HEAD) {
    LOG_AT(LOG_ERROR,
           "CPunchService::OnReceive(), oHead.readFrom<loam::BufferReader>(isMox) throw "
           "exception[stun&punch]\n");
    return PUNCH_ERR_DATAGRAM;
  }
  if (rc != DECODE_OK) return PUNCH_OK;
  const int cmd = msg.head.cmd;
  switch (cmd) {
    case PUNCH_CMD_LOGIN_RSP:
    case PUNCH_CMD_REDIRECT:
    case PUNCH_CMD_HEARTBEAT_RSP:
      if (!FromCurrentServer(fromIP, fromPort)) {
        LOG_AT(LOG_WARN, "Ignore cmd %d from %s:%d[stun&punch]\n", cmd, ipToText(fromIP).c_str(),
               fromPort);
        return PUNCH_OK;
      }
      OnServerAnswer(msg.answer);
      break;
    case PUNCH_CMD_RELAY_DATA:
    case PUNCH_CMD_DIRECT_RELAY_DATA:
      if (!FromPunchServer(fromIP, fromPort)) {
        LOG_AT(LOG_WARN, "Ignore cmd %d from %s:%d[stun&punch]\n", cmd, ipToText(fromIP).c_str(),
               fromPort);
        return PUNCH_OK;
      }
      OnRelayData(msg.relay, fromIP, fromPort);
      break;
    case PUNCH_CMD_RELAY_ACK:
    case PUNCH_CMD_DIRECT_RELAY_ACK:
      OnRelayAck(msg.ack);
      break;
    default:
      break;
  }
  return PUNCH_OK;
}

// The first call latches the configured time. From the 101st failure on the interval is ten times
// as long: 3000 ms become 30000 ms.
int CPunchService::LoginRetryInterval() {
  if (loginRetryTimeMs == 0) loginRetryTimeMs = m_para.iLoginRetryTime;
  if (m_loginFailures > 100) loginRetryTimeMs = 10 * m_para.iLoginRetryTime;
  return loginRetryTimeMs;
}

// Does the timed work of the login, once per pass of the receive loop. While logged in it sends
// heartbeats and counts the unanswered ones; otherwise it repeats the login when the retry
// interval has passed, or gives up.
void CPunchService::CheckLogin(uint64_t now) {
  if (m_loggedIn) {
    if (now - m_LastSendHearbeatTime >= static_cast<uint64_t>(m_para.iHeartbeatInterval)) {
      // The last heartbeat is unanswered if nothing came in since it was sent. Both times start
      // out equal in run(), so the first check counts no failure. If a server stays silent from
      // the start, with 25000 ms and a limit of 10, heartbeats go out from 25 s on, the first
      // failure is counted at 50 s and the tenth at 275 s.
      if (m_LastSendHearbeatTime > m_LastRcvHeartbeatTime) {
        LOG_AT(LOG_ERROR,
               "Failed to check heartbeat,m_LastSendHearbeatTime:%d,m_LastRcvHeartbeatTime:%d,"
               "m_iHeartFailTimes:%d.[stun&punch]\n",
               static_cast<int>(m_LastSendHearbeatTime), static_cast<int>(m_LastRcvHeartbeatTime),
               m_iHeartFailTimes);
        ++m_iHeartFailTimes;
      } else {
        m_iHeartFailTimes = 0;
      }
      SendHeartbeatMsg();
    }
    // Without automatic login the failures are counted but the login is left standing.
    if (m_iHeartFailTimes >= m_para.iMaxHeartFailTimes && m_autoLogin) {
      m_loggedIn = false;
      LOG_AT(LOG_ERROR, "Failed to receive heart beat %d times.[stun&punch]\n", m_iHeartFailTimes);
      MarkCurrentServer(4, false);
      // Cleared so that the next login starts with a full allowance of heartbeats.
      m_iHeartFailTimes = 0;
      ++m_loginFailures;
      const stPeerInfo self = GetSelfInfo();
      m_callback->OnLoginRspEx(INIT_RESULT_HEARTBEAT_LOST, self, m_loginFailures + 1, true);
      m_callback->OnLoginRsp(INIT_RESULT_HEARTBEAT_LOST, self, 0, 0);
      // The order matters: the logout goes to the current server, which SendLoginMsg then
      // replaces.
      SendLogoutMsg();
      m_redirect = false;
      SendLoginMsg();
    }
    return;
  }
  if (!m_autoLogin) return;
  // m_loginFailures also includes refusals and lost heartbeats. With a limit of 2, giving up
  // happens when the count reaches 3.
  if (m_loginFailures > m_para.iMaxLoginTimes) {
    const stPeerInfo self = GetSelfInfo();
    m_callback->OnLoginRspEx(INIT_RESULT_LOGIN_TIMEOUT, self, m_loginFailures + 1, true);
    // Makes the following passes return early, so the final time-out is reported once. The loop
    // itself goes on and still handles relay requests.
    m_autoLogin = false;
    LOG_AT(LOG_ERROR, "Finally login timeout![stun&punch]\n");
    m_callback->OnLoginRsp(INIT_RESULT_LOGIN_TIMEOUT, self, 0, 0);
    return;
  }
  const int interval = LoginRetryInterval();
  if (now - m_lastLoginTime >= static_cast<uint64_t>(interval)) {
    ++m_loginFailures;
    m_callback->OnLoginRspEx(INIT_RESULT_LOGIN_TIMEOUT, GetSelfInfo(), m_loginFailures + 1, false);
    MarkCurrentServer(5, false);
    LOG_AT(LOG_ERROR, "The %d times login timeout![stun&punch]\n", m_loginFailures);
    m_redirect = false;
    SendLoginMsg();
  }
}

// Body of the receive thread. The socket is opened, used for receiving and closed here; other
// threads only send on it through SendTo.
void CPunchService::run(void*) {
  initNetwork();
  if (m_callback == nullptr) {
    PUNCH_PARA_NULL();
    return;
  }
  uint16_t port = 0;
  const int fd = openPort(port, 0, false);
  if (fd < 0) {
    LOG_AT(LOG_ERROR, "Failed to openport,errno=%d[stun&punch]\n", errno);
    return;
  }
  // Kept so that a re-opened socket asks for the same local port again, as servers and peers know
  // us by the address that belongs to it.
  m_localPort = port;
  // Published before m_running, because a thread that sees m_running true goes on to send on this
  // socket.
  m_socket = fd;
  m_running = true;
  if (m_autoLogin) {
    m_redirect = false;
    SendLoginMsg();
  }
  m_LastSendHearbeatTime = GetUpTimeMS();
  m_LastRcvHeartbeatTime = m_LastSendHearbeatTime;
  // Also bounds how long a quiet loop takes to notice m_stop and how late the timed work can run.
  // Zero or a negative setting becomes 100 ms.
  const int timeoutMs = m_para.iSelectTimeout > 0 ? m_para.iSelectTimeout : 100;
  char buf[256];
  while (!m_stop) {
    int sock = m_socket.load();
    if (sock < 0) {
      // The socket is gone (a re-open failed): try again once per pass.
      uint16_t again = m_localPort;
      sock = openPort(again, 0, false);
      m_socket = sock;
      if (sock < 0) usleep(static_cast<useconds_t>(timeoutMs) * 1000);
    }
    if (sock >= 0) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(sock, &fds);
      struct timeval tv;
      // 1500 ms, for example, become 1 s and 500000 microseconds.
      tv.tv_sec = timeoutMs / 1000;
      tv.tv_usec = (timeoutMs % 1000) * 1000;
      const int rc = select(sock + 1, &fds, nullptr, nullptr, &tv);
      if (rc < 0) {
        const int e = errno;
        LOG_AT(LOG_ERROR, "Failed to select:%s,errno=%d[stun&punch]\n", strerror(e), e);
        // An interrupted select is simply repeated. After another error the pause keeps a lasting
        // failure from spinning the loop.
        if (e != EINTR) usleep(static_cast<useconds_t>(timeoutMs) * 1000);
      } else if (rc > 0) {
        memset(buf, 0, sizeof(buf));
        int len = sizeof(buf);
        uint32_t fromIP = 0;
        uint16_t fromPort = 0;
        if (getMessage(sock, buf, &len, &fromIP, &fromPort, false)) {
          OnReceive(buf, static_cast<uint32_t>(len), fromIP, fromPort);
        } else {
          // errno is saved first, since close and openPort may overwrite it before the log line.
          const int e = errno;
          close(sock);
          uint16_t again = m_localPort;
          m_socket = openPort(again, 0, false);
          LOG_AT(LOG_ERROR,
                 "Failed to receive data,uiPunchServerIP=%d,port=%d,errno=%d[stun&punch]\n",
                 static_cast<int>(fromIP), fromPort, e);
        }
      }
    }
    // Reached after each pass, with or without a datagram, so steady traffic does not hold up
    // resends and heartbeats.
    const uint64_t now = GetUpTimeMS();
    ScanPendingRelays(now);
    CheckLogin(now);
  }
  LOG_AT(LOG_INFO, "run over.[stun&punch]\n");
  // Taking the descriptor out of m_socket before closing it makes later SendTo calls return false
  // instead of using a closed number.
  const int last = m_socket.exchange(-1);
  if (last >= 0) close(last);
  m_running = false;
}

}  // namespace punchservice
