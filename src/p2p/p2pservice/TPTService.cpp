/*
 * Fetches one blob per queued key over TCP, driven by a periodic tick. A tick waits for the
 * request in flight, times it out, or starts one for the key at the front; OnTCPConnect then sends
 * the request and OnTCPRecvData gathers bytes until they decode as a full response. Both threads
 * take m_inFlight away from kRequestStarted by compare-and-exchange, so just one of them ends a
 * request. The key stays queued until onTPTRequestResult removes it, which lets a retry pick it up
 * again. Init must come before StartService, because the tick uses the hosts and link callbacks it
 * sets.
 */
#include "p2p/p2pservice/TPTService.h"

#include <arpa/inet.h>

#include "ORBReportHelper.h"
#include "log/LogService.h"
#include "p2p/p2pservice/TPTProtocol.h"
#include "publiclib/network/Dns.h"
#include "publiclib/network/IpText.h"

std::atomic<unsigned short> TPTService::TptPort{443};
std::atomic<int> TPTService::TickMs{1000};
std::atomic<int> TPTService::RequestTimeoutMs{3000};

namespace {

// Host-order IPv4 address of a dotted text; false for any other text.
bool ParseDotted(const std::string& text, unsigned& ip) {
  in_addr addr{};
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  ip = ntohl(addr.s_addr);
  return true;
}

}  // namespace

TPTService::TPTService(iTPTRequestListener* listener) : m_listener(listener) {}

TPTService::~TPTService() { m_timer.Stop(); }

int TPTService::Init(std::string& host, std::string& backupHost, int maxRetries) {
  m_host = host;
  m_backupHost = backupHost;
  m_maxRetries = maxRetries;
  m_link.SetOwner(this, &TPTService::OnTCPConnect, &TPTService::OnTCPRecvData,
                  &TPTService::OnTCPError, &TPTService::OnTCPClose);
  return 0;
}

int TPTService::StartService() {
  m_timer.Start(this, &TPTService::OnTimer, TickMs.load());
  return 0;
}

int TPTService::StopService() {
  m_timer.Stop();
  return 0;
}

int TPTService::RequestTPT(std::string key) {
  // Refused here because a key that BuildRequest rejects is noticed only in OnTCPConnect, which
  // then sends nothing: it would hold up the queue through all its time-outs.
  if (key.size() > tptproto::kMaxKeyLength) {
    LOG_AT(LOG_WARN, "TPT request refused: key of %zu bytes (at most %zu)", key.size(),
           tptproto::kMaxKeyLength);
    return 2;
  }
  publiclib::AutoLock lock(m_queueMutex);
  m_queue.push_back(std::move(key));
  return 0;
}

void TPTService::Reset() { m_link.Close(); }

int TPTService::initTPTRequestParams() {
  m_inFlight.store(kNoRequest);
  {
    publiclib::AutoLock lock(m_responseMutex);
    m_response.clear();
  }
  m_addressIndex = 0;
  // Overwrites the maximum given to Init, so a caller who wants another value calls Init
  // afterwards.
  m_maxRetries = 3;
  return 0;
}

void TPTService::ResetTPTStat() {
  m_timeouts.store(0);
  m_successes.store(0);
}

std::list<std::string> TPTService::PendingKeys() {
  publiclib::AutoLock lock(m_queueMutex);
  return m_queue;
}

void TPTService::OnTimer(int /*timerId*/, int /*count*/) { handleTPTRequest(); }

void TPTService::resloveTPTDomain() {
  m_addresses.clear();
  // Primary first, so its addresses are tried before the backup's. A primary with two addresses
  // and a dotted backup give three entries, tried as 0, 1, 2, 0.
  for (const std::string* host : {&m_host, &m_backupHost}) {
    unsigned ip = 0;
    if (ParseDotted(*host, ip)) {
      m_addresses.push_back(*host);
      continue;
    }
    if (host->empty()) continue;
    std::vector<unsigned> found;
    publiclib::Dns::GetHostByName(host->c_str(), found, kResolveTimeoutMs);
    for (unsigned a : found) {
      std::string text = publiclib::IpText(a);
      if (!text.empty()) m_addresses.push_back(text);
    }
  }
  m_addressIndex = 0;
  // An empty current address makes the next tick resolve again; once one is found, later ticks
  // skip the lookup.
  m_currentAddress = m_addresses.empty() ? std::string() : m_addresses.front();
}

int TPTService::handleTPTRequest() {
  if (m_currentAddress.empty()) {
    resloveTPTDomain();
    if (m_currentAddress.empty()) return 0;
  }

  const int64_t now = publiclib::TimerThread::NowMs();
  bool movedOn = false;
  const int state = m_inFlight.load();
  // An answered request is being finished on the TCP layer thread.
  if (state == kRequestAnswered) return 0;
  if (state == kRequestStarted) {
    // A wait of exactly the limit is still in time, so the time-out falls on the first tick after
    // more than 3000 ms.
    if (now - m_requestStart <= RequestTimeoutMs.load()) return 0;
    int expected = kRequestStarted;
    // Lost to an answer that arrived just now: that side finishes it.
    if (!m_inFlight.compare_exchange_strong(expected, kNoRequest)) return 0;
    m_link.Close();
    // With a maximum of 3 a key gets four attempts; two addresses are used as 0, 1, 0, 1. The
    // modulo has a non-zero divisor because a non-empty current address came from m_addresses.
    if (m_retries < m_maxRetries) {
      m_addressIndex = (m_addressIndex + 1) % m_addresses.size();
      m_currentAddress = m_addresses[m_addressIndex];
      ++m_retries;
      movedOn = true;
    } else {
      // Out of retries: this removes the key, and the same tick goes on to start the next one at
      // the unchanged address.
      onTPTRequestResult(eTPTRequestTimeout, 0, nullptr, 0);
    }
  }

  {
    publiclib::AutoLock lock(m_queueMutex);
    if (m_queue.empty()) return 0;
    // Copied, not popped: the key must still be at the front if this attempt times out.
    m_currentKey = m_queue.front();
  }
  {
    publiclib::AutoLock lock(m_responseMutex);
    // Bytes left from a timed-out attempt would otherwise stand in front of the new answer and
    // spoil its decoding.
    m_response.clear();
  }

  if (!movedOn) m_retries = 0;
  m_requestStart = now;
  // Set before Connect, since an answer is accepted only in this state and the callbacks run on
  // another thread. It also stays set on the failure paths below, so a missing socket or a failed
  // connect costs one attempt and is handled by the time-out.
  m_inFlight.store(kRequestStarted);
  if (!m_link.Create()) {
    LOG_AT(LOG_WARN, "TPT request: no socket");
    return kErrNoSocket;
  }
  unsigned ip = 0;
  if (!ParseDotted(m_currentAddress, ip)) return 0;  // the time-out moves on
  const int rc = m_link.Connect(ip, TptPort.load(), RequestTimeoutMs.load());
  if (rc != 0)
    LOG_AT(LOG_INFO, "TPT request: connect to %s:%u failed at once (%d)", m_currentAddress.c_str(),
           static_cast<unsigned>(TptPort.load()), rc);
  return 0;
}

void TPTService::OnTCPConnect(long /*param*/, int err) {
  if (err != 0) return;  // the tick's time-out moves on
  std::string key;
  {
    publiclib::AutoLock lock(m_queueMutex);
    key = m_currentKey;
  }
  std::string request;
  if (!tptproto::BuildRequest(key, request)) return;
  const int sent =
      m_link.Send(request.data(), static_cast<int>(request.size()), RequestTimeoutMs.load());
  if (sent != static_cast<int>(request.size()))
    LOG_AT(LOG_INFO, "TPT request: sent %d of %zu bytes", sent, request.size());
}

void TPTService::OnTCPRecvData(long /*param*/, int err, const char* data, int len) {
  if (err != 0 || data == nullptr || len <= 0) return;
  std::vector<unsigned char> response;
  tptproto::ResponseHeader header;
  {
    publiclib::AutoLock lock(m_responseMutex);
    // Both sizes are widened to 64 bits so the sum cannot wrap below the limit.
    if (static_cast<uint64_t>(m_response.size()) + static_cast<uint64_t>(len) >
        tptproto::kMaxResponseSize)
      return;
    if (m_response.capacity() == 0) m_response.reserve(tptproto::kMaxResponseSize);
    m_response.insert(m_response.end(), data, data + len);
    const tptproto::DecodeResult r =
        tptproto::DecodeResponse(m_response.data(), m_response.size(), header);
    if (r == tptproto::kInvalid) {
      LOG_AT(LOG_INFO, "TPT response invalid (length %u, %zu bytes)", header.totalLength,
             m_response.size());
      return;
    }
    // Still incomplete: the bytes stay and are decoded again from the start with the next chunk.
    if (r != tptproto::kValid) return;
    // Takes the bytes out under the mutex, so the tick's clear cannot touch what the listener is
    // reading.
    response.swap(m_response);
  }

  int expected = kRequestStarted;
  // The tick timed this request out meanwhile: it is no longer ours to end.
  if (!m_inFlight.compare_exchange_strong(expected, kRequestAnswered)) return;
  if (header.result == 0)
    onTPTRequestResult(eTPTRequestSuccess, 0, response.data() + tptproto::kResponseHeaderSize,
                       header.dataLength);
  else
    onTPTRequestResult(eTPTRequestServerError, static_cast<int>(header.result), nullptr, 0);
  // The answer ends the request: the next tick serves the next key afresh.
  m_link.Close();
  // Cleared last: until then the tick returns early, so it can neither replace m_currentKey nor
  // open a connection that the Close above would cut.
  m_inFlight.store(kNoRequest);
}

void TPTService::OnTCPError(long /*param*/, int /*err*/) {}

void TPTService::OnTCPClose(long /*param*/, bool /*byPeer*/) {}

int TPTService::onTPTRequestResult(int result, int code, const unsigned char* data,
                                   unsigned short len) {
  std::string key;
  {
    publiclib::AutoLock lock(m_queueMutex);
    key = m_currentKey;
  }
  // The success count covers fetched blobs, even those the listener refuses. No mutex is held
  // during the call, so the listener may queue further keys with RequestTPT.
  if (result == eTPTRequestSuccess) {
    ++m_successes;
    if (m_listener == nullptr || m_listener->TPTRequestCallback(key, data, len) != 0)
      result = eTPTRequestListenerFailed;
  } else if (result == eTPTRequestTimeout) {
    ++m_timeouts;
  }
  {
    publiclib::AutoLock lock(m_queueMutex);
    // Whatever the result, the key leaves the queue, so a refused blob is not fetched again. One
    // entry goes at a time; a duplicate further back is served on its own.
    if (!m_queue.empty() && m_queue.front() == key) m_queue.pop_front();
  }
  m_lastResult.store(result);
  LOG_AT(LOG_INFO, "TPT request finished: result %d, code %d", result, code);
  ORBReportHelper::ServerErrorReport(1, key, result, code);
  return result;
}
