/*
 * Runs one upload speed test as a chain of link events. Begin starts ThreadProc, which gets a
 * connect under way through CreateConnection and then exits; OnConnect logs in, OnRecv cuts the
 * stream into frames, and a login answer that says go runs SendDataToServer inside that same
 * event. The server's result frame then ends the test through Report. The m_inProgress flag is the
 * gate: events return early once it is clear, and m_attempts is one retry count shared by the
 * thread, the reconnects and the repeated logins.
 */
#include "p2p/p2pupload/UploadTcpThread.h"

#include "p2p/p2pupload/UploadTestProtocol.h"
#include "p2p/p2pupload/UploadTestServer.h"
#include "publiclib/Singleton.h"
#include "publiclib/cthread.h"
#include "publiclib/videocomm/CVideoPacket.h"

// Loaded anew whenever the time-out is armed, so a change applies from the next arming.
std::atomic<int> UploadTcpThread::RecvTimeoutMs{30000};

namespace {

// The lock every link event runs under; it guards the per-test state.
publiclib::Mutex& LayerLock() {
  static publiclib::Mutex spare;  // only without a layer, when no link can work
  publiclib::TcpLayer* layer = publiclib::Singleton<publiclib::TcpLayer>::GetInstance();
  return layer != nullptr ? layer->GetLock() : spare;
}

// The return value is copied before the lock's destructor runs, so the caller gets a consistent
// snapshot.
template <class T>
T ReadLocked(const T& field) {
  publiclib::AutoLock lock(LayerLock());
  return field;
}

}  // namespace

UploadTcpThread::UploadTcpThread() { Reset(); }

UploadTcpThread::~UploadTcpThread() {
  {
    // The lock is released before Join, because the test thread takes the same lock in
    // CreateConnection and ThreadProc; joining while holding it could deadlock.
    publiclib::AutoLock lock(LayerLock());
    m_link.Close();
    m_inProgress = false;
  }
  Join(kInfinite);
}

void UploadTcpThread::SetCallback(CompleteFn fn, void* user) {
  publiclib::AutoLock lock(LayerLock());
  m_callback = fn;
  m_user = user;
}

// The caller holds the layer's lock. The callback and the link's owner are left alone, so Begin
// can clear the state without registering them again.
void UploadTcpThread::ClearTestState() {
  m_attempts = 0;
  m_bytesSent = 0;
  m_serverIp = 0;
  m_serverPort = 0;
  m_sessionId = 0;
  m_serverSpeed = 0;
  m_localSpeed = 0;
  m_phaseDurationMs = 0;
  m_phaseByteBudget = 0;
  m_frames.Clear();
}

void UploadTcpThread::Reset() {
  publiclib::AutoLock lock(LayerLock());
  m_link.Close();
  m_inProgress = false;
  m_callback = nullptr;
  m_user = nullptr;
  ClearTestState();
  m_link.SetOwner(this, &UploadTcpThread::OnConnect, &UploadTcpThread::OnRecv,
                  &UploadTcpThread::OnError, &UploadTcpThread::OnClose);
}

bool UploadTcpThread::Begin() {
  if (m_inProgress.load()) return true;
  // The previous test's thread ended once its connection was under way.
  Join(kInfinite);
  {
    publiclib::AutoLock lock(LayerLock());
    m_link.Close();
    ClearTestState();
    // Set before Start, since CreateConnection and ThreadProc both give up when they find the flag
    // clear.
    m_inProgress = true;
  }
  if (Start()) return true;
  // Without this rollback the next Begin would take the test for a running one and return true.
  m_inProgress = false;
  return false;
}

// Counts failures, not tries: m_attempts goes 0, 1, 2, 3 over the first three failed calls, and
// the fourth failure finds it at 3 and reports.
int UploadTcpThread::ThreadProc() {
  for (;;) {
    if (CreateConnection(kLookupTimeoutMs) == 0) return 0;
    // Scoped to one pass of the loop, so it is free again before the next lookup.
    publiclib::AutoLock lock(LayerLock());
    if (!m_inProgress.load()) return 0;  // reset meanwhile
    if (IsStop()) {
      Finish();
      return 0;
    }
    if (m_attempts >= kMaxAttempts) {
      Report(UPLOAD_TEST_NO_CONNECTION, 0);
      return 0;
    }
    ++m_attempts;
  }
}

int UploadTcpThread::CreateConnection(int lookupTimeoutMs) {
  // The lookup may block; it runs before the layer's lock is taken.
  const uint32_t ip = UploadTestServer::Resolve(lookupTimeoutMs);
  // Reset may have ended the test while the lookup ran unlocked, hence the check of m_inProgress
  // below. OnConnect comes here with the lock already held, so this path relies on the lock being
  // re-entrant.
  publiclib::AutoLock lock(LayerLock());
  m_serverIp = ip;
  m_serverPort = UploadTestServer::TcpPort.load();
  m_link.Close();
  if (!m_inProgress.load() || ip == 0 || m_serverPort == 0) return -1;
  if (!m_link.Create()) return -1;
  if (m_link.Connect(ip, m_serverPort, kConnectTimeoutMs) != 0) {
    m_link.Close();
    return -1;
  }
  return 0;
}

// The first login carries session id 0; a retry carries the id that OnLoginRsp took from the
// previous answer.
int UploadTcpThread::LoginServer() {
  CVideoPacket packet;
  if (!uploadtest::BuildLoginPacket(packet, m_sessionId)) return -1;
  return SendData(reinterpret_cast<const char*>(packet.buffer()),
                  static_cast<int>(packet.bufferLength()));
}

int UploadTcpThread::SendData(const char* data, int len) {
  if (!m_link.HasSocket()) return -1;
  return m_link.Send(data, len, kSendTimeoutMs);
}

bool UploadTcpThread::CreateDataPacket(CVideoPacket* packet, bool last, int kilobytes) {
  return packet != nullptr && uploadtest::BuildDataPacket(*packet, m_sessionId, last, kilobytes);
}

// Resumes after a partial send: if 600 of 1000 bytes go out, the next call offers the 400 from
// offset 600. Only bytes the socket accepted count in m_bytesSent.
bool UploadTcpThread::SendPacket(const unsigned char* frame, uint32_t len) {
  uint32_t offset = 0;
  while (offset < len) {
    const int n =
        SendData(reinterpret_cast<const char*>(frame) + offset, static_cast<int>(len - offset));
    if (n < 0) return false;
    if (n == 0) break;  // no progress within the attempt: the packet ends here
    offset += static_cast<uint32_t>(n);
    m_bytesSent += n;
  }
  return true;
}

int UploadTcpThread::SendDataToServer(unsigned durationMs, unsigned byteBudget) {
  // A value over the limit falls to a smaller figure, not to the limit: 15000 ms stays, 15001 ms
  // becomes 10000. A negative figure from the server arrives here as a huge unsigned one and is
  // cut the same way.
  if (durationMs > kMaxDurationMs) durationMs = kLongDurationMs;
  if (byteBudget > kMaxByteBudget) byteBudget = kLargeByteBudget;
  m_phaseDurationMs = durationMs;
  m_phaseByteBudget = byteBudget;
  const int64_t start = get_tick_count();
  {
    CVideoPacket packet;
    if (!CreateDataPacket(&packet, false, kDataKB)) return -1;
    // The limits are tested between frames, so a budget of 1 byte still lets one whole 512 KB
    // frame out, while a duration or budget of 0 skips the loop. The frame is encoded once and
    // sent repeatedly.
    while (!IsStop() && get_tick_count() - start < static_cast<int64_t>(durationMs) &&
           m_bytesSent < static_cast<int64_t>(byteBudget)) {
      // A failed send leaves nothing to measure: the link is broken.
      if (!m_link.HasSocket() || !SendPacket(packet.buffer(), packet.bufferLength())) return -2;
    }
  }
  // Sent after a stop or a used-up budget as well, as this frame carries the last-packet flag.
  CVideoPacket last;
  if (!CreateDataPacket(&last, true, kFinalKB)) return -1;
  if (!SendPacket(last.buffer(), last.bufferLength())) return -2;
  const int64_t elapsed = get_tick_count() - start;
  // A phase under one second counts as a full second, which also avoids dividing by zero: 2097152
  // bytes give 2048 KB/s after 500 ms and 512 KB/s after 4000 ms.
  if (elapsed < 1000)
    m_localSpeed = static_cast<int>(m_bytesSent / 1024);
  else
    m_localSpeed = static_cast<int>(static_cast<double>(m_bytesSent) /
                                    (static_cast<double>(elapsed) / 1000.0) / 1024.0);
  return 0;
}

void UploadTcpThread::Report(int result, unsigned int value) {
  m_link.Close();
  // The exchange lets just the first caller through, and the flag is already clear when the
  // callback runs.
  if (!m_inProgress.exchange(false)) return;
  if (m_callback != nullptr) m_callback(m_user, result, value);
}

void UploadTcpThread::Finish() {
  m_link.Close();
  m_inProgress = false;
}

void UploadTcpThread::OnConnect(long /*param*/, int err) {
  if (!m_inProgress.load()) return;
  if (err != 0) {
    // If the thread's first connect got under way, three reconnects follow and the fourth failed
    // connect is reported.
    if (m_attempts < kMaxAttempts) {
      ++m_attempts;
      // On the layer thread: the host comes from the cache, never a lookup.
      if (CreateConnection(0) != 0) Finish();
      return;
    }
    Report(UPLOAD_TEST_CONNECT_FAILED, 0);
    return;
  }
  // Armed before the login goes out, so a login that never gets an answer still ends the test.
  m_link.SetRecvTimeout(kRecvExpectedBytes, RecvTimeoutMs.load());
  LoginServer();
}

void UploadTcpThread::OnRecv(long /*param*/, int err, const char* data, int len) {
  if (!m_inProgress.load()) return;
  if (err != 0 || data == nullptr || len <= 0) {
    // A non-zero session id shows that a login answer was read. The value is the speed measured on
    // this side, 0 if no data phase was completed.
    Report(m_sessionId != 0 ? UPLOAD_TEST_RECV_FAILED_LATE : UPLOAD_TEST_RECV_FAILED,
           static_cast<unsigned int>(m_localSpeed));
    return;
  }
  // Answers may arrive split over several reads or several in one.
  if (!m_frames.Append(data, len)) {
    Report(UPLOAD_TEST_BAD_PACKET, 0);
    return;
  }
  // Handling a frame can end the test, so the flag is checked again before each one and the frames
  // behind it are dropped. Frames with other commands are consumed and ignored.
  while (m_inProgress.load()) {
    CVideoPacket packet;
    const int next = m_frames.Next(packet);
    if (next == 0) break;
    if (next < 0) {
      Report(UPLOAD_TEST_BAD_PACKET, 0);
      return;
    }
    if (packet.command() == UPLOAD_TEST_LOGIN_CMD)
      OnLoginRsp(packet);
    else if (packet.command() == UPLOAD_TEST_DATA_CMD)
      OnResultRsp(packet);
  }
  // Each read restarts the answer's time-out, so a server that stalls
  // within a frame still ends the test.
  if (m_inProgress.load()) m_link.SetRecvTimeout(kRecvExpectedBytes, RecvTimeoutMs.load());
}

void UploadTcpThread::OnLoginRsp(const CVideoPacket& packet) {
  UploadTestLoginAnswer answer;
  if (!uploadtest::DecodeLoginAnswer(packet.payload, answer)) {
    Report(UPLOAD_TEST_LOGIN_FAILED, 0);
    return;
  }
  // Stored before the result is looked at, so a repeated login and the data frames both carry it.
  m_sessionId = static_cast<uint32_t>(answer.sessionId);
  switch (answer.result) {
    case UPLOAD_TEST_RSP_GO:
      // After a 0 the test stays open, waiting for the server's result frame in a later pass or
      // read.
      if (SendDataToServer(static_cast<uint32_t>(answer.durationMs),
                           static_cast<uint32_t>(answer.byteBudget)) == -2)
        Report(UPLOAD_TEST_NO_CONNECTION, 0);
      break;
    case UPLOAD_TEST_RSP_RETRY:
      // Failed connects have already used up part of this count: after two of them, one login
      // retry is left.
      if (m_attempts < kMaxAttempts) {
        ++m_attempts;
        LoginServer();
      } else {
        Report(UPLOAD_TEST_LOGIN_FAILED, 0);
      }
      break;
    case UPLOAD_TEST_RSP_REFUSED:
      Report(UPLOAD_TEST_REFUSED, 0);
      break;
    default:
      Report(UPLOAD_TEST_LOGIN_FAILED, 0);
      break;
  }
}

void UploadTcpThread::OnResultRsp(const CVideoPacket& packet) {
  int speed = 0;
  const int result = uploadtest::DecodeResult(packet.payload, speed);
  m_serverSpeed = speed;
  // The speed is passed on with a failure result too; the callback has to look at the result
  // first.
  Report(result, static_cast<unsigned int>(speed));
}

void UploadTcpThread::OnError(long /*param*/, int /*err*/) {
  if (!m_inProgress.load()) return;
  Report(UPLOAD_TEST_NO_CONNECTION, 0);
}

void UploadTcpThread::OnClose(long /*param*/, bool /*byPeer*/) { Finish(); }

// These getters wait while an event holds the lock, so a call made during a data phase returns
// only after that phase.
int UploadTcpThread::Attempts() { return ReadLocked(m_attempts); }
uint32_t UploadTcpThread::SessionId() { return ReadLocked(m_sessionId); }
int64_t UploadTcpThread::BytesSent() { return ReadLocked(m_bytesSent); }
int UploadTcpThread::LocalSpeed() { return ReadLocked(m_localSpeed); }
int UploadTcpThread::ServerSpeed() { return ReadLocked(m_serverSpeed); }
uint32_t UploadTcpThread::ServerIp() { return ReadLocked(m_serverIp); }
unsigned UploadTcpThread::PhaseDurationMs() { return ReadLocked(m_phaseDurationMs); }
unsigned UploadTcpThread::PhaseByteBudget() { return ReadLocked(m_phaseByteBudget); }
