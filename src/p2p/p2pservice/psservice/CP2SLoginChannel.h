// Client side of the session with the old peer server: this router's address
// record (filled by the STUN result), the user number, the initial key that
// also decrypts seed answers, the punch-server copy and the hello punch; and
// the session: redirect list from the main then the backup host, three
// requests per redirect server, three login requests per peer server,
// heartbeats with the nine-miss timeout, relogin, logout, the report
// information, the file-id report and the seed query with its fan-out.
//
// Threads: the timer thread (PSService's checks and heartbeats), the UDP
// receive thread (answers, TestPunch), the STUN thread (onStunComplete), the
// punch receive thread (TestPunch) and the callers of the reports. m_lock
// guards every field; datagrams are built under it and sent after it is
// released, and host lookups and the seed-query observer run without it.
// Answers are taken only from the server they answer: redirect answers from
// a listed redirect server at RedirectPort, the others from the current
// server. No operation throws; failures are logged.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "p2p/p2pservice/psservice/CP2PProtocol.h"
#include "p2p/p2pservice/psservice/PSRecords.h"
#include "p2p/p2pservice/punchservice/PunchDefs.h"
#include "publiclib/Mutex.h"

class NetLayerAdapter;

class CP2SLoginChannel {
 public:
  static constexpr uint32_t kChannelId = 0x3039;
  static constexpr int kKeyLen = 16;
  static constexpr int kHelloRepeat = 5;
  // The frame holds at most this many packet bytes.
  static constexpr int kMaxFramedPacket = 1021;
  static constexpr uint32_t kRequestsPerServer = 3;
  static constexpr uint32_t kHeartbeatMissLimit = 9;
  // Current and removed ids of one file-id report (one-byte counts).
  static constexpr size_t kMaxReportedIds = 255;
  static constexpr size_t kIdentityLen = 36;
  static constexpr int kLookupTimeoutMs = 5000;
  // Port of every redirect server.
  static unsigned short RedirectPort;  // 8000

  // Sends one framed datagram to ip:port (host order); the test seam behind
  // the adapter.
  typedef std::function<void(const std::string& ip, unsigned short port, const char* frame,
                             int len)>
      Sender;
  // Told of every seed query before it is sent (dotted address, host-order
  // port), so that its answer is expected. Runs without the channel lock.
  typedef std::function<void(unsigned short serial, const std::string& ip, unsigned short port)>
      SeedQueryObserver;
  // Seconds of the heartbeat times and the file-id report's stamp.
  typedef uint32_t (*Clock)();

  CP2SLoginChannel();

  void Init(NetLayerAdapter* adapter, const std::string& mainHost, const std::string& backupHost);
  void SetSender(Sender sender);
  void SetSeedQueryObserver(SeedQueryObserver observer);
  void SetClock(Clock clock);
  void SetP2PNetSPInfo(const STCClientNetInfo& info);
  STCClientNetInfo GetP2PNetSPInfo();
  int getPSRelatedInfo(std::string&) { return 0; }

  // The STUN result: NAT type into the flags, the LAN address of "br-lan"
  // and the shared socket's port into the record (network order); then the
  // report information when a session key exists.
  void onStunComplete(const punchservice::stStunTestResult& result);

  // Five hello packets (command 12, the session uin, serial, no body) to
  // address:port, both network order. 1.
  int TestPunch(uint32_t address, uint16_t port, uint16_t serial);

  // Frames packet (0xFE, little-endian length) and sends it to the dotted
  // address text and host-order port; a packet over 1021 bytes is refused
  // with a log line. 1.
  int SendData(const char* ip, unsigned short port, const char* packet, int len);
  // The same to a network-order address. 1.
  int SendOut(const char* packet, int len, uint32_t address, unsigned short port);

  // Session steps (the timer thread). DoRequestRedirect: 0 when no redirect
  // server is known (after a lookup), else 1. DoLogin: false when not
  // redirected or when the login servers are used up (then a redirect
  // request goes out). DoLogout: false when timed out, without a session
  // key or when the packet cannot be built.
  void RedirectDomainResolve();
  int DoRequestRedirect();
  bool DoLogin();
  int DoHeartBeat(const uint32_t counters[8], bool uploadLimited);
  int DoReLogin();
  bool DoLogout();
  void ResetLoginStatus();
  // True (and timed out set) once nine or more heartbeats went unanswered.
  bool CheckHeartBeatTimeout();

  // Answers, without their frame bytes (the UDP receive thread). OnRedirect
  // and OnLoginRsp: false for an answer from another sender, one that does
  // not decode, a login error (then the session starts over) or a session
  // key that is not 16 bytes. interval gets the heartbeat interval (kept
  // unless the answer carries one).
  bool OnRedirect(const char* ip, unsigned short port, const char* packet, int len);
  bool OnLoginRsp(const char* ip, unsigned short port, const char* packet, int len, int& interval);
  int OnHeartBeatRsp(const char* ip, unsigned short port, const char* packet, int len);
  int OnReportCommonInfoRsp(const char*, unsigned short, const char*, int) { return 1; }
  int OnReportFileIDResp() { return 1; }
  int ParseMOXProtocol(const char*, int) { return 0; }

  // Reports and the seed query (their callers' threads).
  void DoReportCommonInfo();
  void DoReportFileID(const std::vector<unsigned int>& ids);
  // False unless logged in and STUN done.
  bool DoQrySeed(unsigned short serial, unsigned int fileId, bool allServers);

  uint32_t GetID() const { return kChannelId; }
  // The initial key (16 bytes, lives as long as the channel).
  const unsigned char* GetPublicKey() const { return m_initialKey; }
  // A copy of the session key; empty before the first request.
  std::vector<unsigned char> GetKey();
  STCPeerInfo GetLocalNetInfo();
  uint32_t GetUin();
  uint32_t GetLocalOutIP();
  int GetNat();
  bool IsLoginOK();
  bool IsRedirected();
  bool IsStunDone();
  uint16_t RandomTag() const { return m_randomTag; }
  std::string getLoginPSIP();
  std::vector<std::string> GetRedirectServers();
  uint32_t HeartbeatTimeoutCounter();

 private:
  struct Server {
    uint32_t ip = 0;  // network order
    uint16_t port = 0;
  };
  struct Datagram {
    std::string ip;
    unsigned short port;
    std::string frame;
    bool seedQuery;
    unsigned short serial;
  };
  // What one locked step leaves to do after the lock is released.
  struct Outbox {
    std::vector<Datagram> out;
    bool redirect = false;  // a redirect request needs a host lookup first
  };

  static std::vector<std::string> ResolveHosts(const std::string& mainHost,
                                               const std::string& backupHost);
  void Flush(Outbox& ob) EXCLUDES(m_lock);
  // Frames a packet for the outbox; false when it does not fit the frame.
  bool Queue(Outbox& ob, const std::string& ip, unsigned short port, const char* packet, int len,
             bool seedQuery = false, unsigned short serial = 0);
  bool QueueOut(Outbox& ob, const Server& to, const CStreamPack& packet, bool seedQuery = false,
                unsigned short serial = 0) REQUIRES(m_lock);
  uint32_t Now() const REQUIRES(m_lock);
  void SetAddressKeys(CP2PProtocol::Bag& bag) const REQUIRES(m_lock);
  bool BuildLoginRequest(CStreamPack& packet) REQUIRES(m_lock);
  bool FromCurrentServer(const char* ip, unsigned short port) const REQUIRES(m_lock);

  int RequestRedirectLocked(Outbox& ob) REQUIRES(m_lock);
  bool LoginLocked(Outbox& ob) REQUIRES(m_lock);
  int HeartBeatLocked(Outbox& ob, const uint32_t counters[8], bool uploadLimited) REQUIRES(m_lock);
  int ReLoginLocked(Outbox& ob) REQUIRES(m_lock);
  void ResetLocked() REQUIRES(m_lock);
  void ReportCommonInfoLocked(Outbox& ob) REQUIRES(m_lock);
  void SeedFanOut(Outbox& ob, const std::vector<Server>& list, uint32_t& cursor, bool compare,
                  const CStreamPack& packet, unsigned short serial) REQUIRES(m_lock);

  NetLayerAdapter* m_adapter = nullptr;
  unsigned char m_initialKey[kKeyLen];
  const uint16_t m_randomTag;

  publiclib::Mutex m_lock;
  Sender m_sender GUARDED_BY(m_lock);
  SeedQueryObserver m_seedObserver GUARDED_BY(m_lock);
  Clock m_clock GUARDED_BY(m_lock) = nullptr;
  std::string m_mainHost GUARDED_BY(m_lock);
  std::string m_backupHost GUARDED_BY(m_lock);
  CP2PProtocol m_codec GUARDED_BY(m_lock);
  CP2PProtocol::Bag m_bag GUARDED_BY(m_lock);

  STCPeerInfo m_local GUARDED_BY(m_lock);  // the address record
  STCClientNetInfo m_punchServer GUARDED_BY(m_lock);
  std::vector<std::string> m_redirectServers GUARDED_BY(m_lock);
  std::vector<Server> m_loginServers GUARDED_BY(m_lock);
  std::vector<Server> m_seedServersA GUARDED_BY(m_lock);
  std::vector<Server> m_seedServersB GUARDED_BY(m_lock);
  uint32_t m_loginCursor GUARDED_BY(m_lock) = 0;
  uint32_t m_cursorA GUARDED_BY(m_lock) = 0;
  uint32_t m_cursorB GUARDED_BY(m_lock) = 0;
  bool m_stunDone GUARDED_BY(m_lock) = false;
  bool m_infoReported GUARDED_BY(m_lock) = false;
  bool m_loggedIn GUARDED_BY(m_lock) = false;
  bool m_redirected GUARDED_BY(m_lock) = false;
  bool m_timedOut GUARDED_BY(m_lock) = false;
  uint32_t m_headerUin GUARDED_BY(m_lock) = 0;
  uint32_t m_sessionUin GUARDED_BY(m_lock) = 0;
  std::vector<unsigned char> m_sessionKey GUARDED_BY(m_lock);
  Server m_current GUARDED_BY(m_lock);
  uint8_t m_heartbeatInterval GUARDED_BY(m_lock) = 0;
  uint32_t m_publicIP GUARDED_BY(m_lock) = 0;  // from the login answer, as decoded
  uint16_t m_publicPort GUARDED_BY(m_lock) = 0;
  uint32_t m_redirectIndex GUARDED_BY(m_lock) = 0;
  uint32_t m_redirectCount GUARDED_BY(m_lock) = 0;
  uint32_t m_loginIndex GUARDED_BY(m_lock) = 0;
  uint32_t m_loginCount GUARDED_BY(m_lock) = 0;
  std::string m_loginServerText GUARDED_BY(m_lock);
  uint32_t m_heartbeatSendTime GUARDED_BY(m_lock) = 0;
  uint32_t m_heartbeatAnswerTime GUARDED_BY(m_lock) = 0;
  uint32_t mHeartBeatTimeoutCounter GUARDED_BY(m_lock) = 0;
  std::vector<uint32_t> m_reportedIds GUARDED_BY(m_lock);  // byte-reversed, ascending
};
