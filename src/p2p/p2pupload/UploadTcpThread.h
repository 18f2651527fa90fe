// The TCP upload test: connect to the upload-test server, log in, push
// filler data for as long and as much as the server allows, and hand the
// speed the server measured to the completion callback.
//
// Threads: Begin starts the test thread, which only opens the connection
// (up to four immediate attempts, looking the host up). Everything after
// runs in the link's events on the TCP layer thread: the login, the whole
// data phase (up to 15 s, during which other links wait) and the result.
// The per-test state is guarded by the TCP layer's lock, which the layer
// holds around every event; Begin, Reset and the observers take it too.
// A test ends with its first report (or silently when the server closes, or
// a reconnect cannot even start); after that no event of the old link
// reaches the callback. The callback runs on the reporting thread (the test
// thread for result 1 of the connection attempts, else the layer thread).
#pragma once

#include <stdint.h>

#include <atomic>

#include "p2p/p2pupload/UploadTestProtocol.h"
#include "publiclib/Thread.h"
#include "publiclib/network/TcpLink.h"

class UploadTcpThread : public publiclib::Thread {
 public:
  // Completion callback: (user, result as UploadTestResult, speed in KB/s).
  typedef int (*CompleteFn)(void* user, int result, unsigned int speedKBps);

  // Receive time-out of the login and result answers, ms (30000; a seam).
  static std::atomic<int> RecvTimeoutMs;
  static constexpr int kConnectTimeoutMs = 3000;
  static constexpr int kSendTimeoutMs = 3000;
  static constexpr int kLookupTimeoutMs = 3000;
  static constexpr int64_t kRecvExpectedBytes = 32768;
  static constexpr int kMaxAttempts = 3;
  static constexpr unsigned kMaxDurationMs = 15000;
  static constexpr unsigned kLongDurationMs = 10000;  // what a longer duration becomes
  static constexpr unsigned kMaxByteBudget = 20971520;
  static constexpr unsigned kLargeByteBudget = 10485760;  // what a larger budget becomes
  static constexpr int kDataKB = 512;
  static constexpr int kFinalKB = 50;

  UploadTcpThread();
  // Closes the link, then stops and joins the test thread.
  ~UploadTcpThread() override;

  void SetCallback(CompleteFn fn, void* user);
  // Starts a new test unless one is in progress: clears the per-test state,
  // reaps the previous (ended) test thread and starts a new one. True when a
  // test is in progress afterwards; false when the thread cannot be created.
  bool Begin();
  // True from Begin until the test ends.
  bool InProgress() const { return m_inProgress.load(); }
  // Clears every field (the callback included) and closes the link; takes
  // the layer's lock. Ends a test in progress without a report.
  void Reset();

  int ThreadProc() override;

  // Resolves the server (timeoutMs 0: the host cache only, as on the layer
  // thread) and starts a non-blocking connect. 0 when the connect is under
  // way; -1 when the host does not resolve (nothing is sent anywhere), no
  // socket can be made or the connect fails at once. Under the layer's lock
  // except for the lookup.
  int CreateConnection(int lookupTimeoutMs);
  // Sends the login frame whole (3000 ms limit); the outcome is not used.
  int LoginServer();
  // The data phase on the calling (layer) thread. 0 done, -1 a packet could
  // not be built, -2 a send error ended it (reported as result 1).
  int SendDataToServer(unsigned durationMs, unsigned byteBudget);
  bool CreateDataPacket(CVideoPacket* packet, bool last, int kilobytes);

  // Link events (TCP layer thread, layer lock held).
  void OnConnect(long param, int err);
  void OnRecv(long param, int err, const char* data, int len);
  void OnError(long param, int err);
  void OnClose(long param, bool byPeer);

  // Blocking send of the link's socket with a 3000 ms limit; -1 without a
  // socket.
  int SendData(const char* data, int len);

  // Observers for the status figures and tests (take the layer's lock).
  int Attempts();
  uint32_t SessionId();
  int64_t BytesSent();
  int LocalSpeed();
  int ServerSpeed();
  uint32_t ServerIp();
  // The last data phase's duration and byte budget after their clamps.
  unsigned PhaseDurationMs();
  unsigned PhaseByteBudget();

 private:
  void OnLoginRsp(const CVideoPacket& packet);
  void OnResultRsp(const CVideoPacket& packet);
  // Ends the test with result and value (once per test) and closes the link.
  void Report(int result, unsigned int value);
  // Ends the test without a report and closes the link.
  void Finish();
  // Sends one frame in attempts while they make progress; false on a send
  // error.
  bool SendPacket(const unsigned char* frame, uint32_t len);
  void ClearTestState();

  publiclib::TcpLink<UploadTcpThread> m_link;
  CompleteFn m_callback = nullptr;
  void* m_user = nullptr;
  std::atomic<bool> m_inProgress{false};
  int m_attempts = 0;
  int64_t m_bytesSent = 0;
  uint32_t m_serverIp = 0;
  unsigned short m_serverPort = 0;
  uint32_t m_sessionId = 0;
  int m_serverSpeed = 0;
  int m_localSpeed = 0;
  unsigned m_phaseDurationMs = 0;
  unsigned m_phaseByteBudget = 0;
  uploadtest::FrameCollector m_frames;
};
