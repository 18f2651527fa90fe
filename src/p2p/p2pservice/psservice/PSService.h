// The old peer-server service: owner of the login channel and the face
// through which the P2P base service reaches the channel's address record,
// NAT type, public address, initial key and hello punch. The timer-driven
// session and the answer dispatch join it with the old session messages;
// in the daemon the session is never started.
// Init runs once at start-up (main thread) before any other call; the other
// operations run on the STUN, punch and UDP service threads and lock inside
// the channel.
#pragma once

#include <stdint.h>

#include <string>

#include "p2p/p2pservice/psservice/CP2SLoginChannel.h"

class NetLayerAdapter;

class PSService {
 public:
  PSService();
  ~PSService();
  PSService(const PSService&) = delete;
  PSService& operator=(const PSService&) = delete;

  // Heartbeat interval (ticks) and the channel with its hosts. 0; 3 when the
  // channel cannot be allocated.
  int Init(NetLayerAdapter* adapter, const std::string& mainHost, const std::string& backupHost,
           int interval);

  void onStunComplete(const punchservice::stStunTestResult& result);
  void SetP2PNetSPInfo(const STCClientNetInfo& info);
  // The channel's hello punch (address and port network order); the serial
  // is cut to 16 bits. 1.
  int TestPunch(uint32_t address, uint16_t port, uint32_t serial);

  uint32_t GetUin();
  bool IsLoginOK();
  // Public address of the login answer as decoded; 0 before a login.
  uint32_t GetLocalOutIP();
  // NAT type 0..7 of the address record.
  int GetNat();
  // A copy of the address record (zeros without a channel).
  STCPeerInfo getLocalNetInfo();
  // The initial key (16 bytes), or null without a channel.
  const unsigned char* GetPublicKey();
  std::string getLoginPSIP();
  int getPSRelatedInfo(std::string& out);
  int HeartbeatInterval() const { return m_heartbeatInterval; }

 private:
  CP2SLoginChannel* m_channel = nullptr;
  int m_heartbeatInterval = 20;
};
