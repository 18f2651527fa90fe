/*
 * Times the round trip to the upload-test server and reports an average per series. For each probe
 * ThreadProc sets m_probeIndex, sends through SendData and sleeps one interval; meanwhile the
 * session calls OnRecvFrom, which matches the reply against that index and writes the probe's
 * cost. After the last interval ThreadProc averages the costs, then calls Reset.
 */
#include "p2p/p2pupload/PingThread.h"

#include <errno.h>
#include <stdio.h>

#include <chrono>

#include "log/LogService.h"
#include "p2p/p2pupload/UploadTestProtocol.h"
#include "p2p/p2pupload/UploadTestServer.h"
#include "publiclib/Singleton.h"
#include "publiclib/cthread.h"

std::atomic<int> PingThread::ProbeIntervalMs{1000};

namespace {
const char kLogPath[] = "../../src/publiclib/network/UdpService";
}

PingThread::PingThread() {
  // The atomic arrays have no initializers, so they are filled before the session learns of this
  // object.
  Reset();
  m_session.SetOwner(this, &PingThread::OnRecvFrom, &PingThread::OnError);
}

PingThread::~PingThread() {
  Join(kInfinite);
  // No reply may reach this object once its members start going.
  if (publiclib::UdpService* service =
          publiclib::Singleton<publiclib::UdpService>::m_pInstance.load())
    service->Unregister(&m_session);
}

void PingThread::SetCallback(CompleteFn fn, void* user) {
  m_callback = fn;
  m_user = user;
}

void PingThread::Reset() {
  for (int i = 0; i < kProbes; ++i) {
    m_probeSeq[i] = static_cast<uint32_t>(i + 1);
    m_probeCost[i] = kNoReplyMs;
  }
}

void PingThread::Stop() {
  {
    // The flag changes under the lock the sleeper holds while testing it; otherwise a stop between
    // its test and its wait would miss the notify.
    std::lock_guard<std::mutex> lock(m_sleepLock);
    publiclib::Thread::Stop();
  }
  m_sleepCond.notify_all();
}

bool PingThread::SleepUnlessStopped(int ms) {
  std::unique_lock<std::mutex> lock(m_sleepLock);
  return !m_sleepCond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return IsStop(); });
}

void PingThread::ResolveServer() {
  const uint32_t ip = UploadTestServer::Resolve(kLookupTimeoutMs);
  const unsigned short port = UploadTestServer::PingPort.load();
  m_serverIp = ip;
  m_serverPort = port;
  if (ip != 0 && port != 0) m_session.Create(ip, port);
}

int PingThread::ThreadProc() {
  while (!IsStop()) {
    // Resolved once; a host that did not resolve is tried again before each
    // series.
    if (m_serverIp.load() == 0) ResolveServer();
    bool stopped = false;
    for (int i = 0; i < kProbes && !stopped; ++i) {
      m_probeIndex = i;
      SendData(i);
      stopped = !SleepUnlessStopped(ProbeIntervalMs.load());
    }
    if (stopped) break;
    if (CompleteFn callback = m_callback.load()) {
      // Costs of 30 and 50 with one unanswered probe give (30 + 50 + 1000) / 3 = 360.
      const int64_t sum = static_cast<int64_t>(m_probeCost[0].load()) + m_probeCost[1].load() +
                          m_probeCost[2].load();
      callback(m_user.load(), static_cast<unsigned long>(sum / kProbes));
    }
    Reset();
    Wait(kSeriesWaitMs);  // a signal or the deadline starts the next series
  }
  return 0;
}

int PingThread::SendData(int index) {
  if (index < 0 || index >= kProbes) return -1;
  unsigned char probe[uploadtest::kPingProbeBytes];
  uploadtest::EncodePingProbe(m_probeSeq[index].load(), probe);
  // Taken before the send, since the reply may arrive on the other thread before SendDatagram
  // returns.
  m_sendTime = static_cast<int64_t>(get_tick_count());
  const int sent =
      UploadTestServer::SendDatagram(m_serverIp.load(), m_serverPort.load(), probe, sizeof(probe));
  if (sent == UploadTestServer::kNotSent) return -1;
  if (sent < static_cast<int>(sizeof(probe))) {
    LogService_Proxy_Log(LOG_ERROR, kLogPath, __LINE__, "UDP SendData Error,hr= %d,errno:%d\n",
                         sent, errno);
    return -1;
  }
  return 0;
}

void PingThread::OnRecvFrom(int err, const char* data, int len, unsigned /*ip*/,
                            unsigned short /*port*/) {
  if (err != 0) return;
  uint32_t seq = 0;
  if (!uploadtest::DecodePingReply(data, len, seq)) return;
  const int64_t now = static_cast<int64_t>(get_tick_count());
  const int index = m_probeIndex.load();
  // A reply carries the probe's number plus one: at index 1 the probe sent 2 and 3 is expected, so
  // a late reply to the first probe, 2, is dropped.
  if (index < 0 || index >= kProbes || seq != m_probeSeq[index].load() + 1) return;
  // The cut to 32 bits keeps the difference right across a wrap of a 32-bit tick: sent at
  // 4294967290, received at 5, gives 11.
  m_probeCost[index] = static_cast<int>(static_cast<int32_t>(now - m_sendTime.load()));
}

void PingThread::OnError(int err) { fprintf(stderr, "OnError errcode : %d ", err); }
