// HTTP/1.1 GET or POST requests to the daemon's web services.
//
// CGIRequester runs one request at a time on its own TcpLink: the owner fills
// the public fields (or SetURL), then calls Go() from any thread. Connect,
// send and receive run on the TCP layer thread under the layer's lock; a
// failed attempt (connect, receive time-out, socket error, early close) is
// retried while the request has used fewer than m_maxTries attempts; 301 and
// 302 are followed through "Location:" at most kMaxRedirects times in a row.
// A whole request, retries and redirects included, ends within its deadline
// (RequestBudgetMs after Go), however slowly the server sends: then it fails
// with the time-out code of its phase (CGI_ERR_DNS, CGI_ERR_CONNECT,
// CGI_ERR_RECV).
// Host names: Go() looks a name up on the caller's thread, waiting at most
// the time-out. No lookup runs on the TCP layer thread or under its lock: a
// redirect, a retry or a Go from a completion callback to a host that is not
// cached hands the lookup to the resolver (Dns::LookupAsync), whose thread
// then starts the attempt from outside the layer (taking the layer's lock,
// then its own) or ends the request, at the latest at the time-out; such a
// Go answers 0 and reports a failed lookup to the callback.
// Every request started by Go() ends with exactly one call of m_callback:
// (user, 0, body, length) for a complete 200/206 answer, otherwise
// (user, code, null, 0) with a code of the table below. A failure found
// inside Go() is also its result and reaches the callback on the caller's
// thread, after Go() released the layer's lock; all other callbacks run
// under the layer's lock, on the TCP layer thread or on a resolver thread
// (a lookup that Dns::Stop ends: on Stop's caller).
// The body stays valid until the next Go(), Reset() or destruction. The
// owner must not call Go, Reset or the setters while a request is in
// progress, and must not hold a mutex that its callback takes while it
// calls Go, Reset or the destructor. After Reset() or destruction no
// callback follows.
//
// GetCGIResult is a blocking one-shot GET on the calling thread; no state.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "publiclib/network/TcpLink.h"

namespace publiclib {

enum {
  CGI_ERR_URL = 4609,
  CGI_ERR_DNS = 4610,
  CGI_ERR_LINK = 4611,
  CGI_ERR_CONNECT = 4612,
  CGI_ERR_SEND = 4614,
  CGI_ERR_ALLOC = 4615,
  CGI_ERR_RECV = 4616,
  CGI_ERR_SELECT_TIMEOUT = 4617,
  CGI_ERR_BODY_TOO_LARGE = 4618,
  CGI_ERR_HEADER_TOO_LARGE = 4619,
  CGI_ERR_STATUS_LINE = 4620,
  CGI_ERR_NO_CONTENT_LENGTH = 4621,
  CGI_ERR_REDIRECT = 4622,
  CGI_ERR_HTTP_STATUS = 4623,
  CGI_ERR_BUFFER_OVERFLOW = 4624,
  CGI_ERR_CLOSED = 4625,
  CGI_ERR_SOCKET = 4626,
};

class CGIRequester : public TcpLink<CGIRequester> {
 public:
  enum eHttpMethod { HTTP_GET = 0, HTTP_POST = 1 };
  typedef void (*Callback)(void* user, int err, const char* data, int len);

  // Redirects followed in a row by one request; the next one fails with
  // CGI_ERR_REDIRECT.
  static constexpr int kMaxRedirects = 5;
  // Header buffer of GetCGIResult; a header must end within it.
  static constexpr int kHeaderBufferSize = 8192;
  // Bound of the send of the request on the layer thread.
  static constexpr int kSendTimeoutMs = 3000;
  // Upper bound of a whole request (and of one GetCGIResult call).
  static constexpr int kMaxRequestMs = 30000;

  CGIRequester();
  ~CGIRequester();

  // http://host[:port]/path sets host, port (80 without one) and path; any
  // other text leaves them unchanged. Also used for redirects.
  void SetURL(const std::string& url);
  // Method POST and a copy of the body (none for null data or len <= 0, or
  // when the copy cannot be allocated).
  void SetPostData(const char* data, int len);
  // One header line without its line end, sent after the host line.
  void AddHeader(const std::string& line);

  // Starts a new request (tries and redirects count from 0): 0 when the
  // connect is under way, else the failure code (CGI_ERR_URL, CGI_ERR_DNS,
  // CGI_ERR_LINK, CGI_ERR_CONNECT), which the callback also receives.
  int Go();
  // Closes the link and frees the receive buffer and the body.
  void Reset();

  // Link callbacks (TCP layer thread, layer lock held). The layer's own
  // entries stay visible beside them.
  using TcpLink<CGIRequester>::OnConnect;
  using TcpLink<CGIRequester>::OnError;
  using TcpLink<CGIRequester>::OnClose;
  void OnConnect(long param, int err);
  void OnRecvData(long param, int err, const char* data, int len);
  void OnError(long param, int err);
  void OnClose(long param, bool byPeer);

  // Attempts started by the current request.
  int GetTries() const { return m_tries; }
  // The deadline of a request after its Go(): m_timeout times m_maxTries,
  // at most kMaxRequestMs (kMaxRequestMs without a time-out).
  int RequestBudgetMs() const;

  // Blocking GET of url: 0 with the body in out[0..outLen), or a CGI code
  // (outLen 0). Waits at most timeoutMs for the connect and for each receive,
  // and ends within 3 * timeoutMs (at most kMaxRequestMs) however slowly the
  // server sends (CGI_ERR_SELECT_TIMEOUT, or the code of the connect or
  // lookup); follows at most kMaxRedirects redirects in a row. out may be
  // null (the body is then not stored); a body longer than capacity gives
  // CGI_ERR_BODY_TOO_LARGE.
  static int GetCGIResult(const char* url, char* out, int capacity, int& outLen, int timeoutMs);

  // What a complete response header asks for: 0 a body of contentLength
  // bytes follows (status 200 or 206, 0 < length <= maxBody), -1 a redirect
  // to location (301 or 302 with a non-empty "Location:"), or the failure
  // code: CGI_ERR_STATUS_LINE, CGI_ERR_NO_CONTENT_LENGTH, tooLargeCode,
  // CGI_ERR_REDIRECT, CGI_ERR_HTTP_STATUS.
  static int ParseResponseHeader(const std::string& header, int64_t maxBody, int tooLargeCode,
                                 int64_t& contentLength, std::string& location);

  // Settings of the owner; see the class comment for when they may change.
  std::vector<std::string> m_headers;
  std::string m_host;
  std::string m_path;
  unsigned short m_port = 0;
  eHttpMethod m_method = HTTP_GET;
  int m_maxTries = 3;
  int m_timeout = 3000;  // ms: connect and idle receive time-out
  Callback m_callback = nullptr;
  void* m_user = nullptr;
  int m_recvBufSize = 32768;

 private:
  struct LookupWait;

  // One attempt of the current request (counted as a try once it connects);
  // on failure the link is closed and the code returned, without a callback.
  // mayLookUp: the caller's thread may wait for a host lookup (Go); else a
  // host that is not cached goes to the resolver and 0 is returned.
  int Attempt(bool mayLookUp);
  // Creates the link and starts the connect to ip (host order).
  int ConnectTo(unsigned ip);
  // The completion of a lookup; it resumes the request unless cancelled.
  static void ResumeLookup(const std::shared_ptr<LookupWait>& wait,
                           const std::vector<unsigned>& found);
  void ResumeAfterLookup(const std::vector<unsigned>& found);
  // Stops a pending lookup from resuming this object.
  void CancelLookup();
  // Milliseconds left before the deadline of the current request (<= 0: due).
  int64_t RemainingMs() const;
  // m_timeout cut to the time left, at least 1 ms.
  int BoundedTimeoutMs() const;
  // Retries after a failed attempt, or ends the request with err.
  void RetryOrFail(int err);
  // Closes the link and ends the request with (err, data, len).
  void Finish(int err, const char* data, int len);
  void SendRequest();
  void FreeBuffers();

  char* m_body = nullptr;
  int m_bodyLen = 0;
  int m_tries = 0;
  int m_redirects = 0;
  int64_t m_deadlineMs = 0;  // steady clock, set by Go
  std::shared_ptr<LookupWait> m_lookup;
  char* m_recvBuf = nullptr;
  int m_recvBufCap = 0;  // size m_recvBuf was allocated with
  int m_received = 0;
  int m_headerLen = 0;
  int m_contentLen = 0;
  bool m_inHeader = true;
};

}  // namespace publiclib
