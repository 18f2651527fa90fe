// Run-time state of the P2P side, shared by the UDP receive thread, the timer
// thread, the STUN and punch threads and the daemon core (statistics, status
// page). Static members only. Numbers are atomics read and written without a
// lock; the two texts that change while other threads read them are replaced
// and read whole under a small lock of their own.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

#include "publiclib/Mutex.h"

namespace zmp2p {

// The heartbeat counter record: thirteen 32-bit words, sent and zeroed by the
// peer-server heartbeat.
struct PSHeartBeatInfo {
  std::atomic<uint32_t> reserved0{0}, reserved1{0}, reserved2{0}, reserved3{0}, reserved4{0},
      reserved5{0};
  std::atomic<uint32_t> uploadKBSum{0};  // word 6
  std::atomic<uint32_t> reserved7{0};
  std::atomic<uint32_t> recvPunchCounter{0};          // word 8
  std::atomic<uint32_t> uploadSessionCounter{0};      // word 9
  std::atomic<uint32_t> bitmapReqCounter{0};          // word 10
  std::atomic<uint32_t> rejectedBitmapReqCounter{0};  // word 11
  std::atomic<uint32_t> dataReqCounter{0};            // word 12

  // Zeroes every word.
  void Reset();
};

class P2PGlobalInfo {
 public:
  static const char* const P2PVersion;  // "1.0.0.0045"
  static const uint8_t ProtocolVersion = 1;
  static const int P2PVersionNum = 2;

  static std::atomic<uint8_t> NatType;  // 5 (unknown) until the STUN test answers
  static PSHeartBeatInfo PSHBInfo;
  static std::atomic<uint32_t> PunchServerIP;  // host order
  static std::atomic<uint16_t> PunchServerPort;
  static std::atomic<uint32_t> PeerServerIP;  // host order
  static std::atomic<uint16_t> PeerServerPort;
  static std::atomic<int64_t> PeerServerUin;
  static std::atomic<uint32_t> UdpRealIP;
  static std::atomic<uint16_t> UdpRealPort;
  static std::atomic<uint32_t> UdpLocalIP;
  static std::atomic<uint16_t> UdpLocalPort;
  static void* AppCallbackFunc;
  static void* AppCallbackParam;

  // Dotted punch-server address, at most 19 characters (longer text is cut).
  static void SetPunchServerIPStr(const char* text);
  static std::string GetPunchServerIPStr();
  // Login token of the peer server; never logged.
  static void SetPeerServerUserKey(const std::string& key);
  static std::string GetPeerServerUserKey();

  static void SetUserConfig(const char*) {}

 private:
  static publiclib::Mutex& TextLock();
  static std::string s_punchServerIPStr GUARDED_BY(TextLock());
  static std::string s_peerServerUserKey GUARDED_BY(TextLock());
};

}  // namespace zmp2p
