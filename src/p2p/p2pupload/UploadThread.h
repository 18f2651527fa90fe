// The UDP upload test: log in to the upload-test server over the shared UDP
// socket, push 1 KB filler datagrams for as long and as many as the server
// allows, and hand the speed the server reports to the completion callback.
//
// Threads: the test thread resolves the server, registers the UDP session
// for its address and sends the login (up to three tries); it then ends.
// The answers arrive on the UDP service thread, which also runs the whole
// data loop inside the login answer's event (up to 10 s, during which no
// other datagram of the daemon is received) and delivers the result. The
// fields shared by the two threads are atomics; no lock of its own. A host
// that does not resolve sends nothing and registers no session.
#pragma once

#include <stdint.h>

#include <atomic>

#include "publiclib/Thread.h"
#include "publiclib/network/UdpService.h"

class CVideoPacket;

class UploadThread : public publiclib::Thread {
 public:
  // Completion callback: (user, result as UploadTestResult, speed in KB/s).
  typedef int (*CompleteFn)(void* user, int result, unsigned int speedKBps);

  // UDP port of the upload-test server (1863).
  static std::atomic<unsigned short> ServerPort;
  static constexpr int kLoginTries = 3;
  static constexpr unsigned kMaxDurationMs = 10000;
  static constexpr unsigned kMaxPackets = 100000;
  static constexpr int kFillerKB = 1;
  static constexpr int kLookupTimeoutMs = 3000;

  UploadThread();
  // Stops and joins the thread, then drops the UDP session.
  ~UploadThread() override;

  void SetCallback(CompleteFn fn, void* user);
  int ThreadProc() override;

  // Sends the login up to three times while it fails. 0.
  int UploadTest();
  // One login datagram (uin = session id): 0 when it went out whole; 2 when
  // it does not encode or the send was short (logged).
  int LoginServer();
  // The data loop (UDP service thread): at most min(packetLimit, 100000)
  // data packets within min(durationMs, 10000) ms, then the final packet
  // when the time ran out first. 0; 2 when a packet does not encode.
  int SendDataToServer(unsigned int durationMs, unsigned int packetLimit);
  // UDP service thread: login answers and the result.
  void OnRecvFrom(int err, const char* data, int len, unsigned int ip, unsigned short port);
  void OnError(int err);
  // One datagram to the server: the bytes sent; -1 without the socket, the
  // server's address or port, or data.
  int sendData(const char* data, int len);

  // Observers (any thread).
  uint32_t ServerIp() const { return m_serverIp.load(); }
  uint32_t SessionId() const { return m_sessionId.load(); }
  int ServerSpeed() const { return m_serverSpeed.load(); }
  unsigned RecvCount() const { return m_recvCount.load(); }
  unsigned DataPacketsSent() const { return m_dataSent.load(); }
  bool FinalPacketSent() const { return m_finalSent.load(); }

 private:
  void OnLoginRsp(const CVideoPacket& packet);
  void OnResultRsp(const CVideoPacket& packet);

  publiclib::UdpSession<UploadThread> m_session;
  std::atomic<CompleteFn> m_callback{nullptr};
  std::atomic<void*> m_user{nullptr};
  std::atomic<unsigned> m_recvCount{0};
  std::atomic<uint32_t> m_serverIp{0};
  std::atomic<unsigned short> m_serverPort{0};
  std::atomic<uint32_t> m_sessionId{0};
  std::atomic<int> m_serverSpeed{0};
  std::atomic<unsigned> m_dataSent{0};
  std::atomic<bool> m_finalSent{false};
};
