/*
 * Holds the shared run-time state of the P2P side and the code that guards its two texts. The
 * numbers are independent atomics, so a reader that loads an address and then its port gets no
 * joint snapshot of the pair. The texts go through setters and getters that share one mutex and
 * hand out copies, never references.
 */
#include "p2p/p2pservice/base/P2PGlobalInfo.h"

namespace zmp2p {

// Each store is atomic but the thirteen together are not, so a concurrent reader can see some
// words zeroed and others not yet. A word added to the record must also be listed here.
void PSHeartBeatInfo::Reset() {
  std::atomic<uint32_t>* words[] = {&reserved0,        &reserved1,
                                    &reserved2,        &reserved3,
                                    &reserved4,        &reserved5,
                                    &uploadKBSum,      &reserved7,
                                    &recvPunchCounter, &uploadSessionCounter,
                                    &bitmapReqCounter, &rejectedBitmapReqCounter,
                                    &dataReqCounter};
  for (std::atomic<uint32_t>* w : words) w->store(0);
}

const char* const P2PGlobalInfo::P2PVersion = "1.0.0.0045";
std::atomic<uint8_t> P2PGlobalInfo::NatType{5};
PSHeartBeatInfo P2PGlobalInfo::PSHBInfo;
std::atomic<uint32_t> P2PGlobalInfo::PunchServerIP{0};
std::atomic<uint16_t> P2PGlobalInfo::PunchServerPort{0};
std::atomic<uint32_t> P2PGlobalInfo::PeerServerIP{0};
std::atomic<uint16_t> P2PGlobalInfo::PeerServerPort{0};
std::atomic<int64_t> P2PGlobalInfo::PeerServerUin{0};
std::atomic<uint32_t> P2PGlobalInfo::UdpRealIP{0};
std::atomic<uint16_t> P2PGlobalInfo::UdpRealPort{0};
std::atomic<uint32_t> P2PGlobalInfo::UdpLocalIP{0};
std::atomic<uint16_t> P2PGlobalInfo::UdpLocalPort{0};
void* P2PGlobalInfo::AppCallbackFunc = nullptr;
void* P2PGlobalInfo::AppCallbackParam = nullptr;
std::string P2PGlobalInfo::s_punchServerIPStr;
std::string P2PGlobalInfo::s_peerServerUserKey;

// A function-local static is built on first use, so the lock exists even when a static initialiser
// calls a setter.
publiclib::Mutex& P2PGlobalInfo::TextLock() {
  static publiclib::Mutex lock;
  return lock;
}

void P2PGlobalInfo::SetPunchServerIPStr(const char* text) {
  // The copy is made before the lock is taken, which keeps allocation out of the locked part. A
  // null text stores an empty one.
  std::string value = text != nullptr ? std::string(text).substr(0, 19) : std::string();
  publiclib::AutoLock lock(TextLock());
  // The swap leaves the old text in value, which was declared before lock and is therefore freed
  // after the unlock.
  s_punchServerIPStr.swap(value);
}

std::string P2PGlobalInfo::GetPunchServerIPStr() {
  publiclib::AutoLock lock(TextLock());
  return s_punchServerIPStr;
}

void P2PGlobalInfo::SetPeerServerUserKey(const std::string& key) {
  std::string value = key;
  publiclib::AutoLock lock(TextLock());
  s_peerServerUserKey.swap(value);
}

std::string P2PGlobalInfo::GetPeerServerUserKey() {
  publiclib::AutoLock lock(TextLock());
  return s_peerServerUserKey;
}

}  // namespace zmp2p
