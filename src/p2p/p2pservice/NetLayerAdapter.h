// The P2P side's UDP sender and the catch-all session of the shared UDP
// socket (singleton through publiclib::Singleton<NetLayerAdapter>).
// Construction attaches the session to the UDP service; Init and DeInit run
// on the main thread during start-up and shut-down. Received datagrams
// arrive on the UDP service thread.
#pragma once

#include <atomic>

#include "publiclib/network/UdpService.h"

class NetLayerAdapter {
 public:
  // Init's answer when the catch-all session cannot be registered.
  static constexpr int kSessionRegisterFailed = 8192;

  NetLayerAdapter();

  // Starts the HTTP client's socket layer and registers the catch-all
  // session under (0, 0): 0, or 8192 when the session cannot be registered.
  int Init();
  // Stops the HTTP client's socket layer. 0.
  int DeInit();

  // Local port of the shared UDP socket, copied at Init.
  unsigned short GetLocalPort() const { return m_localPort.load(); }
  // Datagrams received by the catch-all session so far.
  unsigned long ReceivedCount() const { return m_received.load(); }

  void OnUDPRecvData(int err, const char* data, int len, unsigned ip, unsigned short port);
  void OnUDPError(int err);

 private:
  publiclib::UdpSession<NetLayerAdapter> m_session;
  std::atomic<unsigned short> m_localPort{0};
  std::atomic<unsigned long> m_received{0};
};
