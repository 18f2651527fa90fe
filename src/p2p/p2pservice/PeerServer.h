// The peer-server client (process-wide singleton): logs in over UDP (with
// redirects and a growing back-off), keeps the registration alive with
// heartbeats, reports the cached files by TPT file id, and logs out on Stop.
// Messages are CVideoPacket frames (PeerServerProtocol.h) sent through the
// shared socket (NetLayerAdapter::UDP_SendtoData).
//
// Threads and locks:
// - OfferDatagram / ParseProtocol run on the UDP service thread (under the
//   base service's mutex through the dispatcher; the query sessions call
//   OnRecvFrom without it); OnTimer on the timer thread; OnStunOK on the
//   STUN thread; OnPunchLoginOK on the punch receive thread; Start and Stop
//   on the main thread; ReportLocalResource on any thread, possibly under
//   the virtual-file manager's lock: it only queues, the timer sends.
// - m_mutex guards state, counters, addresses and the report queue. It is
//   the innermost lock: only the P2P text lock (user key) is taken inside
//   it; no send, lookup or hook runs under it. The login hooks run with no
//   lock of the client held.
// - The query sessions are created and destroyed under the UDP service's
//   lock (taken before m_mutex); a session replaced by a redirect is
//   unregistered at once and freed on a later UDP callback, never inside the
//   callback that replaced it.
// - A reply is accepted only from the service address it answers.
// Results: see each operation; nothing throws.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "publiclib/Mutex.h"
#include "publiclib/TimerThread.h"
#include "publiclib/network/UdpService.h"

namespace p2p_server {
struct LoginReply;
}

namespace zmp2p {

class PeerServerListener {
 public:
  virtual ~PeerServerListener() {}
};

class PeerServer {
 public:
  enum State { kNotLoggedIn = 0, kRedirected = 1, kLoggedIn = 2, kLoggedOut = 3 };

  // Login key checked by the server against the GUID proof (16 bytes; a
  // shorter text is filled with zero bytes). Never logged.
  static std::string LoginKey;
  // Longest wait for one host lookup of a login attempt (a slow lookup
  // still fills the cache for the next attempt).
  static int DnsTimeoutMs;  // 2000
  // Bounds of what a redirect installs and of the pending reports.
  static const size_t kMaxServers = 16;
  static const size_t kMaxQuerySessions = 16;
  static const size_t kMaxQueuedReports = 64;
  static const size_t kMaxIdsPerReport = 200;

  // Hooks without arguments: login accepted (the punch client logs in again
  // under the new uin) and "a full resource report is wanted" (the upload
  // manager). Called with no lock of the client held.
  typedef void (*Hook)();
  typedef Hook LoginOkHook;

  // Monotonic milliseconds (a seam for tests; the daemon uses the up-time).
  typedef int64_t (*Clock)();

  // The instance, created on first use; null when it cannot be allocated.
  static PeerServer* GetInstance();

  PeerServer();
  ~PeerServer();

  // Installs the resource reporter at the disk cache, logs in and arms the
  // 1000 ms timer (fire count 0). 1.
  int Start();
  // Logs out when logged in (state 3), disarms the timer, frees the query
  // sessions and forgets pending reports.
  void Stop();
  // Logs out when logged in. 0.
  int Logout();
  // Resolves the four service addresses and sends the login request: 0 sent,
  // 1 a host did not resolve or the request did not encode.
  int Login();

  // Queues a resource report (sent by the next tick, split into requests of
  // kMaxIdsPerReport ids, the first keeping the full flag): 0 queued; 1 not
  // logged in or the queue is full (nothing kept). A full report clears the
  // report-acknowledged flag.
  int ReportLocalResource(const std::vector<std::string>& ids, bool full, bool deleted);
  // The plain-function form installed at the disk cache.
  static void ReportLocalResourceHook(const std::vector<std::string>& ids, bool full, bool deleted);
  // Sends a seed query for fileId: 0 sent, 1 not logged in / no id / encode
  // failure.
  int QuerySeed(const char* fileId, int unused);

  // A datagram of the catch-all session (sender: dotted IPv4 and host-order
  // port): true when it is a peer-server frame (start mark 0x26), which is
  // then consumed whatever its content; false otherwise.
  bool OfferDatagram(const char* ip, unsigned short port, const char* data, int len);
  // Decodes a reply from ip:port (host order) and handles it: 0 consumed; 1
  // not (no frame, unknown command, body not decodable, unexpected sender,
  // a result other than success).
  int ParseProtocol(const char* data, int len, uint32_t ip, uint16_t port);
  // Query sessions' callbacks.
  void OnRecvFrom(int err, const char* data, int len, unsigned ip, unsigned short port);
  void OnError(int) {}

  // A heartbeat at once when logged in.
  void OnStunOK();
  // A heartbeat at once whatever the state. 0.
  int OnPunchLoginOK();
  // Calls the login hook.
  void NotifyPunch();

  // The 1000 ms timer: heartbeats and their time-out while logged in, the
  // login back-off otherwise, then the queued reports.
  void OnTimer(int timerId, int tick);

  void AddListener(const char* name, PeerServerListener* listener);
  void DelListener(const char* name);

  void SetLoginOkHook(Hook hook) { m_loginOkHook.store(hook); }
  void SetFullReportHook(Hook hook) { m_fullReportHook.store(hook); }
  void SetClock(Clock clock) { m_clock.store(clock); }

  // Lock-free reads for the upload manager and the status page.
  int GetState() const { return m_state.load(); }
  bool IsReportAcknowledged() const { return m_reportAcked.load(); }
  int GetMissedHeartbeats() const { return m_missedHeartbeats.load(); }
  int GetLoginAttempts() const { return m_loginAttempts.load(); }
  int GetLoginCountdown() const { return m_loginCountdown.load(); }
  int GetSeedQueriesSent() const { return m_seedQueriesSent.load(); }
  int GetSeedAnswers() const { return m_seedAnswers.load(); }
  int GetHeartbeatInterval() const { return m_hbInterval.load(); }
  int GetMaxMissedHeartbeats() const { return m_maxMissed.load(); }
  // The login server in use (host order).
  void GetLoginServer(uint32_t& ip, uint16_t& port);
  size_t QuerySessionCount();
  size_t QueuedReportCount();

 private:
  struct Endpoint {
    uint32_t ip = 0;  // host order
    uint16_t port = 0;
    bool Is(uint32_t i, uint16_t p) const { return ip != 0 && ip == i && port == p; }
  };
  struct Outgoing {
    Endpoint to;
    std::string frame;
  };
  struct QueuedReport {
    std::vector<std::string> ids;
    bool full = false;
    bool deleted = false;
  };
  typedef publiclib::UdpSession<PeerServer> QuerySession;

  int64_t NowMs() const { return m_clock.load()(); }
  // Build a request under m_mutex into out (false: nothing to send).
  bool BuildLoginLocked(Outgoing& out) REQUIRES(m_mutex);
  bool BuildHeartbeatLocked(Outgoing& out, int& result) REQUIRES(m_mutex);
  bool BuildLogoutLocked(Outgoing& out) REQUIRES(m_mutex);
  static void Send(const Outgoing& out);
  int SendHeartBeatReq() EXCLUDES(m_mutex);
  int SendLogout() EXCLUDES(m_mutex);
  void SendQueuedReports() EXCLUDES(m_mutex);

  int OnLoginRsp(const p2p_server::LoginReply& reply);
  int OnRedirect(const p2p_server::LoginReply& reply);
  // Frees sessions replaced by a redirect (UDP service lock held).
  void FreeRetiredSessions();
  void DropAllSessions();
  bool FromQueryServer(uint32_t ip, uint16_t port) REQUIRES(m_mutex);

  publiclib::Mutex m_mutex;
  Endpoint m_login GUARDED_BY(m_mutex);
  Endpoint m_heartbeat GUARDED_BY(m_mutex);
  Endpoint m_report GUARDED_BY(m_mutex);
  Endpoint m_query GUARDED_BY(m_mutex);
  std::atomic<int> m_hbInterval;
  std::atomic<int> m_maxMissed;
  std::atomic<int> m_missedHeartbeats{0};
  int64_t m_hbSendMs GUARDED_BY(m_mutex) = 0;
  int64_t m_loginSendMs GUARDED_BY(m_mutex) = 0;
  std::atomic<int> m_loginCountdown;
  std::atomic<int> m_loginAttempts{0};
  std::atomic<int> m_state{kNotLoggedIn};
  size_t m_serverIndex GUARDED_BY(m_mutex) = 0;
  std::vector<Endpoint> m_servers GUARDED_BY(m_mutex);
  std::atomic<int> m_seedQueriesSent{0};
  std::atomic<int> m_seedAnswers{0};
  std::atomic<bool> m_reportAcked{false};
  std::deque<QueuedReport> m_reports GUARDED_BY(m_mutex);

  // Guarded by the UDP service's lock (the singleton's, which the analysis
  // cannot name here).
  std::vector<QuerySession*> m_sessions;
  std::vector<QuerySession*> m_retired;

  publiclib::Mutex m_listenerMutex;
  std::map<std::string, PeerServerListener*> m_listeners GUARDED_BY(m_listenerMutex);

  std::atomic<Hook> m_loginOkHook{nullptr};
  std::atomic<Hook> m_fullReportHook{nullptr};
  std::atomic<Clock> m_clock;
  publiclib::TimerT<PeerServer> m_timer;
};

}  // namespace zmp2p
