// P2P settings with their compiled-in defaults: server hosts and ports, the
// upload limits and the punch rate. Static members only; nothing creates an
// instance. The numeric settings that change at run time (configuration
// answer on the TCP layer thread, upload-mode rule on any thread) are atomics
// that any thread reads without a lock. The host texts are set before main
// and only replaced before the P2P side starts (tests point them at loopback).
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

class P2PConfig {
 public:
  // Server hosts (names under vidhub.invalid until an operator sets them).
  static std::string Tpt_Sever_Address;
  static std::string Tpt_Sever_Address_BK;
  static std::string Redirect_Sever_Address;
  static std::string Redirect_Sever_Address_BK;
  static std::string Stun_Sever_Address;
  static std::string Stun_Sever_Address_BK;
  static std::string Punch_Sever_Address;
  static std::string Punch_Sever_Address_BK;
  static std::string Uptest_Sever_Address;
  static std::string PunchServerHost;
  static std::string StunServerHost;
  static std::string PeerServerLoginHost;
  static std::string PeerServerHeartBeatHost;
  static std::string PeerServerReportSourceHost;
  static std::string PeerServerQuerySeedHost;

  // NAT traversal: UDP ports of the STUN server (StunServerHost) and of the
  // punch server (PunchServerHost).
  static uint16_t StunServerPort;   // 8000
  static uint16_t PunchServerPort;  // 8000

  // UDP ports of the peer-server services.
  static uint16_t PeerServerLoginPort;
  static uint16_t PeerServerHeartBeatPort;
  static uint16_t PeerServerReportSourcePort;
  static uint16_t PeerServerQuerySeedPort;

  static std::atomic<int> PeerServerHeartbeatInterval;     // s
  static std::atomic<int> PeerServerMaxNotHeartbeatTimes;  // count
  static std::atomic<int> PeerServerHeartbeatTimeout;      // ms
  static std::atomic<int> PeerServerLoginInterval;         // s, times the attempts
  static std::atomic<int> PeerServerMaxLoginInterval;      // s

  static std::atomic<int> P2PUploadSpeedMinLimit;     // KB/s
  static std::atomic<int> P2PUploadSpeedNormalLimit;  // KB/s
  static std::atomic<int> P2PUploadSpeedMaxLimit;     // KB/s
  static std::atomic<int> PunchMaxRecvTimesPerSecond;
  static std::atomic<int> MaxUploadSeedNum;

  // Key of the device-id encoding (16 bytes are used; a shorter text is
  // filled with zero bytes). Whoever checks the device id holds the same
  // value. Never logged.
  static std::string MacEncryptKey;

  // Old peer-server protocol: the initial key (16 printable characters) of
  // the login channel, which also decrypts the seed answers. Whoever runs
  // that server holds the same value. Never logged.
  static std::string OldPSInitialKey;

  static int LoadP2PConfig() { return 0; }
  static void TryExtendP2PMaxCacheSize() {}
  static void ResetP2PMaxCacheSize() {}
  // Above 100 gives 20, 51..100 gives 15, anything else leaves the value.
  static void SetMaxUploadSeedNum(int n);
};
