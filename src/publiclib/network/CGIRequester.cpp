#include "publiclib/network/CGIRequester.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>

#include "log/LogService.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/Dns.h"
#include "publiclib/network/HttpHelper.h"

namespace publiclib {

namespace {

const char kLogFile[] = "../../src/publiclib/utility/CGI";
const int kRedirect = -1;

// http://host[:port]/path; false leaves the outputs unchanged.
bool ParseUrl(const std::string& url, std::string& host, std::string& path, unsigned short& port) {
  if (url.size() < 7 || url.compare(0, 7, "http://") != 0) return false;
  const size_t slash = url.find('/', 7);
  if (slash == std::string::npos) return false;
  std::string h = url.substr(7, slash - 7);
  unsigned short p = 80;
  const size_t colon = h.find(':');
  if (colon != std::string::npos) {
    // A port that is no number in 1..65535 becomes 0, which no connect reaches.
    unsigned long n = 0;
    size_t i = colon + 1;
    for (; i < h.size() && h[i] >= '0' && h[i] <= '9' && n <= 65535; ++i) n = n * 10 + (h[i] - '0');
    p = (i > colon + 1 && n <= 65535) ? static_cast<unsigned short>(n) : 0;
    h.resize(colon);
  }
  host.swap(h);
  path = url.substr(slash);
  port = p;
  return true;
}

const int kNeedsLookup = -2;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The first address found, or CGI_ERR_DNS; the broadcast address is never a
// destination.
int FirstAddress(const std::vector<unsigned>& found, unsigned& ip) {
  if (found.empty() || found[0] == 0xFFFFFFFFu) return CGI_ERR_DNS;
  ip = found[0];
  return 0;
}

// IPv4 address of host in host order: 0 found, else CGI_ERR_DNS. A numeric
// host is taken as it is; a name goes through the host-name cache, waiting
// at most timeoutMs for a lookup, or (timeoutMs 0) only the cache, answering
// kNeedsLookup for a name that is not cached.
int ResolveHost(const std::string& host, int timeoutMs, unsigned& ip) {
  if (host.empty()) return CGI_ERR_DNS;
  struct in_addr addr;
  if (inet_aton(host.c_str(), &addr) != 0) {
    ip = ntohl(addr.s_addr);
    return ip == 0xFFFFFFFFu ? CGI_ERR_DNS : 0;
  }
  std::vector<unsigned> found;
  if (timeoutMs == 0)
    return Dns::GetCachedHostByName(host.c_str(), found) > 0 ? FirstAddress(found, ip)
                                                             : kNeedsLookup;
  Dns::GetHostByName(host.c_str(), found, timeoutMs);
  return FirstAddress(found, ip);
}

// Set on a resolver thread while it resumes a request under the layer's lock.
thread_local bool t_resuming = false;

// True on the TCP layer thread and on a resolver thread resuming a request:
// no lookup may wait there.
bool UnderLayerLock() {
  if (t_resuming) return true;
  TcpLayer* layer = Singleton<TcpLayer>::m_pInstance.load();
  if (layer == nullptr) return false;
  const pthread_t handle = layer->GetThreadID();
  return handle != 0 && pthread_equal(handle, pthread_self()) != 0;
}

}  // namespace

// Shared by a requester and the completion of its lookup: owner is null
// once the requester no longer waits for it.
struct CGIRequester::LookupWait {
  explicit LookupWait(CGIRequester* o) : owner(o) {}
  Mutex lock;
  CGIRequester* owner GUARDED_BY(lock);
};

CGIRequester::CGIRequester() {
  SetOwner(this, &CGIRequester::OnConnect, &CGIRequester::OnRecvData, &CGIRequester::OnError,
           &CGIRequester::OnClose);
}

CGIRequester::~CGIRequester() {
  CancelLookup();
  Close();
  FreeBuffers();
  m_callback = nullptr;
  m_user = nullptr;
}

void CGIRequester::FreeBuffers() {
  delete[] m_recvBuf;
  m_recvBuf = nullptr;
  m_recvBufCap = 0;
  delete[] m_body;
  m_body = nullptr;
  m_bodyLen = 0;
}

void CGIRequester::SetURL(const std::string& url) { ParseUrl(url, m_host, m_path, m_port); }

void CGIRequester::SetPostData(const char* data, int len) {
  m_method = HTTP_POST;
  delete[] m_body;
  m_body = nullptr;
  m_bodyLen = 0;
  if (data == nullptr || len <= 0) return;
  m_body = new (std::nothrow) char[static_cast<size_t>(len)];
  if (m_body == nullptr) return;
  memcpy(m_body, data, static_cast<size_t>(len));
  m_bodyLen = len;
}

void CGIRequester::AddHeader(const std::string& line) { m_headers.push_back(line); }

void CGIRequester::Reset() {
  CancelLookup();
  Close();
  m_received = 0;
  m_headerLen = 0;
  m_contentLen = 0;
  m_inHeader = true;
  FreeBuffers();
}

int CGIRequester::RequestBudgetMs() const {
  if (m_timeout <= 0) return kMaxRequestMs;
  const int64_t budget = static_cast<int64_t>(m_timeout) * std::max(1, m_maxTries);
  return static_cast<int>(std::min<int64_t>(budget, kMaxRequestMs));
}

int64_t CGIRequester::RemainingMs() const { return m_deadlineMs - SteadyMs(); }

int CGIRequester::BoundedTimeoutMs() const {
  int64_t ms = RemainingMs();
  if (m_timeout > 0 && m_timeout < ms) ms = m_timeout;
  return ms < 1 ? 1 : static_cast<int>(ms);
}

int CGIRequester::Go() {
  CancelLookup();
  m_tries = 0;
  m_redirects = 0;
  m_deadlineMs = SteadyMs() + RequestBudgetMs();
  const int err = Attempt(!UnderLayerLock());
  if (err != 0 && m_callback != nullptr) m_callback(m_user, err, nullptr, 0);
  return err;
}

void CGIRequester::CancelLookup() {
  if (m_lookup) {
    AutoLock lock(m_lookup->lock);
    m_lookup->owner = nullptr;
  }
  m_lookup.reset();
}

int CGIRequester::Attempt(bool mayLookUp) {
  int err = 0;
  unsigned ip = 0;
  if (m_host.empty() || m_path.empty()) {
    err = CGI_ERR_URL;
  } else {
    // A lookup on a cache miss blocks: from Go it runs before the layer's
    // lock is taken, bounded by the time-out; on the layer thread it goes to
    // the resolver, which resumes the request when it answers.
    err = ResolveHost(m_host, mayLookUp ? BoundedTimeoutMs() : 0, ip);
  }
  if (err == kNeedsLookup) {
    Close();
    std::vector<unsigned> found;
    int queued = -1;
    try {
      std::shared_ptr<LookupWait> wait = std::make_shared<LookupWait>(this);
      m_lookup = wait;
      queued = Dns::LookupAsync(
          m_host.c_str(), BoundedTimeoutMs(),
          [wait](const std::vector<unsigned>& addresses) { ResumeLookup(wait, addresses); }, found);
    } catch (...) {  // out of memory
      queued = -1;
    }
    if (queued == 0) return 0;
    CancelLookup();
    // Cached since the first look: the attempt goes on here.
    err = queued > 0 ? FirstAddress(found, ip) : CGI_ERR_DNS;
  }
  if (err != 0) {
    Close();
    return err;
  }
  return ConnectTo(ip);
}

void CGIRequester::ResumeLookup(const std::shared_ptr<LookupWait>& wait,
                                const std::vector<unsigned>& found) {
  // The layer's lock first, as on the layer thread, so a requester that is
  // closed, reset or destroyed there or elsewhere never sees this half done.
  auto resume = [&wait, &found] {
    AutoLock lock(wait->lock);
    CGIRequester* self = wait->owner;
    wait->owner = nullptr;
    if (self != nullptr) {
      t_resuming = true;
      self->ResumeAfterLookup(found);
      t_resuming = false;
    }
  };
  TcpLayer* layer = Singleton<TcpLayer>::m_pInstance.load();
  if (layer == nullptr) {
    resume();
    return;
  }
  AutoLock layerLock(layer->GetLock());
  resume();
}

void CGIRequester::ResumeAfterLookup(const std::vector<unsigned>& found) {
  unsigned ip = 0;
  int err = RemainingMs() > 0 ? FirstAddress(found, ip) : CGI_ERR_DNS;
  if (err == 0) err = ConnectTo(ip);
  if (err != 0) Finish(err, nullptr, 0);
}

int CGIRequester::ConnectTo(unsigned ip) {
  int err = 0;
  TcpLayer* layer = Singleton<TcpLayer>::GetInstance();
  if (layer == nullptr) {
    Close();
    return CGI_ERR_LINK;
  }
  // Under the layer's lock the layer thread cannot report on the new link
  // before this attempt is fully set up.
  AutoLock lock(layer->GetLock());
  Close();
  m_received = 0;
  m_headerLen = 0;
  m_contentLen = 0;
  m_inHeader = true;
  if (!Create()) {
    err = CGI_ERR_LINK;
  } else if (Connect(ip, m_port, BoundedTimeoutMs()) != 0) {
    err = CGI_ERR_CONNECT;
  }
  if (err != 0) {
    Close();
    return err;
  }
  LogService_Proxy_Log(LOG_TRACE, kLogFile, __LINE__, "[prepush]CGI Try Connect Server");
  ++m_tries;
  return 0;
}

void CGIRequester::Finish(int err, const char* data, int len) {
  Close();
  // The callback may start the next request: nothing of this object is
  // touched after it.
  if (m_callback != nullptr) m_callback(m_user, err, data, len);
}

void CGIRequester::RetryOrFail(int err) {
  Close();
  // Past the deadline the request ends with the code of its phase.
  if (m_tries < m_maxTries && RemainingMs() > 0) {
    const int again = Attempt(false);
    if (again == 0) return;
    err = again;
  }
  Finish(err, nullptr, 0);
}

void CGIRequester::OnConnect(long, int err) {
  LogService_Proxy_Log(LOG_TRACE, kLogFile, __LINE__, "[prepush]CGI OnConnect %d", err);
  if (err != 0) {
    RetryOrFail(CGI_ERR_CONNECT);
    return;
  }
  SendRequest();
}

void CGIRequester::SendRequest() {
  std::string header(m_method == HTTP_GET ? "GET " : "POST ");
  header += m_path;
  header += " HTTP/1.1\r\nhost: ";
  header += m_host;
  header += "\r\n";
  const int bodyLen = (m_method == HTTP_POST && m_body != nullptr && m_bodyLen > 0) ? m_bodyLen : 0;
  if (bodyLen > 0) header += "Content-Length: " + std::to_string(bodyLen) + "\r\n";
  for (const std::string& line : m_headers) {
    header += line;
    header += "\r\n";
  }
  header += "\r\n";

  const size_t total = header.size() + static_cast<size_t>(bodyLen);
  char* request = new (std::nothrow) char[total];
  if (request == nullptr) {
    LogService_Proxy_Log(LOG_ERROR, kLogFile, __LINE__, "[prepush]CGI sendRequest malloc failed");
    // The request ends here: its owner still gets its one callback.
    Finish(CGI_ERR_ALLOC, nullptr, 0);
    return;
  }
  memcpy(request, header.data(), header.size());
  if (bodyLen > 0) memcpy(request + header.size(), m_body, static_cast<size_t>(bodyLen));
  const int sent = Send(request, static_cast<int>(total), kSendTimeoutMs);
  delete[] request;
  if (sent != static_cast<int>(total)) {
    Finish(CGI_ERR_SEND, nullptr, 0);
    return;
  }
  SetRecvTimeout(m_recvBufSize, BoundedTimeoutMs());
}

int CGIRequester::ParseResponseHeader(const std::string& header, int64_t maxBody, int tooLargeCode,
                                      int64_t& contentLength, std::string& location) {
  const int status = HttpHelper::GetStatusCode(header);
  if (status < 0) return CGI_ERR_STATUS_LINE;
  if (status == 200 || status == 206) {
    int64_t length = 0;
    if (!HttpHelper::GetContentLength(header, length)) return CGI_ERR_NO_CONTENT_LENGTH;
    // Checked in 64 bits, before any narrowing.
    if (length > maxBody) return tooLargeCode;
    contentLength = length;
    return 0;
  }
  if (status == 301 || status == 302) {
    std::string value;
    if (!HttpHelper::GetHttpPropertyValue(header, "Location:", value) || value.empty())
      return CGI_ERR_REDIRECT;
    location.swap(value);
    return kRedirect;
  }
  return CGI_ERR_HTTP_STATUS;
}

void CGIRequester::OnRecvData(long, int err, const char* data, int len) {
  LogService_Proxy_Log(LOG_INFO, kLogFile, __LINE__, "[prepush]CGI recv data, errCode:%d", err);
  if (err != 0) {
    RetryOrFail(CGI_ERR_RECV);
    return;
  }
  if (data == nullptr || len <= 0) return;
  // A buffer of an earlier request is kept unless the owner changed the size.
  if (m_recvBuf != nullptr && m_recvBufCap != m_recvBufSize && m_received == 0) {
    delete[] m_recvBuf;
    m_recvBuf = nullptr;
    m_recvBufCap = 0;
  }
  if (m_recvBuf == nullptr) {
    if (m_recvBufSize <= 0) {
      Finish(CGI_ERR_BUFFER_OVERFLOW, nullptr, 0);
      return;
    }
    m_recvBuf = new (std::nothrow) char[static_cast<size_t>(m_recvBufSize)];
    if (m_recvBuf == nullptr) {
      Finish(CGI_ERR_ALLOC, nullptr, 0);
      return;
    }
    m_recvBufCap = m_recvBufSize;
  }

  // Once the header is known only the missing body bytes are kept; bytes
  // after the response are ignored.
  int take = len;
  if (!m_inHeader) take = std::min(take, m_headerLen + m_contentLen - m_received);
  const int space = m_recvBufCap - m_received;
  const bool overflow = take > space;
  if (overflow) take = space;
  const int before = m_received;
  if (take > 0) {
    memcpy(m_recvBuf + m_received, data, static_cast<size_t>(take));
    m_received += take;
  }

  if (m_inHeader && m_received > 3) {
    const size_t from = before > 3 ? static_cast<size_t>(before - 3) : 0;
    const int64_t end = HttpHelper::FindHeaderEnd(m_recvBuf, static_cast<size_t>(m_received), from);
    if (end >= 0) {
      m_inHeader = false;
      m_headerLen = static_cast<int>(end) + 4;
      const std::string header(m_recvBuf, static_cast<size_t>(m_headerLen));
      int64_t length = 0;
      std::string location;
      const int rc = ParseResponseHeader(header, m_recvBufCap - m_headerLen,
                                         CGI_ERR_BUFFER_OVERFLOW, length, location);
      if (rc == kRedirect) {
        if (++m_redirects > kMaxRedirects) {
          Finish(CGI_ERR_REDIRECT, nullptr, 0);
          return;
        }
        Close();
        SetURL(location);
        const int again = Attempt(false);
        if (again != 0) Finish(again, nullptr, 0);
        return;
      }
      if (rc != 0) {
        Finish(rc, nullptr, 0);
        return;
      }
      m_contentLen = static_cast<int>(length);
      const int target = m_headerLen + m_contentLen;
      if (m_received > target) m_received = target;
    }
  }

  if (!m_inHeader && m_received >= m_headerLen + m_contentLen) {
    Finish(0, m_recvBuf + m_headerLen, m_contentLen);
    return;
  }
  if (overflow) {
    Finish(CGI_ERR_BUFFER_OVERFLOW, nullptr, 0);
    return;
  }
  // Each read restarts the layer's idle time-out; the deadline does not move.
  if (RemainingMs() <= 0) {
    Finish(CGI_ERR_RECV, nullptr, 0);
    return;
  }
  const int missing =
      m_inHeader ? m_recvBufCap - m_received : m_headerLen + m_contentLen - m_received;
  SetRecvTimeout(missing, BoundedTimeoutMs());
}

void CGIRequester::OnError(long, int err) {
  LogService_Proxy_Log(LOG_ERROR, kLogFile, __LINE__, "[prepush]CGI OnError errCode:%d", err);
  RetryOrFail(CGI_ERR_SOCKET);
}

void CGIRequester::OnClose(long, bool byPeer) {
  LogService_Proxy_Log(LOG_TRACE, kLogFile, __LINE__, "[prepush]CGI OnClose: close by server: %d",
                       byPeer ? 1 : 0);
  RetryOrFail(CGI_ERR_CLOSED);
}

// ---- blocking GET

namespace {

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : m_fd(fd) {}
  ~ScopedFd() {
    if (m_fd >= 0) close(m_fd);
  }
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// 1 ready, 0 time-out, -1 error.
int WaitFor(int fd, short events, int timeoutMs) {
  struct pollfd p = {fd, events, 0};
  for (;;) {
    const int n = poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : (n == 0 ? 0 : 1);
  }
}

// timeoutMs cut to what is left before deadlineMs (steady clock); -1 when
// the deadline has passed.
int WaitMs(int timeoutMs, int64_t deadlineMs) {
  const int64_t left = deadlineMs - SteadyMs();
  if (left <= 0) return -1;
  if (timeoutMs < 0) timeoutMs = 0;
  return timeoutMs < left ? timeoutMs : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

// Data to read within the time-out and before the deadline.
bool Readable(int fd, int timeoutMs, int64_t deadlineMs) {
  const int ms = WaitMs(timeoutMs, deadlineMs);
  return ms >= 0 && WaitFor(fd, POLLIN, ms) > 0;
}

// One GET without redirects: kRedirect with location set for a 301 or 302.
// Every wait ends by deadlineMs.
int GetOnce(const char* url, char* out, int capacity, int& outLen, int timeoutMs,
            int64_t deadlineMs, std::string& location) {
  ScopedFd sock(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  const int fd = sock.get();
  if (fd < 0) return CGI_ERR_LINK;
  struct linger lg;
  lg.l_onoff = 1;
  lg.l_linger = 0;
  const int flags = fcntl(fd, F_GETFL, 0);
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) != 0 || flags < 0 ||
      fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return CGI_ERR_LINK;

  std::string host, path;
  unsigned short port = 80;
  if (url == nullptr || !ParseUrl(url, host, path, port)) return CGI_ERR_URL;
  unsigned ip = 0;
  const int lookupMs = WaitMs(3000, deadlineMs);
  if (lookupMs <= 0) return CGI_ERR_DNS;
  const int dns = ResolveHost(host, lookupMs, ip);
  if (dns != 0) return dns;

  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(ip);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return CGI_ERR_CONNECT;
    struct pollfd p = {fd, POLLOUT, 0};
    int n;
    do {
      const int ms = WaitMs(timeoutMs, deadlineMs);
      n = ms < 0 ? 0 : poll(&p, 1, ms);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || (p.revents & POLLOUT) == 0) return CGI_ERR_CONNECT;
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0)
      return CGI_ERR_CONNECT;
  }

  char buf[CGIRequester::kHeaderBufferSize];
  const int reqLen = snprintf(buf, sizeof(buf),
                              "GET %s HTTP/1.1\r\nHost: %s\r\nAccept: */*Content-Type: "
                              "application/x-www-form-urlencoded\r\nUser-Agent: Mozilla/4.0 "
                              "(compatible; MSIE 5.00; Windows 98)\r\nPragma: no-cache\r\n\r\n",
                              path.c_str(), host.c_str());
  if (reqLen < 0 || reqLen >= static_cast<int>(sizeof(buf))) return CGI_ERR_SEND;
  for (int sent = 0; sent < reqLen;) {
    const ssize_t n = send(fd, buf + sent, static_cast<size_t>(reqLen - sent), MSG_NOSIGNAL);
    if (n <= 0) {
      if (sent == 0) return CGI_ERR_SEND;
      break;
    }
    sent += static_cast<int>(n);
  }

  // Header phase.
  int buffered = 0;
  int have = 0;
  for (;;) {
    if (buffered >= static_cast<int>(sizeof(buf))) return CGI_ERR_HEADER_TOO_LARGE;
    if (!Readable(fd, timeoutMs, deadlineMs)) return CGI_ERR_SELECT_TIMEOUT;
    const ssize_t n = recv(fd, buf + buffered, sizeof(buf) - static_cast<size_t>(buffered), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return CGI_ERR_RECV;
    }
    if (n == 0) return CGI_ERR_CLOSED;
    const int before = buffered;
    buffered += static_cast<int>(n);
    if (buffered <= 3) continue;
    const int64_t end = HttpHelper::FindHeaderEnd(buf, static_cast<size_t>(buffered),
                                                  before > 3 ? static_cast<size_t>(before - 3) : 0);
    if (end < 0) continue;
    const int headerLen = static_cast<int>(end) + 4;
    int64_t length = 0;
    const int rc = CGIRequester::ParseResponseHeader(
        std::string(buf, static_cast<size_t>(headerLen)), capacity < 0 ? 0 : capacity,
        CGI_ERR_BODY_TOO_LARGE, length, location);
    if (rc != 0) return rc;
    outLen = static_cast<int>(length);
    // Bytes after the body are ignored.
    have = std::min(buffered - headerLen, outLen);
    if (out != nullptr && have > 0) memcpy(out, buf + headerLen, static_cast<size_t>(have));
    if (have == outLen) return 0;
    break;
  }

  // Body phase, straight into out.
  if (out == nullptr) return CGI_ERR_RECV;
  while (have < outLen) {
    if (!Readable(fd, timeoutMs, deadlineMs)) return CGI_ERR_SELECT_TIMEOUT;
    const ssize_t n = recv(fd, out + have, static_cast<size_t>(outLen - have), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return CGI_ERR_RECV;
    }
    if (n == 0) return CGI_ERR_CLOSED;
    have += static_cast<int>(n);
  }
  return 0;
}

}  // namespace

int CGIRequester::GetCGIResult(const char* url, char* out, int capacity, int& outLen,
                               int timeoutMs) {
  std::string target = url != nullptr ? url : "";
  // As long as three tries of an asynchronous request, at most kMaxRequestMs.
  const int64_t budget = timeoutMs > 0
                             ? std::min<int64_t>(static_cast<int64_t>(timeoutMs) * 3, kMaxRequestMs)
                             : kMaxRequestMs;
  const int64_t deadline = SteadyMs() + budget;
  for (int redirects = 0;; ++redirects) {
    outLen = 0;
    std::string location;
    const int rc = GetOnce(url != nullptr ? target.c_str() : nullptr, out, capacity, outLen,
                           timeoutMs, deadline, location);
    if (rc != kRedirect) {
      if (rc != 0) outLen = 0;
      return rc;
    }
    if (redirects >= kMaxRedirects) {
      outLen = 0;
      return CGI_ERR_REDIRECT;
    }
    target.swap(location);
  }
}

}  // namespace publiclib
