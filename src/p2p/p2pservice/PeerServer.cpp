/*
 * Keeps this client logged in to a peer server over UDP, and sends it heartbeats, reports of local
 * resources and seed queries. Requests are built under m_mutex into an Outgoing and sent after the
 * lock is released; a timer retries logins, watches for missing heartbeat replies and drains the
 * report queue. Replies arrive through OfferDatagram or a query session's OnRecvFrom and meet in
 * ParseProtocol, which checks the sender before acting. The session lists belong to the UDP
 * service's lock, which must be taken before m_mutex when both are needed.
 */
#include "p2p/p2pservice/PeerServer.h"

#include <arpa/inet.h>
#include <string.h>

#include <new>

#include "GlobalInfo.h"
#include "log/LogService.h"
#include "p2p/p2pservice/PeerServerProtocol.h"
#include "p2p/p2pservice/base/NetLayerAdapter.h"
#include "p2p/p2pservice/base/P2PCipher.h"
#include "p2p/p2pservice/base/P2PConfig.h"
#include "p2p/p2pservice/base/P2PGlobalInfo.h"
#include "p2p/p2pvfs/P2PCacheManager.h"
#include "publiclib/Singleton.h"
#include "publiclib/common_helper.h"
#include "publiclib/network/Dns.h"
#include "publiclib/network/IpText.h"

namespace zmp2p {

using namespace p2p_server;

std::string PeerServer::LoginKey = "Mp3Kd8Zr5Xw1Gq7N";
// Applies to each lookup; Login makes up to four of them one after another.
int PeerServer::DnsTimeoutMs = 2000;

namespace {

int64_t UpTimeMs() { return static_cast<int64_t>(piGetUpTimeUS() / 1000); }

// The UDP service's lock when the service exists (recursive: free on the
// UDP service thread, which holds it during every callback).
class UdpLock {
 public:
  // The pointer is kept so that the destructor unlocks the same service that was locked, even if
  // the singleton changes meanwhile. Without a service nothing is locked.
  UdpLock() : m_service(publiclib::Singleton<publiclib::UdpService>::m_pInstance.load()) {
    if (m_service != nullptr) m_service->GetLock().Lock();
  }
  ~UdpLock() {
    if (m_service != nullptr) m_service->GetLock().Unlock();
  }
  publiclib::UdpService* Service() const { return m_service; }

 private:
  publiclib::UdpService* m_service;
};

// 0 when the host is empty or does not resolve.
uint32_t ResolveHost(const std::string& host) {
  if (host.empty()) return 0;
  struct in_addr addr;
  // A numeric address needs no lookup. inet_pton gives network order, while endpoints here hold
  // host order, hence ntohl. A literal all-zero address comes out as 0 and so counts as a failure.
  if (inet_pton(AF_INET, host.c_str(), &addr) == 1) return ntohl(addr.s_addr);
  std::vector<unsigned> ips;
  if (publiclib::Dns::GetHostByName(host.c_str(), ips, PeerServer::DnsTimeoutMs) <= 0 ||
      ips.empty())
    return 0;
  return ips[0];
}

RequestHead Head(uint16_t cmd, int8_t kind, bool token) {
  RequestHead head;
  head.cmd = cmd;
  // A login goes out with uin 0, since the uin is assigned by the login reply; other commands
  // carry the one OnLoginRsp stored.
  head.uin = cmd == PS_LOGIN_CMD ? 0 : P2PGlobalInfo::PeerServerUin.load();
  head.headKind = kind;
  head.platform = GlobalInfo::Platform;
  head.seq = publiclib::TimerThread::NowMs();
  head.withToken = token;
  if (token) head.userKey = P2PGlobalInfo::GetPeerServerUserKey();
  return head;
}

VersionInfo Version() {
  VersionInfo v;
  v.version = P2PGlobalInfo::P2PVersion;
  return v;
}

}  // namespace

PeerServer* PeerServer::GetInstance() { return publiclib::Singleton<PeerServer>::GetInstance(); }

// Only the ports are known at this point; Login resolves the addresses.
PeerServer::PeerServer()
    : m_hbInterval(P2PConfig::PeerServerHeartbeatInterval.load()),
      m_maxMissed(P2PConfig::PeerServerMaxNotHeartbeatTimes.load()),
      m_loginCountdown(P2PConfig::PeerServerLoginInterval.load()),
      m_clock(&UpTimeMs) {
  m_login.port = P2PConfig::PeerServerLoginPort;
  m_heartbeat.port = P2PConfig::PeerServerHeartBeatPort;
  m_report.port = P2PConfig::PeerServerReportSourcePort;
  m_query.port = P2PConfig::PeerServerQuerySeedPort;
}

PeerServer::~PeerServer() { Stop(); }

int PeerServer::Start() {
  // Reports that arrive before the login is accepted are refused by ReportLocalResource, so
  // installing the hook this early queues nothing too soon.
  P2PCacheManager::setResourceReporter(&PeerServer::ReportLocalResourceHook);
  // The result is ignored because OnTimer tries again when the login countdown runs out.
  Login();
  m_timer.Start(this, &PeerServer::OnTimer, 1000);
  return 1;
}

void PeerServer::Stop() {
  // The logout is built while m_state still says kLoggedIn; a second Stop, such as the
  // destructor's, finds another state and sends nothing.
  Logout();
  {
    publiclib::AutoLock lock(m_mutex);
    m_reports.clear();
  }
  m_timer.Stop();
  // A firing under way ends before Stop returns.
  if (publiclib::TimerThread* timers =
          publiclib::Singleton<publiclib::TimerThread>::m_pInstance.load())
    publiclib::AutoLock wait(timers->GetLock());
  // Taken with m_mutex free, which keeps the lock order, and needed because DropAllSessions
  // changes both session lists.
  UdpLock udp;
  DropAllSessions();
}

int PeerServer::Logout() {
  Outgoing out;
  bool send = false;
  {
    publiclib::AutoLock lock(m_mutex);
    if (m_state.load() == kLoggedIn) {
      send = BuildLogoutLocked(out);
      // Set without waiting for a reply, and even if the request did not encode. OnTimer logs in
      // again from every state but kLoggedIn, so a lasting logout also needs the timer stopped, as
      // Stop does.
      m_state = kLoggedOut;
    }
  }
  if (send) Send(out);
  return 0;
}

bool PeerServer::BuildLogoutLocked(Outgoing& out) {
  LogoutRequest body;
  body.version = Version();
  out.to = m_login;
  return EncodeRequest(Head(PS_LOGOUT_CMD, 0, false), body, out.frame);
}

// Resolves the four configured hosts and sends a login to the first; 0 means sent, not accepted.
// m_state is left alone, so a client still marked as logged in goes on with heartbeats and reports
// until the reply decides. Because m_login is set from the configuration again, this also leaves a
// server chosen by a redirect.
int PeerServer::Login() {
  const int64_t start = NowMs();
  {
    publiclib::AutoLock lock(m_mutex);
    // Forgets a heartbeat still waiting for its reply; otherwise OnTimer would go on counting its
    // timeout against the new login.
    m_hbSendMs = 0;
    m_missedHeartbeats = 0;
  }
  const std::string hosts[4] = {P2PConfig::PeerServerLoginHost, P2PConfig::PeerServerHeartBeatHost,
                                P2PConfig::PeerServerReportSourceHost,
                                P2PConfig::PeerServerQuerySeedHost};
  const uint16_t ports[4] = {P2PConfig::PeerServerLoginPort, P2PConfig::PeerServerHeartBeatPort,
                             P2PConfig::PeerServerReportSourcePort,
                             P2PConfig::PeerServerQuerySeedPort};
  Endpoint eps[4];
  bool resolved = true;
  // Done without m_mutex, so a slow lookup doesn't hold up the methods that need it.
  for (int i = 0; i < 4; ++i) {
    eps[i].ip = ResolveHost(hosts[i]);
    eps[i].port = ports[i];
    if (eps[i].ip == 0) resolved = false;
  }
  Outgoing out;
  bool built = false;
  {
    publiclib::AutoLock lock(m_mutex);
    m_login = eps[0];
    m_heartbeat = eps[1];
    m_report = eps[2];
    m_query = eps[3];
    // One unresolved host is enough to hold back the login. m_loginAttempts then stays as it is,
    // so failed lookups don't lengthen the retry delay.
    if (resolved) built = BuildLoginLocked(out);
  }
  if (!resolved) {
    LOG_AT(LOG_ERROR, "dns failed !!! peer server: %s", hosts[0].c_str());
    return 1;
  }
  LOG_AT(LOG_INFO, "Dns OK, host:%s, ip: %s, port: %u, elapse %d ms", hosts[0].c_str(),
         publiclib::IpText(eps[0].ip).c_str(), static_cast<unsigned>(eps[0].port),
         static_cast<int>(NowMs() - start));
  if (!built) return 1;
  Send(out);
  return 0;
}

// Needs m_mutex held and m_login set. The guid goes out both in plain form and encrypted under
// LoginKey, as guidProof.
bool PeerServer::BuildLoginLocked(Outgoing& out) {
  LoginRequest body;
  body.version = Version();
  body.guid = GlobalInfo::GUID;
  if (body.guid.size() > 4096) return false;
  char key[16] = {0};
  // Fits LoginKey to the cipher's 16 bytes: a shorter key is filled up with zeros, a longer one is
  // cut.
  memcpy(key, LoginKey.data(), LoginKey.size() < sizeof(key) ? LoginKey.size() : sizeof(key));
  // The cipher adds at most 17 bytes, so 24 is enough. A guid of 32 bytes gives 42, pad 6 and a
  // proof of 48 in a buffer of 56.
  std::vector<char> proof(body.guid.size() + 24);
  int proofLen = 0;
  P2P_Encrypt(body.guid.data(), static_cast<int>(body.guid.size()), key, proof.data(), &proofLen);
  body.guidProof.assign(proof.data(), static_cast<size_t>(proofLen));
  body.localAddress = AddressNumber(P2PGlobalInfo::UdpLocalIP.load());
  body.localPort = PortNumber(P2PGlobalInfo::UdpLocalPort.load());
  out.to = m_login;
  if (!EncodeRequest(Head(PS_LOGIN_CMD, P2PGlobalInfo::ProtocolVersion, false), body, out.frame))
    return false;
  // Counted only once the request has encoded; OnTimer multiplies the login interval by this
  // number.
  ++m_loginAttempts;
  m_loginSendMs = NowMs();
  return true;
}

// Needs m_mutex held. result becomes -1 when uploading is forbidden, 1 when encoding fails and 0
// when out is ready to send.
bool PeerServer::BuildHeartbeatLocked(Outgoing& out, int& result) {
  if (GlobalInfo::UploadForbid.load()) {
    result = -1;
    return false;
  }
  PSHeartBeatInfo& info = P2PGlobalInfo::PSHBInfo;
  const int interval = m_hbInterval.load();
  HeartbeatRequest hb;
  hb.version = Version();
  // exchange(0) reads and clears in one step, so an amount added by another thread at that moment
  // lands in the next heartbeat instead of being lost. The counters below are taken the same way.
  const uint32_t uploadKB = info.uploadKBSum.exchange(0);
  const uint32_t word7 = info.reserved7.exchange(0);
  // Average KB per second over the interval: 600 KB in 20 s gives 30. An interval below 1 can't be
  // divided by, so reserved7 is sent instead.
  hb.uploadSpeed = interval >= 1 ? uploadKB / static_cast<uint32_t>(interval) : word7;
  hb.bitmapWindow = static_cast<uint16_t>(info.uploadSessionCounter.exchange(0));
  hb.natType = P2PGlobalInfo::NatType.load();
  hb.punchAddress = AddressNumber(P2PGlobalInfo::PunchServerIP.load());
  hb.punchPort = PortNumber(P2PGlobalInfo::PunchServerPort.load());
  hb.mac = GlobalInfo::MacAddress;
  hb.localAddress = AddressNumber(P2PGlobalInfo::UdpLocalIP.load());
  hb.localPort = PortNumber(P2PGlobalInfo::UdpLocalPort.load());
  // The same fallback of 20 that OnTimer uses, so the interval reported is the one kept.
  hb.interval = interval < 1 ? 20 : interval;
  GlobalInfo::refreshProcessStat();
  hb.diskFree = GlobalInfo::DiskFreeSum.load();
  hb.diskCache = GlobalInfo::DiskCacheSum.load();
  hb.freeMemory = GlobalInfo::FreeMemorySize.load();
  const double appMiB = GlobalInfo::AppMemorySize.load();
  // The range test comes before the cast because converting a double that int64_t can't hold is
  // undefined.
  hb.appMemory = appMiB >= 1.0 && appMiB < 9.0e15 ? static_cast<int64_t>(appMiB) : 0;  // NaN: 0
  hb.punchRequests = info.recvPunchCounter.exchange(0);
  hb.bitmapRequests = info.bitmapReqCounter.exchange(0);
  hb.bitmapRefused = info.rejectedBitmapReqCounter.exchange(0);
  hb.piecesRequested = info.dataReqCounter.exchange(0);
  hb.cpuRate = static_cast<uint32_t>(GlobalInfo::AppCPURate.load());
  // All bits set marks memory mode and takes the place of the upload mode.
  hb.uploadMode = GlobalInfo::MemoryMode.load()
                      ? 0xFFFFFFFFu
                      : static_cast<uint32_t>(GlobalInfo::UploadMode.load());
  hb.cachedFiles = static_cast<uint32_t>(GlobalInfo::DiskCacheFileCount.load());
  for (std::atomic<uint32_t>* w : {&info.reserved0, &info.reserved1, &info.reserved2,
                                   &info.reserved3, &info.reserved4, &info.reserved5})
    w->store(0);
  out.to = m_heartbeat;
  if (!EncodeRequest(Head(PS_HEARTBEAT_CMD, P2PGlobalInfo::ProtocolVersion, true), hb, out.frame)) {
    result = 1;
    return false;
  }
  // Stands until ParseProtocol stores the result of a heartbeat reply.
  GlobalInfo::P2PHeartBeatErrorCode = -1;
  const int64_t now = NowMs();
  // Zero means that no heartbeat is waiting for a reply, so a clock reading of 0 is stored as 1.
  m_hbSendMs = now != 0 ? now : 1;
  result = 0;
  return true;
}

// Call it without m_mutex. A missing adapter or an empty frame drops the request silently, so
// callers learn nothing of a failure here; for logins and heartbeats the timer makes up for it.
void PeerServer::Send(const Outgoing& out) {
  NetLayerAdapter* adapter = publiclib::Singleton<NetLayerAdapter>::GetInstance();
  if (adapter == nullptr || out.frame.empty()) return;
  adapter->UDP_SendtoData(publiclib::IpText(out.to.ip).c_str(), out.to.port, out.frame.data(),
                          static_cast<int>(out.frame.size()));
}

int PeerServer::SendHeartBeatReq() {
  Outgoing out;
  int result = 1;
  bool built;
  {
    publiclib::AutoLock lock(m_mutex);
    built = BuildHeartbeatLocked(out, result);
  }
  if (built) Send(out);
  return result;
}

void PeerServer::OnStunOK() {
  // A heartbeat carries the NAT type, so one is sent now rather than at the next interval. Before
  // login it is skipped, since the token comes with the login reply.
  if (m_state.load() == kLoggedIn) SendHeartBeatReq();
}

// Unlike OnStunOK, sends without looking at the login state.
int PeerServer::OnPunchLoginOK() {
  SendHeartBeatReq();
  return 0;
}

void PeerServer::NotifyPunch() {
  if (Hook hook = m_loginOkHook.load()) hook();
}

void PeerServer::OnTimer(int, int tick) {
  // The choice is made under m_mutex and carried out after it is released, because both actions
  // lock it themselves and then send, and Login also resolves hosts.
  enum { kNone, kHeartbeat, kLogin } action = kNone;
  {
    publiclib::AutoLock lock(m_mutex);
    if (m_state.load() == kLoggedIn) {
      if (m_hbSendMs != 0) {
        if (NowMs() - m_hbSendMs > P2PConfig::PeerServerHeartbeatTimeout.load()) {
          // The count survives a resend and is cleared by an OK reply or by Login. With
          // m_maxMissed 3, the first three timeouts resend the heartbeat and the fourth logs in
          // again.
          if (++m_missedHeartbeats > m_maxMissed.load()) {
            // If that login is refused, the next attempt waits a full interval instead of what was
            // left of an old countdown.
            m_loginCountdown = P2PConfig::PeerServerLoginInterval.load();
            action = kLogin;
          } else {
            action = kHeartbeat;
          }
        }
      } else {
        const int interval = m_hbInterval.load() < 1 ? 20 : m_hbInterval.load();
        if (tick % interval == 0) action = kHeartbeat;
      }
    } else if (--m_loginCountdown <= 0) {
      const int64_t step = P2PConfig::PeerServerLoginInterval.load();
      // The delay grows with the logins sent since the last success or redirect. With an interval
      // of 5 and a cap of 60, 3 attempts give 15 ticks, and 20 give 100, cut to 60. The product is
      // taken in 64 bits so that it can't overflow int.
      int64_t next = step * m_loginAttempts.load();
      // No login has been sent yet, for instance because lookups failed; without this the next
      // tick would try again at once.
      if (next == 0) next = step;
      const int64_t cap = P2PConfig::PeerServerMaxLoginInterval.load();
      if (next > cap) next = cap;
      m_loginCountdown = static_cast<int>(next);
      action = kLogin;
    }
  }
  if (action == kHeartbeat)
    SendHeartBeatReq();
  else if (action == kLogin)
    Login();
  // Runs on every tick, also when not logged in, in which case it empties the queue.
  SendQueuedReports();
}

// Queues the ids for the next timer tick. Returns 1 when not logged in or when the queue lacks
// room, 0 once everything is queued.
int PeerServer::ReportLocalResource(const std::vector<std::string>& ids, bool full, bool deleted) {
  publiclib::AutoLock lock(m_mutex);
  if (m_state.load() != kLoggedIn) return 1;
  // Rounds up, so with a limit of 100 per report 250 ids make three chunks of 100, 100 and 50. An
  // empty list still makes one report, which lets a full report say that there is nothing.
  const size_t chunks = ids.empty() ? 1 : (ids.size() + kMaxIdsPerReport - 1) / kMaxIdsPerReport;
  // Checked for all chunks together, so a list that doesn't fit is refused whole instead of being
  // queued in part.
  if (m_reports.size() + chunks > kMaxQueuedReports) return 1;
  try {
    for (size_t c = 0; c < chunks; ++c) {
      QueuedReport r;
      const size_t from = c * kMaxIdsPerReport;
      const size_t to = from + kMaxIdsPerReport < ids.size() ? from + kMaxIdsPerReport : ids.size();
      if (from < to) r.ids.assign(ids.begin() + from, ids.begin() + to);
      // Only the first chunk is marked full; the later ones continue the same list.
      r.full = full && c == 0;
      r.deleted = deleted;
      m_reports.push_back(std::move(r));
    }
  } catch (...) {
    return 1;
  }
  // Stays false until the server answers a report with PS_RESULT_OK.
  if (full) m_reportAcked = false;
  return 0;
}

void PeerServer::ReportLocalResourceHook(const std::vector<std::string>& ids, bool full,
                                         bool deleted) {
  // Static, so that it can be handed to P2PCacheManager as a plain function; a refused report is
  // dropped here.
  if (PeerServer* ps = GetInstance()) ps->ReportLocalResource(ids, full, deleted);
}

void PeerServer::SendQueuedReports() {
  // Takes m_mutex anew for each report, so sending happens unlocked and other threads can get in
  // between.
  for (;;) {
    Outgoing out;
    {
      publiclib::AutoLock lock(m_mutex);
      if (m_reports.empty()) return;
      if (m_state.load() != kLoggedIn) {
        // Waiting reports are not kept for a later login; OnLoginRsp runs m_fullReportHook when
        // one succeeds.
        m_reports.clear();
        return;
      }
      QueuedReport r = std::move(m_reports.front());
      // Removed before encoding, so a report that fails to encode is skipped by the continue below
      // and can't block those behind it.
      m_reports.pop_front();
      ReportResourceRequest body;
      body.version = Version();
      body.full = r.full;
      if (r.deleted) {
        body.deletedFiles.swap(r.ids);
      } else {
        body.addedFiles.resize(r.ids.size());
        for (size_t i = 0; i < r.ids.size(); ++i) body.addedFiles[i].fileId.swap(r.ids[i]);
      }
      out.to = m_report;
      if (!EncodeRequest(Head(PS_REPORT_RESOURCE_CMD, P2PGlobalInfo::ProtocolVersion, true), body,
                         out.frame)) {
        LOG_AT(LOG_ERROR, "resource report does not encode");
        continue;
      }
    }
    Send(out);
  }
}

// Sends one query; 0 means it was handed to Send, and the answer comes later through
// ParseProtocol. The second argument is not used.
int PeerServer::QuerySeed(const char* fileId, int) {
  if (fileId == nullptr) return 1;
  Outgoing out;
  {
    publiclib::AutoLock lock(m_mutex);
    if (m_state.load() != kLoggedIn) return 1;
    SeedQueryRequest body;
    body.version = Version();
    body.fileId = fileId;
    out.to = m_query;
    if (!EncodeRequest(Head(PS_QUERY_SEED_CMD, 0, false), body, out.frame)) return 1;
    ++m_seedQueriesSent;
  }
  Send(out);
  return 0;
}

// Returns true when the datagram opens with the start mark and is therefore not a peer packet,
// even if it then fails to decode or comes from the wrong sender. The caller should pass on only
// what gets false.
bool PeerServer::OfferDatagram(const char* ip, unsigned short port, const char* data, int len) {
  // Peer packets open with 0xFE; a peer-server frame can never be one.
  if (data == nullptr || len <= 0 || static_cast<unsigned char>(data[0]) != PACKET_START_MARK)
    return false;
  {
    UdpLock udp;
    // Frees what an earlier redirect retired, before ParseProtocol can retire more.
    FreeRetiredSessions();
  }
  struct in_addr addr;
  if (ip != nullptr && inet_pton(AF_INET, ip, &addr) == 1)
    ParseProtocol(data, len, ntohl(addr.s_addr), port);
  return true;
}

void PeerServer::OnRecvFrom(int err, const char* data, int len, unsigned ip, unsigned short port) {
  {
    UdpLock udp;
    // Must come before ParseProtocol: a redirect handled there may retire the very session whose
    // callback this is, and that one has to live until the callback has returned.
    FreeRetiredSessions();
  }
  if (err == 0) ParseProtocol(data, len, ip, port);
}

// Accepts the resolved query host as well as the servers a redirect opened sessions to. It reads
// m_query and m_sessions, so the caller must hold both locks.
bool PeerServer::FromQueryServer(uint32_t ip, uint16_t port) {
  if (m_query.Is(ip, port)) return true;
  for (QuerySession* s : m_sessions)
    if (s->GetKey().ip == ip && s->GetKey().port == port) return true;
  return false;
}

int PeerServer::ParseProtocol(const char* data, int len, uint32_t ip, uint16_t port) {
  uint16_t cmd = 0;
  std::string payload;
  if (!DecodeFrame(data, len, cmd, payload)) return 1;
  // Before m_mutex: a redirect replaces the query sessions.
  UdpLock udp;
  // Each command is accepted only from the endpoint it is sent to. The test needs m_mutex, but the
  // handlers further down run without it, since they lock it themselves and call hooks.
  bool expected = false;
  {
    publiclib::AutoLock lock(m_mutex);
    switch (cmd) {
      case PS_LOGIN_CMD:
      case PS_LOGOUT_CMD:
        expected = m_login.Is(ip, port);
        break;
      case PS_HEARTBEAT_CMD:
        expected = m_heartbeat.Is(ip, port);
        break;
      case PS_REPORT_RESOURCE_CMD:
        expected = m_report.Is(ip, port);
        break;
      case PS_QUERY_SEED_CMD:
        expected = FromQueryServer(ip, port);
        break;
      default:
        return 1;
    }
  }
  // Also catches late replies from a login server that a redirect has since replaced.
  if (!expected) {
    LOG_AT(LOG_TRACE, "peer-server reply 0x%04X from an unexpected sender %s:%u ignored", cmd,
           publiclib::IpText(ip).c_str(), static_cast<unsigned>(port));
    return 1;
  }
  switch (cmd) {
    case PS_LOGIN_CMD: {
      LoginReply reply;
      if (!DecodeReply(payload, reply)) return 1;
      return OnLoginRsp(reply);
    }
    case PS_LOGOUT_CMD:
      return 0;
    case PS_HEARTBEAT_CMD: {
      HeartbeatReply reply;
      if (!DecodeReply(payload, reply)) return 1;
      // Stored whatever the result, in place of the -1 set when the heartbeat was built.
      GlobalInfo::P2PHeartBeatErrorCode = reply.result;
      if (reply.result == PS_RESULT_OK) {
        publiclib::AutoLock lock(m_mutex);
        m_missedHeartbeats = 0;
        // Ends the wait for a reply. Any other result but PS_RESULT_RELOGIN leaves it set, so
        // OnTimer counts that heartbeat as missed once the timeout has passed.
        m_hbSendMs = 0;
        return 0;
      }
      if (reply.result == PS_RESULT_RELOGIN) Login();
      return 1;
    }
    case PS_REPORT_RESOURCE_CMD: {
      ResultReply reply;
      if (!DecodeReply(payload, reply)) return 1;
      if (reply.result == PS_RESULT_OK) {
        m_reportAcked = true;
        return 0;
      }
      if (reply.result == PS_RESULT_RELOGIN) Login();
      return 1;
    }
    default: {  // PS_QUERY_SEED_CMD
      SeedQueryReply reply;
      if (!DecodeReply(payload, reply)) return 1;
      ++m_seedAnswers;
      if (reply.result == PS_RESULT_OK) return 0;
      if (reply.result == PS_RESULT_RELOGIN) Login();
      return 1;
    }
  }
}

int PeerServer::OnLoginRsp(const LoginReply& reply) {
  LOG_AT(LOG_INFO, "login ps rsp, ret = %d, uin = %lld", reply.result,
         static_cast<long long>(reply.uin));
  if (reply.result == PS_RESULT_REDIRECT) return OnRedirect(reply);
  if (reply.result != PS_RESULT_OK) {
    Outgoing out;
    bool send = false;
    {
      publiclib::AutoLock lock(m_mutex);
      m_state = kNotLoggedIn;
      if (!m_servers.empty() && m_serverIndex < m_servers.size()) {
        // Only a refusal moves on to the next server of the last redirect list. With three
        // servers, refusals lead from index 0 to 1 and 2; the third runs off the end, and the
        // login countdown takes over with the configured host.
        if (++m_serverIndex < m_servers.size()) {
          m_login = m_servers[m_serverIndex];
          send = BuildLoginLocked(out);
        }
      }
    }
    LOG_AT(LOG_ERROR, "login ps rsp failed !!! ret = %d", reply.result);
    if (send) Send(out);
    return 1;
  }
  Endpoint login;
  uint32_t realIp;
  uint16_t realPort;
  {
    publiclib::AutoLock lock(m_mutex);
    login = m_login;
    realIp = AddressNumber(reply.realAddress);
    realPort = PortNumber(reply.realPort);
    P2PGlobalInfo::PeerServerIP = login.ip;
    P2PGlobalInfo::PeerServerPort = login.port;
    P2PGlobalInfo::PeerServerUin = reply.uin;
    P2PGlobalInfo::SetPeerServerUserKey(reply.userKey);
    P2PGlobalInfo::UdpRealIP = realIp;
    P2PGlobalInfo::UdpRealPort = realPort;
    // Taken as sent; a value below 1 is handled where it is used, as 20 seconds.
    m_hbInterval = reply.heartbeat.interval;
    m_maxMissed = reply.heartbeat.maxMissed;
    m_loginAttempts = 0;
    // Set last because OnStunOK reads m_state without m_mutex: whoever sees kLoggedIn finds the
    // new uin and user key in place.
    m_state = kLoggedIn;
  }
  // Called with m_mutex released, so the hook may call back into this class; the UDP service's
  // lock is still held by ParseProtocol.
  if (Hook hook = m_loginOkHook.load()) hook();
  LOG_AT(LOG_INFO,
         "login ps ok, server %s:%u, real %s:%u, login servers %d, uin %lld, heartbeat %d s, "
         "max missed %d",
         publiclib::IpText(login.ip).c_str(), static_cast<unsigned>(login.port),
         publiclib::IpText(realIp).c_str(), static_cast<unsigned>(realPort),
         static_cast<int>(reply.servers.loginServers.size()), static_cast<long long>(reply.uin),
         static_cast<int>(reply.heartbeat.interval), static_cast<int>(reply.heartbeat.maxMissed));
  // Has to follow the change to kLoggedIn, because ReportLocalResource refuses reports in other
  // states.
  if (Hook hook = m_fullReportHook.load()) hook();
  return 0;
}

// Replaces the query sessions and the login server list with those in the reply, then logs in to
// the first server. Returns 1 when no login could be sent.
int PeerServer::OnRedirect(const LoginReply& reply) {
  // The caller holds the UDP service's lock (the session lists are its).
  std::vector<Endpoint> servers;
  for (const StPSSvrInfo& s : reply.servers.loginServers) {
    if (servers.size() >= kMaxServers) break;
    Endpoint e;
    e.ip = AddressNumber(s.Address());
    e.port = PortNumber(s.Port());
    servers.push_back(e);
  }
  publiclib::UdpService* service = publiclib::Singleton<publiclib::UdpService>::m_pInstance.load();
  // This may run inside the callback of one of these sessions: unregister
  // now, free later.
  for (QuerySession* s : m_sessions) {
    if (service != nullptr) service->Unregister(s);
    m_retired.push_back(s);
  }
  // Cleared even if the reply names no query servers; seed answers are then accepted from m_query
  // alone.
  m_sessions.clear();
  for (const StPSSvrInfo& q : reply.servers.queryServers) {
    if (m_sessions.size() >= kMaxQuerySessions) break;
    const uint32_t ip = AddressNumber(q.Address());
    // An entry without an address or port can't be reached. Like a session that fails to open, it
    // is passed over and the rest are still tried.
    if (ip == 0 || q.Port() == 0) continue;
    QuerySession* s = new (std::nothrow) QuerySession();
    if (s == nullptr) continue;
    s->SetOwner(this, &PeerServer::OnRecvFrom, &PeerServer::OnError);
    if (!s->Create(ip, q.Port())) {
      delete s;
      continue;
    }
    m_sessions.push_back(s);
  }
  Outgoing out;
  bool send = false;
  {
    publiclib::AutoLock lock(m_mutex);
    // Counts as not logged in, so if the new server stays silent, OnTimer's countdown starts
    // another Login.
    m_state = kRedirected;
    m_servers.swap(servers);
    // Reset before BuildLoginLocked counts its own attempt, so the new server begins with the
    // shortest retry delay.
    m_loginAttempts = 0;
    m_serverIndex = 0;
    // An empty list names no server: keep the current one and leave the
    // next attempt to the login countdown.
    if (!m_servers.empty()) {
      m_login = m_servers[0];
      send = BuildLoginLocked(out);
    }
  }
  LOG_AT(LOG_INFO, "login ps redirect: %d login servers, %d query servers",
         static_cast<int>(reply.servers.loginServers.size()),
         static_cast<int>(reply.servers.queryServers.size()));
  if (!send) return 1;
  Send(out);
  return 0;
}

// Needs the UDP service's lock, and must not run inside a callback of a retired session, which it
// would delete under its caller.
void PeerServer::FreeRetiredSessions() {
  for (QuerySession* s : m_retired) delete s;
  m_retired.clear();
}

// Needs the UDP service's lock. It deletes at once instead of retiring, so it belongs in Stop and
// not in a session's callback.
void PeerServer::DropAllSessions() {
  FreeRetiredSessions();
  for (QuerySession* s : m_sessions) delete s;
  m_sessions.clear();
}

// A second listener under the same name replaces the first. The list has its own mutex, so it can
// be changed without waiting for m_mutex.
void PeerServer::AddListener(const char* name, PeerServerListener* listener) {
  if (name == nullptr) return;
  publiclib::AutoLock lock(m_listenerMutex);
  m_listeners[name] = listener;
}

void PeerServer::DelListener(const char* name) {
  if (name == nullptr) return;
  publiclib::AutoLock lock(m_listenerMutex);
  // Removes the entry only; the listener object stays with whoever added it. An unknown name
  // changes nothing.
  m_listeners.erase(name);
}

// Copies both values under one lock, so that a redirect can't pair an old address with a new port.
// The address is 0 while the host is unresolved.
void PeerServer::GetLoginServer(uint32_t& ip, uint16_t& port) {
  publiclib::AutoLock lock(m_mutex);
  ip = m_login.ip;
  port = m_login.port;
}

size_t PeerServer::QuerySessionCount() {
  UdpLock udp;
  // Guarded by the UDP service's lock, not m_mutex; retired sessions waiting to be freed are not
  // counted.
  return m_sessions.size();
}

size_t PeerServer::QueuedReportCount() {
  publiclib::AutoLock lock(m_mutex);
  return m_reports.size();
}

}  // namespace zmp2p
