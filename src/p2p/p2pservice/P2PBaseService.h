// The hub of the P2P side (process-wide singleton through GetInstance). It
// owns the TPT client and the old peer-server service, starts and stops the
// STUN test, the peer-server client and (after the peer-server login) the
// punch client, receives their callbacks, and dispatches every datagram of
// the shared UDP socket: offered to the peer-server client first, then
// routed by the command byte at offset 6 (hello punches, peer requests to
// the upload manager, seed answers of the old peer server).
//
// Threads and locks:
// - UDP_RecvDataResult runs on the UDP service thread and holds m_mutex for
//   the whole dispatch; m_mutex also guards the hello, punching, seed-query
//   and desktop tables and the punch counters that only the dispatch
//   changes. ExpectSeedAnswer and the table getters take it from any thread.
// - OnStunComplete (STUN thread), OnLoginRsp and OnReceiveMsg (punch receive
//   thread) and TPTRequestCallback (TCP layer thread) never take m_mutex:
//   the dispatch may hold it while the peer-server login restarts the punch
//   client and joins that thread. What they share is atomic, or under
//   m_textLock (a leaf lock).
// - Init/Start/Stop run on the main thread.
// Results follow the operations' comments; nothing throws out of a callback.
#pragma once

#include <stdint.h>

#include <atomic>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "p2p/p2pservice/TPTService.h"
#include "p2p/p2pservice/psservice/CP2PProtocol.h"
#include "p2p/p2pservice/psservice/PSRecords.h"
#include "p2p/p2pservice/punchservice/PunchDefs.h"
#include "publiclib/Mutex.h"

class NetLayerAdapter;
class PSService;

struct P2PBaseService_ServerParams {
  std::string stunHost;
  uint16_t stunPort = 0;
  std::string punchHost;
  uint16_t punchPort = 0;
  std::string tptHost;
  std::string tptBackupHost;
  uint16_t tptPort = 0;  // not passed on: the TPT client has its own
  std::string redirectHost;
  std::string redirectBackupHost;
  uint16_t redirectPort = 0;  // not passed on: the old channel has its own
};

class P2PBaseService : public punchservice::CStunCallback,
                       public punchservice::CPunchCallback,
                       public iTPTRequestListener {
 public:
  // Where the STUN test keeps its last result.
  static std::string StunCacheFile;  // "/sdcard/stun.ini"

  // Bounds of the tables fed from the network. Entries age out after their
  // time-to-live; a full table first drops its expired entries, then the
  // hello table refuses new senders and the punching table its oldest entry.
  static const size_t kMaxHelloPeers = 1024;
  static const int64_t kHelloPeerTtlMs = 600000;
  static const size_t kMaxPunchingPeers = 1024;
  static const int64_t kPunchingTtlMs = 300000;
  static const size_t kMaxWindowsPeers = 1024;
  // A seed query waits this long for its answer.
  static const size_t kMaxSeedQueries = 64;
  static const int64_t kSeedQueryTtlMs = 10000;

  // Shortest datagram routed by its command byte (offsets 6 to 8) and
  // shortest seed answer (frame bytes and the 11-byte packet header).
  static const int kRouteHeaderLen = 9;
  static const int kSeedAnswerMinLen = 14;
  // Peers taken from one seed answer.
  static const int kMaxSeedPeers = 100;

  // Counters of the punch side (a snapshot).
  struct PunchStats {
    int relayAckOK = 0, relayAckFailed = 0;
    int punchRequests = 0, sameOuterAddress = 0, noPunchNeeded = 0, punchImpossible = 0;
    int punchesStarted = 0, punchesFailed = 0, punchSuccess = 0;
    int punchLoginFailures = 0;
    bool punchLoginOK = false;
    int punchLoginResult = 0;
  };

  // The instance, created on first use; null when it cannot be allocated.
  static P2PBaseService* GetInstance();

  P2PBaseService();
  virtual ~P2PBaseService();

  // Stores the adapter and the STUN and punch addresses, installs the
  // dispatcher on the adapter and the TPT requester, creates the TPT client
  // and the old service. 0.
  int InitP2PBaseService(NetLayerAdapter* adapter, P2PBaseService_ServerParams& params);
  int InitTPTService(P2PBaseService_ServerParams& params);
  int InitPSService(P2PBaseService_ServerParams& params);
  // STUN test, TPT client, peer-server client. 0.
  int StartP2PBaseService();
  // TPT client, peer-server client, punch client, and the STUN thread
  // (which does not start again in this process). 0.
  int StopP2PBaseService();
  int StartStunService();
  int StartPunchService();
  int StopPunchService();
  // The peer server granted a uin: the punch client logs in again under it.
  void onPSLoginOK();

  // Queues key at the TPT client: its result, 1 without a client.
  int RequestTPT(std::string key);
  void ResetTPTStat();
  void DoReportTPT();

  // The datagram dispatcher (UDP service thread). Always 1.
  int UDP_RecvDataResult(const char* ip, unsigned short port, const char* data, int len);
  static int DispatchDatagram(const char* ip, unsigned short port, const char* data, int len);

  // A seed query with serial went to the old peer server at ip:port
  // (host-order port): its answer is accepted once within kSeedQueryTtlMs.
  void ExpectSeedAnswer(unsigned short serial, const std::string& ip, unsigned short port);

  // One seed answer (the old packet after the frame bytes): decodes the
  // peers and punches towards each. 1.
  int QuerySeedRsp(unsigned short serial, const char* ip, unsigned short port, const char* packet,
                   int len, bool desktop);
  // The peers of a decoded seed answer: false when the count (key 32) is
  // missing or outside 1..99. Short records read as far as they go.
  static bool DecodeSeedPeers(const CP2PProtocol::Bag& bag, std::vector<STCPeerInfo>& peers);
  bool StartPunchSinglePeer(const STCPeerInfo& peer, unsigned short serial, bool desktop);
  bool IsNeedPunch(const STCPeerInfo& peer);
  bool IsLocalPeer(const STCPeerInfo& peer);

  bool hasSuchPeerInPunchingPoll(int uin);
  void delPeerInPunchingPoll(int uin);
  bool isWindowPS(std::string ip);
  int addWindowsPS(std::string ip);
  bool isWindowsPeer(std::string ipPort);
  int addWindowsPeer(std::string ipPort);
  // Zeroes the punch counters and empties the hello, punching and desktop
  // peer tables.
  void ResetPunchStat();

  // Hellos received from ipPort ("ip:port"): -1 when it has no entry.
  int HelloCount(const std::string& ipPort);
  PunchStats GetPunchStats();
  uint8_t GetNatType() const { return m_natType.load(); }
  std::string GetPunchServerText();
  PSService* GetPSService() const { return m_psService; }
  TPTService* GetTPTService() const { return m_tptService; }

  // Monotonic milliseconds for the rate limit and the table ages (a seam for
  // tests; the daemon keeps the up-time clock). Call before the services run.
  typedef uint64_t (*Clock)();
  void SetClock(Clock clock) { m_clock = clock; }

  // CStunCallback (STUN thread).
  void OnStunComplete(const int& result, const punchservice::stStunTestResult& info) override;
  // iTPTRequestListener (TCP layer thread): stores the blob as the key's TPT
  // record and on the key's virtual file; the latter's result (1 when no
  // file holds the key).
  int TPTRequestCallback(std::string key, const unsigned char* data, unsigned short len) override;
  // CPunchCallback (punch receive thread).
  void OnLoginRsp(punchservice::TInitResult result, const punchservice::stPeerInfo& self, int,
                  int) override;
  void OnLoginRspEx(punchservice::TInitResult, const punchservice::stPeerInfo&, int,
                    bool) override {}
  int OnReceiveMsg(int cmd, void* payload, uint32_t serial) override;

  // The old service's session state (never started in the daemon): false,
  // "" and 0 without one.
  bool IsPSLoginOK();
  std::string getLoginPSIP();
  int getPSRelatedInfo(std::string& out);

  int InitUptestService() { return 0; }
  int StopStunService() { return 0; }
  int DoReportPunch() { return 0; }

 private:
  struct HelloEntry {
    int count = 0;
    uint64_t touchedMs = 0;
  };
  struct SeedQuery {
    unsigned short serial = 0;
    std::string ip;
    unsigned short port = 0;
    uint64_t sentMs = 0;
  };

  uint64_t NowMs() const { return m_clock(); }
  void OnHello(const char* ip, unsigned short port) REQUIRES(m_mutex);
  bool TakeSeedQuery(unsigned short serial, const char* ip, unsigned short port) REQUIRES(m_mutex);
  // Drops the hello and punching entries past their time-to-live.
  void ExpireTables(uint64_t now) REQUIRES(m_mutex);
  void ExpireSeedQueries(uint64_t now) REQUIRES(m_mutex);
  void AddPunching(int uin, uint64_t now) REQUIRES(m_mutex);
  // This router's public address and port (network order): the peer-server
  // login's UdpRealIP/UdpRealPort, else the old channel's record.
  void OurPublicAddress(uint32_t& ip, uint16_t& port);
  // Answers a relayed punch request with the rate limit (punch thread).
  bool AdmitRelayedPunch();

  NetLayerAdapter* m_adapter = nullptr;
  TPTService* m_tptService = nullptr;
  PSService* m_psService = nullptr;
  std::string m_punchHost;
  uint16_t m_punchPort = 0;
  std::string m_stunHost;
  uint16_t m_stunPort = 0;
  std::atomic<uint64_t> m_stunStartMs{0};
  std::atomic<uint8_t> m_natType{punchservice::TNAT_UNKNOWN};
  std::atomic<uint64_t> m_punchStartMs{0};
  std::atomic<int> m_punchLoginResult{0};
  std::atomic<int> m_relayAckOK{0};
  std::atomic<int> m_relayAckFailed{0};
  std::atomic<int> m_punchLoginFailures{0};
  std::atomic<bool> m_punchLoginOK{false};

  publiclib::Mutex m_textLock;
  std::string m_punchServerText GUARDED_BY(m_textLock);

  // Rate limit of relayed punch requests (punch receive thread only).
  uint64_t m_relayWindowStartMs = 0;
  bool m_relayWindowStarted = false;
  int m_relayWindowCount = 0;

  publiclib::Mutex m_mutex;
  int m_punchRequests GUARDED_BY(m_mutex) = 0;
  int m_sameOuterAddress GUARDED_BY(m_mutex) = 0;
  int m_noPunchNeeded GUARDED_BY(m_mutex) = 0;
  int m_punchImpossible GUARDED_BY(m_mutex) = 0;
  int m_punchesStarted GUARDED_BY(m_mutex) = 0;
  int m_punchesFailed GUARDED_BY(m_mutex) = 0;
  int m_punchSuccessCount GUARDED_BY(m_mutex) = 0;
  std::set<std::string> m_windowsPSSet GUARDED_BY(m_mutex);
  std::set<std::string> m_windowsPeerSet GUARDED_BY(m_mutex);
  std::map<int, uint64_t> m_punchingPoll GUARDED_BY(m_mutex);  // uin -> start (ms)
  std::map<std::string, HelloEntry> m_helloPeers GUARDED_BY(m_mutex);
  uint64_t m_lastPurgeMs GUARDED_BY(m_mutex) = 0;
  std::list<SeedQuery> m_seedQueries GUARDED_BY(m_mutex);
  CP2PProtocol m_codec GUARDED_BY(m_mutex);
  CP2PProtocol::Bag m_bag GUARDED_BY(m_mutex);

  Clock m_clock;
};
