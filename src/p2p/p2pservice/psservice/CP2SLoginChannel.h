// Client side of the session with the old peer server. This form holds the
// part that runs in the daemon: this router's address record (filled by the
// STUN result), the user number, the initial key that also decrypts seed
// answers, the punch-server copy and the hello punch. The session half
// (redirect, login, heartbeats, logout, reports, seed queries) joins it with
// the old session messages.
// Any thread: the STUN thread (onStunComplete), the punch receive thread and
// the UDP service thread (TestPunch, getters). m_lock guards the record, the
// uin and the punch-server copy; it is never held while sending.
#pragma once

#include <stdint.h>

#include <string>

#include "p2p/p2pservice/psservice/PSRecords.h"
#include "p2p/p2pservice/punchservice/PunchDefs.h"
#include "publiclib/Mutex.h"

class NetLayerAdapter;

class CP2SLoginChannel {
 public:
  static const uint32_t kChannelId = 0x3039;
  static const int kKeyLen = 16;
  static const int kHelloRepeat = 5;
  // The frame holds at most this many packet bytes.
  static const int kMaxFramedPacket = 1021;

  CP2SLoginChannel();

  void Init(NetLayerAdapter* adapter, const std::string& mainHost, const std::string& backupHost);
  void SetP2PNetSPInfo(const STCClientNetInfo& info);
  STCClientNetInfo GetP2PNetSPInfo();
  int getPSRelatedInfo(std::string&) { return 0; }

  // The STUN result: NAT type into the flags, the LAN address of "br-lan"
  // and the shared socket's port into the record (network order).
  void onStunComplete(const punchservice::stStunTestResult& result);

  // Five hello packets (command 12, the session uin, serial, no body) to
  // address:port, both network order. 1.
  int TestPunch(uint32_t address, uint16_t port, uint16_t serial);

  // Frames packet (0xFE, little-endian length) and sends it to the dotted
  // address text and host-order port; a packet over 1021 bytes is not sent.
  // 1.
  int SendData(const char* ip, unsigned short port, const char* packet, int len);
  // The same to a network-order address. 1.
  int SendOut(const char* packet, int len, uint32_t address, unsigned short port);

  uint32_t GetID() const { return kChannelId; }
  // The initial key (16 bytes, lives as long as the channel).
  const unsigned char* GetPublicKey() const { return m_initialKey; }
  STCPeerInfo GetLocalNetInfo();
  uint32_t GetUin();
  uint32_t GetLocalOutIP();
  int GetNat();
  bool IsLoginOK() const { return false; }
  bool IsStunDone();
  uint16_t RandomTag() const { return m_randomTag; }
  std::string getLoginPSIP();

 private:
  NetLayerAdapter* m_adapter = nullptr;
  std::string m_mainHost;
  std::string m_backupHost;
  unsigned char m_initialKey[kKeyLen];
  uint16_t m_randomTag;

  publiclib::Mutex m_lock;
  STCPeerInfo m_local;        // the address record
  uint32_t m_sessionUin = 0;  // set on login
  uint32_t m_publicIP = 0;    // from the login answer, as decoded
  STCClientNetInfo m_punchServer;
  std::string m_loginServerText;
  bool m_stunDone = false;
};
