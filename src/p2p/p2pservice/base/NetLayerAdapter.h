// The P2P side's UDP sender and the catch-all session of the shared UDP
// socket (singleton through publiclib::Singleton<NetLayerAdapter>).
// Construction attaches the session to the UDP service; Init and DeInit run
// on the main thread during start-up and shut-down. Received datagrams
// arrive on the UDP service thread and go to the installed dispatcher (the
// P2P base service installs its own); without one they are counted and
// dropped. UDP_SendtoData may be called from any thread: it takes no lock
// and keeps no state but GlobalInfo::P2PUDPNetErrorCode.
#pragma once

#include <atomic>

#include "publiclib/network/UdpService.h"

class NetLayerAdapter {
 public:
  // Init's answer when the catch-all session cannot be registered.
  static constexpr int kSessionRegisterFailed = 8192;

  // UDP_SendtoData results.
  enum {
    kSendOK = 0,
    kSendFailed = 1,   // the socket refused the datagram or took part of it
    kSendRefused = 2,  // no socket, no data, port 0, or a destination that is
                       // no unicast IPv4 address (unparsable, 0.0.0.0,
                       // 255.255.255.255, multicast): nothing is sent
  };

  // Receives one datagram of the catch-all session: the sender's dotted
  // IPv4 text and port (host order). Runs on the UDP service thread.
  typedef int (*Dispatcher)(const char* ip, unsigned short port, const char* data, int len);

  NetLayerAdapter();

  // Starts the HTTP client's socket layer and registers the catch-all
  // session under (0, 0): 0, or 8192 when the session cannot be registered.
  int Init();
  // Stops the HTTP client's socket layer. 0.
  int DeInit();
  void Reset() {}

  // Sends one datagram to ip:port (dotted IPv4 text, host-order port) with
  // one sendto on the shared socket. The result (byte count, or -1 when
  // nothing was sent) goes to GlobalInfo::P2PUDPNetErrorCode; a failed or
  // short send is logged. Answers one of the results above.
  int UDP_SendtoData(const char* ip, unsigned short port, const char* data, int len);

  // Installs the receiver of every datagram (null: count and drop).
  void SetDispatcher(Dispatcher dispatcher) { m_dispatcher.store(dispatcher); }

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
  std::atomic<Dispatcher> m_dispatcher{nullptr};
};
