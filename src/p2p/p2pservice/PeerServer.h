// The peer-server client (process-wide singleton). This form holds what the
// P2P base service reaches: start and stop, the datagram offer of the
// dispatcher, the STUN and punch-login notices, and the login hook through
// which a granted uin restarts the punch client. The session itself (login,
// redirects, heartbeats, resource reports, seed queries) joins it with the
// peer-server protocol.
// OfferDatagram runs on the UDP service thread under the base service's
// mutex; OnStunOK on the STUN thread; OnPunchLoginOK on the punch receive
// thread; Start and Stop on the main thread. The hook is an atomic.
#pragma once

#include <atomic>

namespace zmp2p {

class PeerServer {
 public:
  // Called after a login was accepted, without any lock of the client held
  // (the base service's hook restarts the punch client and joins its thread).
  typedef void (*LoginOkHook)();

  // The instance, created on first use; null when it cannot be allocated.
  static PeerServer* GetInstance();

  // Logs in and starts the 1000 ms timer. 1.
  int Start();
  // Logs out when logged in and stops the timer.
  void Stop();

  // Offers a datagram of the catch-all session before it is routed as a
  // peer packet: true when it is a peer-server frame (start mark 0x26),
  // which is then consumed whatever its result code or whether it decodes
  // at all; false for anything else (the datagram is routed on).
  bool OfferDatagram(const char* data, int len);
  // Decodes a reply and hands it to its handler: 0 consumed, 1 not.
  int ParseProtocol(const char* data, int len);

  // A heartbeat at once when logged in (the NAT type is known).
  void OnStunOK();
  // A heartbeat at once (the punch server accepted the login). 0.
  int OnPunchLoginOK();

  void SetLoginOkHook(LoginOkHook hook) { m_loginOkHook.store(hook); }

 private:
  std::atomic<LoginOkHook> m_loginOkHook{nullptr};
};

}  // namespace zmp2p
