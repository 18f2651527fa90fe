// The punch-server client: a singleton with its own UDP socket and receive
// thread. On that thread it logs in (following redirects and walking the
// addresses of the punch host), keeps the login alive with heartbeats,
// resends unacknowledged relay requests and acknowledges the relay requests
// that reach it; every outcome goes to CPunchCallback on that thread.
// Server answers are accepted only from the server being talked to, relay
// requests only from it or an address of the punch host.
// Other threads call InitPunchService / UnInitPunchService (which blocks until
// the receive thread ended, about one select time-out), Punch and
// TestPunchType. m_Mutex guards creation and destruction, m_MutexProtectMap
// the pending relays, m_stateLock the own record; flags and counters are
// atomics. Log lines end with "[stun&punch]".
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "p2p/p2pservice/punchservice/MMutex.h"
#include "p2p/p2pservice/punchservice/PunchDefs.h"
#include "p2p/p2pservice/punchservice/PunchProtocol.h"
#include "p2p/p2pservice/punchservice/Thread.h"

namespace punchservice {

struct stPunchPara {
  int32_t iSelectTimeout = 100;         // ms per select of the receive loop
  int32_t iLoginRetryTime = 3000;       // ms between login attempts
  int32_t iMaxLoginTimes = 1000000000;  // failures after which automatic login gives up
  int32_t iRelayRetryTime = 3000;       // ms before an unacknowledged relay is resent
  int32_t iMaxRelayTimes = 2;           // resends of one relay request
  int32_t iHeartbeatInterval = 25000;   // ms between heartbeats
  int32_t iMaxHeartFailTimes = 10;      // unanswered heartbeats that end the login
};

struct stSendDataAndTime {
  PunchProtocol::RelayDataReq request;
  uint64_t sendTimeMs = 0;
  int resends = 0;
};

struct stPunchserverIP {
  std::string strIP;  // dotted IPv4
  int iError = 0;     // 0 usable; else why it was last given up (server code, 4, 5)
};

class CPunchService final : public Runnable {
 public:
  enum {
    PUNCH_OK = 0,
    PUNCH_ERR_THREAD = 1,    // the receive thread could not be created or started
    PUNCH_ERR_RUNNING = 2,   // already running
    PUNCH_ERR_DATAGRAM = 3,  // OnReceive could not use the datagram
    PUNCH_ERR_PARAM = 8,     // bad argument or no usable destination
    PUNCH_ERR_NOT_RUNNING = 10,
    PUNCH_ERR_SEND = 11,  // the datagram could not be sent
  };

  // The instance, created on first use; null when it cannot be allocated.
  static CPunchService* GetInstance();
  static void Destroy();

  int InitPunchService(const uint32_t& uin, const stNetAddrInfo& punchServer,
                       const stNetAddrInfo& stunServer, CPunchCallback* callback, stPunchPara* para,
                       bool autoLogin);
  // Logs out (with auto login), stops and joins the receive thread. 0.
  int UnInitPunchService();
  void Stop();
  void Wait(unsigned ms);
  void getStatics(int& relaysSent, int& relaysReceived) const;
  // PUNCH_DIRECT / NEEDED / IMPOSSIBLE from the table; PUNCH_UNKNOWN_NAT for
  // a type outside 0..5.
  int TestPunchType(TNAT_TYPE ours, TNAT_TYPE peer);
  // Sends a relay request for peer to the peer's punch server. 0 sent, 8 no
  // usable destination, 10 not running, 11 the send failed.
  int Punch(stInerOuterNetAddrInfo& mine, const stPeerInfo& peer, uint32_t serial, bool direct);
  int SendRelayData(PunchProtocol::RelayDataReq request, bool direct);
  int SendLoginMsg();
  int SendLogoutMsg();
  int SendHeartbeatMsg();
  // One received datagram (receive thread). 0, or 3 when it could not be used.
  int OnReceive(char* data, uint32_t length, uint32_t fromIP, uint16_t fromPort);
  void run(void* arg) override;

  bool IsRunning() const { return m_running.load(); }
  bool IsLoggedIn() const { return m_loggedIn.load(); }
  // The own record passed to the login callbacks.
  stPeerInfo GetSelfInfo();

 private:
  CPunchService() = default;
  ~CPunchService();

  bool SendTo(const std::vector<uint8_t>& bytes, uint32_t ip, uint16_t port);
  // Login or logout (cmd 0 or 3) with the uin to ip:port.
  int SendUinMsg(int cmd, uint32_t ip, uint16_t port);
  void CurrentServer(uint32_t& ip, uint16_t& port);
  void MarkCurrentServer(int mark, bool firstOnly);
  bool FromCurrentServer(uint32_t ip, uint16_t port);
  bool FromPunchServer(uint32_t ip, uint16_t port);
  void OnServerAnswer(const PunchProtocol::ServerAnswer& answer);
  void OnRelayData(const PunchProtocol::RelayDataReq& req, uint32_t fromIP, uint16_t fromPort);
  void OnRelayAck(const PunchProtocol::RelayAck& ack);
  void ScanPendingRelays(uint64_t now);
  void CheckLogin(uint64_t now);
  void LoginFailed(TInitResult result, int mark, bool firstOnly);
  int LoginRetryInterval();

  static MMutex m_Mutex;
  static CPunchService* m_pInstance GUARDED_BY(m_Mutex);
  static MMutex m_MutexProtectMap;
  static MSemaphore m_StopSemaphore;
  static const int m_sPunchType[6][6];
  static int loginRetryTimeMs;  // 0 until first needed; receive thread only

  uint32_t m_uin = 0;
  std::atomic<int> m_socket{-1};
  uint16_t m_localPort = 0;
  std::string m_punchHost;
  uint16_t m_punchPort = 0;
  std::string m_stunHost;
  uint16_t m_stunPort = 0;
  MMutex m_stateLock;
  stPeerInfo m_self GUARDED_BY(m_stateLock);  // the own record
  CPunchCallback* m_callback = nullptr;
  Thread* m_thread = nullptr;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_stop{false};
  uint64_t m_LastSendHearbeatTime = 0;
  uint64_t m_LastRcvHeartbeatTime = 0;
  int m_iHeartFailTimes = 0;
  uint64_t m_lastLoginTime = 0;
  int m_loginFailures = 0;
  std::atomic<bool> m_loggedIn{false};
  std::map<int32_t, stSendDataAndTime> m_pending GUARDED_BY(m_MutexProtectMap);
  std::vector<stPunchserverIP> m_servers;          // receive thread only
  uint32_t m_redirectIP = 0;
  uint16_t m_redirectPort = 0;
  bool m_redirect = false;
  stPunchPara m_para;
  std::atomic<int> m_relaysSent{0};
  std::atomic<int> m_relaysReceived{0};
  std::atomic<uint32_t> m_punches{0};
  std::atomic<uint32_t> m_goodAcks{0};
  std::atomic<uint32_t> m_serverRelays{0};
  std::atomic<bool> m_autoLogin{true};
};

}  // namespace punchservice
