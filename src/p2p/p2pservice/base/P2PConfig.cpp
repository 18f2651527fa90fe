/*
 * Defines the storage and starting values of the P2P settings, plus the one setter that maps a
 * requested number to a seed limit. The texts are built during static initialisation, so a static
 * initialiser in another source file must not read them, as the order between files is not fixed.
 * The atomic numbers are constant-initialised and hold their values before that.
 */
#include "p2p/p2pservice/base/P2PConfig.h"

std::string P2PConfig::Tpt_Sever_Address = "tpt.vidhub.invalid";
std::string P2PConfig::Tpt_Sever_Address_BK = "tpt-bk.vidhub.invalid";
std::string P2PConfig::Redirect_Sever_Address = "redirect.vidhub.invalid";
std::string P2PConfig::Redirect_Sever_Address_BK = "redirect-bk.vidhub.invalid";
std::string P2PConfig::Stun_Sever_Address = "stun.vidhub.invalid";
std::string P2PConfig::Stun_Sever_Address_BK = "stun-bk.vidhub.invalid";
std::string P2PConfig::Punch_Sever_Address = "punch.vidhub.invalid";
std::string P2PConfig::Punch_Sever_Address_BK = "punch-bk.vidhub.invalid";
std::string P2PConfig::Uptest_Sever_Address = "uptest.vidhub.invalid";
std::string P2PConfig::PunchServerHost = "punch.vidhub.invalid";
std::string P2PConfig::StunServerHost = "stun.vidhub.invalid";
std::string P2PConfig::PeerServerLoginHost = "ps-login.vidhub.invalid";
std::string P2PConfig::PeerServerHeartBeatHost = "ps-heartbeat.vidhub.invalid";
std::string P2PConfig::PeerServerReportSourceHost = "ps-report.vidhub.invalid";
std::string P2PConfig::PeerServerQuerySeedHost = "ps-seed.vidhub.invalid";

uint16_t P2PConfig::StunServerPort = 8000;
uint16_t P2PConfig::PunchServerPort = 8000;

uint16_t P2PConfig::PeerServerLoginPort = 55850;
uint16_t P2PConfig::PeerServerHeartBeatPort = 30013;
uint16_t P2PConfig::PeerServerReportSourcePort = 30011;
uint16_t P2PConfig::PeerServerQuerySeedPort = 18888;

std::atomic<int> P2PConfig::PeerServerHeartbeatInterval{25};
std::atomic<int> P2PConfig::PeerServerMaxNotHeartbeatTimes{10};
std::atomic<int> P2PConfig::PeerServerHeartbeatTimeout{3000};
std::atomic<int> P2PConfig::PeerServerLoginInterval{5};
std::atomic<int> P2PConfig::PeerServerMaxLoginInterval{60};

std::atomic<int> P2PConfig::P2PUploadSpeedMinLimit{50};
std::atomic<int> P2PConfig::P2PUploadSpeedNormalLimit{500};
std::atomic<int> P2PConfig::P2PUploadSpeedMaxLimit{1000};
std::atomic<int> P2PConfig::PunchMaxRecvTimesPerSecond{2};
std::atomic<int> P2PConfig::MaxUploadSeedNum{10};

// Exactly 16 characters, so the key needs no zero filling.
std::string P2PConfig::MacEncryptKey = "vH8o9Fd5Jn4Dq8Dc";

std::string P2PConfig::OldPSInitialKey = "Qe4Nw8TaJc2Hp6Ys";

// Picks a step instead of storing n, testing the higher bound first because 150 also exceeds 50:
// 101 gives 20, 100 gives 15. A call with 30 stores nothing, so after a call with 200 the limit
// stays 20 and does not go back to the initial 10.
void P2PConfig::SetMaxUploadSeedNum(int n) {
  if (n > 100)
    MaxUploadSeedNum = 20;
  else if (n > 50)
    MaxUploadSeedNum = 15;
}
