/*
 * Runs the upload speed test in two halves that meet through the atomic members. ThreadProc stores
 * the server address, creates the session and has UploadTest send the login; the answers drive the
 * rest. OnRecvFrom sorts each datagram by command: a login answer makes OnLoginRsp run
 * SendDataToServer in place, and a result goes through OnResultRsp to the callback. Everything
 * outgoing passes through sendData, which reads the stored address.
 */
#include "p2p/p2pupload/UploadThread.h"

#include <errno.h>
#include <stdio.h>

#include "log/LogService.h"
#include "p2p/p2pupload/UploadTestProtocol.h"
#include "p2p/p2pupload/UploadTestServer.h"
#include "publiclib/Singleton.h"
#include "publiclib/cthread.h"
#include "publiclib/videocomm/CVideoPacket.h"

std::atomic<unsigned short> UploadThread::ServerPort{1863};

UploadThread::UploadThread() {
  m_session.SetOwner(this, &UploadThread::OnRecvFrom, &UploadThread::OnError);
}

UploadThread::~UploadThread() {
  // The join comes first because ThreadProc may still be about to create the session;
  // unregistering before it ended could leave a session registered for a dead object.
  Join(kInfinite);
  // No answer may reach this object once its members start going.
  if (publiclib::UdpService* service =
          publiclib::Singleton<publiclib::UdpService>::m_pInstance.load())
    service->Unregister(&m_session);
}

void UploadThread::SetCallback(CompleteFn fn, void* user) {
  m_callback = fn;
  m_user = user;
}

int UploadThread::ThreadProc() {
  const uint32_t ip = UploadTestServer::Resolve(kLookupTimeoutMs);
  const unsigned short port = ServerPort.load();
  // Stored before Create: once the session exists, an answer may start the data loop on the other
  // thread, and sendData takes the address from these members.
  m_serverIp = ip;
  m_serverPort = port;
  if (ip == 0 || port == 0) {
    LOG_AT(LOG_ERROR, "UDP upload test: the server does not resolve\n");
    return 0;
  }
  m_session.Create(ip, port);
  return UploadTest();
}

int UploadThread::UploadTest() {
  // Only a failed send is repeated. A login that went out but gets no answer is not sent again.
  for (int i = 0; i < kLoginTries; ++i) {
    if (LoginServer() == 0) {
      if (IsStop()) fprintf(stderr, "测试过程中退出\n");
      return 0;
    }
    fprintf(stderr, "登录服务器失败!\n");
  }
  return 0;
}

int UploadThread::sendData(const char* data, int len) {
  const int sent =
      UploadTestServer::SendDatagram(m_serverIp.load(), m_serverPort.load(), data, len);
  if (sent == UploadTestServer::kNotSent) return -1;
  if (sent < len) LOG_AT(LOG_ERROR, "UDP SendData Error,hr= %d,errno:%d\n", sent, errno);
  return sent;
}

namespace {

bool SendWhole(UploadThread& test, const CVideoPacket& packet) {
  const int len = static_cast<int>(packet.bufferLength());
  return test.sendData(reinterpret_cast<const char*>(packet.buffer()), len) == len;
}

}  // namespace

int UploadThread::LoginServer() {
  CVideoPacket packet;
  if (!uploadtest::BuildLoginPacket(packet, m_sessionId.load())) return 2;
  return SendWhole(*this, packet) ? 0 : 2;
}

int UploadThread::SendDataToServer(unsigned int durationMs, unsigned int packetLimit) {
  const unsigned duration = durationMs < kMaxDurationMs ? durationMs : kMaxDurationMs;
  const unsigned limit = packetLimit < kMaxPackets ? packetLimit : kMaxPackets;
  CVideoPacket data;
  CVideoPacket last;
  const uint32_t session = m_sessionId.load();
  // Both packets are built before the clock starts, so encoding takes nothing from the test time
  // and the loop resends one ready packet.
  if (!uploadtest::BuildDataPacket(data, session, false, kFillerKB) ||
      !uploadtest::BuildDataPacket(last, session, true, kFillerKB))
    return 2;
  const int64_t start = static_cast<int64_t>(get_tick_count());
  unsigned sent = 0;
  while (!IsStop() && sent < limit) {
    // OnRecvFrom has already counted the login answer being handled, so the count is 1 here; more
    // means an earlier event came in, and then only the final packet goes out.
    if (static_cast<int64_t>(get_tick_count()) - start >= static_cast<int64_t>(duration) ||
        m_recvCount.load() > 1) {
      m_finalSent = SendWhole(*this, last);
      break;
    }
    // Only whole sends count toward the limit; while sends fail, the time limit or a stop ends the
    // loop.
    if (SendWhole(*this, data)) m_dataSent = ++sent;
  }
  return 0;
}

void UploadThread::OnRecvFrom(int err, const char* data, int len, unsigned int /*ip*/,
                              unsigned short /*port*/) {
  // Counted before any check, so errors and unreadable datagrams also raise the number that
  // SendDataToServer tests.
  ++m_recvCount;
  if (err != 0) return;
  CVideoPacket packet;
  if (!uploadtest::ReadDatagram(data, len, packet)) return;
  if (packet.command() == UPLOAD_TEST_LOGIN_CMD)
    OnLoginRsp(packet);
  else if (packet.command() == UPLOAD_TEST_DATA_CMD)
    OnResultRsp(packet);
}

void UploadThread::OnLoginRsp(const CVideoPacket& packet) {
  // What could be read counts; an unreadable answer carries no go.
  UploadTestLoginAnswer answer;
  uploadtest::DecodeLoginAnswer(packet.payload, answer);
  // Must precede SendDataToServer, which puts the stored id into its packets.
  m_sessionId = static_cast<uint32_t>(answer.sessionId);
  if (answer.result == UPLOAD_TEST_RSP_GO)
    SendDataToServer(static_cast<uint32_t>(answer.durationMs),
                     static_cast<uint32_t>(answer.byteBudget));
}

void UploadThread::OnResultRsp(const CVideoPacket& packet) {
  int speed = 0;
  const int result = uploadtest::DecodeResult(packet.payload, speed);
  // Stored before the callback runs, so ServerSpeed() already gives the new value inside it.
  m_serverSpeed = speed;
  if (CompleteFn callback = m_callback.load())
    callback(m_user.load(), result, static_cast<unsigned int>(speed));
}

void UploadThread::OnError(int /*err*/) {}
