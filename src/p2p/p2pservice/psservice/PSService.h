// The old peer-server service: owner of the login channel, its 1 s timer
// (session check every third tick with the redirect back-off, heartbeat
// every interval) and the dispatch of the old peer server's answers by the
// command byte; and the face through which the P2P base service reaches the
// channel's address record, NAT type, public address, initial key and hello
// punch. In the daemon nothing starts the timer or passes datagrams here.
//
// Init runs once (main thread) before any other call. OnTimer, CheckPSDelay
// and DoPSHeartBeat run on the timer thread; UDP_RecvDataResult on its
// caller's (the UDP receive thread); the rest on the STUN, punch and UDP
// service threads. The service takes no lock of its own: the channel locks
// inside, and the heartbeat interval the dispatch may change is atomic.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "p2p/p2pservice/psservice/CP2SLoginChannel.h"
#include "publiclib/TimerThread.h"

class NetLayerAdapter;

class PSService {
 public:
  static constexpr int kTimerPeriodMs = 1000;
  static constexpr int kCheckEveryTicks = 3;
  static constexpr int kFreeRedirectChecks = 6;
  static constexpr int kMaxBackoff = 10;

  PSService();
  ~PSService();
  PSService(const PSService&) = delete;
  PSService& operator=(const PSService&) = delete;

  // Heartbeat interval (ticks) and the channel with its hosts. 0; 3 when the
  // channel cannot be allocated.
  int Init(NetLayerAdapter* adapter, const std::string& mainHost, const std::string& backupHost,
           int interval);
  // Arms the 1000 ms timer / disarms it and logs out. 0.
  int StartService();
  int StopService();

  // One tick, one session check, one heartbeat with zero counters.
  void OnTimer(int id, int count);
  int CheckPSDelay();
  int DoPSHeartBeat();

  // A whole datagram (frame bytes included): true when its command byte is
  // one of the session answers (133, 134, 135, 140, 143); loginOK becomes
  // true for an accepted login answer. A datagram shorter than its frame
  // and command byte, or whose frame length is not its size, is ignored.
  bool UDP_RecvDataResult(const char* ip, unsigned short port, const char* data, int len,
                          bool& loginOK);

  int ReportFileID(std::vector<unsigned int>& ids);
  int QuerySeed(unsigned short serial, unsigned int fileId, bool allServers);
  // Called for every seed query before it is sent (see CP2SLoginChannel).
  void SetSeedQueryObserver(CP2SLoginChannel::SeedQueryObserver observer);

  void onStunComplete(const punchservice::stStunTestResult& result);
  void SetP2PNetSPInfo(const STCClientNetInfo& info);
  // The channel's hello punch (address and port network order); the serial
  // is cut to 16 bits. 1.
  int TestPunch(uint32_t address, uint16_t port, uint32_t serial);
  // The channel's logout; false without a channel.
  bool DoLogout();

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
  int HeartbeatInterval() const { return m_heartbeatInterval.load(); }
  // The channel (null before Init), for the owner's and tests' direct use.
  CP2SLoginChannel* GetChannel() const { return m_channel.get(); }

 private:
  // Declared before the timer, so that the timer leaves the timer thread
  // before the channel it drives is freed.
  std::unique_ptr<CP2SLoginChannel> m_channel;
  int m_ticks = 0;
  int m_heartbeatTicks = 0;
  std::atomic<int> m_heartbeatInterval{20};
  int m_redirectAttempts = 0;
  int m_redirectBackoff = 1;
  publiclib::TimerT<PSService> m_timer;
};
