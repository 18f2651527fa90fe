/*
 * Downloads one byte range per request over HTTP/1.1, with its connections kept in a fixed slot
 * table under the socket layer's request lock. create_http_request parses the URL, resolves the
 * host and connects; from there the socket callbacks drive the work: connect sends the GET,
 * receive collects the header and then passes body bytes on, close and error free the slot. Slow
 * connects add backup links under the same id, and the first link to connect frees the others. The
 * lock is released around client callbacks and host look-ups, so a connection may vanish there and
 * has to be found again by slot and serial before it is touched.
 */
#include "network/http/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <new>
#include <string>

#include "log/LogService.h"
#include "network/http/http_response.h"
#include "network/http/socket_layer.h"
#include "publiclib/ThreadSafety.h"
#include "publiclib/cthread.h"

namespace {

// Counted in connections, not requests: each backup link takes a slot of its own, so slow connects
// lower the number of requests that fit.
constexpr int kSlots = 16;
constexpr int kAddresses = 3;
constexpr int kConnectTimeoutMs = 3000;
constexpr int kRecvTimeoutMs = 3000;
// Passed to the socket layer as the receive amount when the request goes out, before the size of
// the answer is known; handle_http_header replaces it.
constexpr int kRequestExpectBytes = 4096;
constexpr size_t kRequestText = 8192;
constexpr int kMaxRedirects = 5;
constexpr int kMaxConnectTimeouts = 3;
constexpr int kMaxBackupAttempts = 3;
constexpr int kFirstRequestId = 1000;

#define HLOG(level, ...) \
  LogService_Proxy_Log((level), "../../src/network/http/http", __LINE__, __VA_ARGS__)

// One connection of a request; a request's backup links and its redirected
// connection share its id. Socket callbacks find it by slot and serial, so
// a late callback of a freed connection never reaches the slot's new holder.
struct http_request {
  int index = -1;
  int request_id = 0;
  std::string url;
  std::string location;
  std::string path;
  std::string host;
  tcp_socket* tcp = nullptr;
  // Shared count of a request's connects: on_connect_slow writes the new value into every link of
  // the id.
  unsigned char connect_times = 0;
  unsigned char timeout_times = 0;
  // Index into addrs; its users take it modulo kAddresses.
  unsigned char ip_index = 0;
  int max_speed = 0;
  int http_status = 0;
  int connect_elapse = 0;
  int recv_elapse = 0;
  int64_t range_start = 0;
  // Inclusive last byte, as in the Range header; a negative value asks for everything up to the
  // end of the file.
  int64_t range_end = -1;
  // Set from a Content-Range total; a size taken from Content-Length goes to on_file_size but is
  // not stored here.
  int64_t file_size = 0;
  // Stays 0 until a Content-Length is seen, and 0 is read as length unknown.
  int64_t content_length = 0;
  // Body bytes accepted so far, header excluded; added to data_base it gives the file offset of
  // the next chunk.
  int64_t received = 0;
  void* user_data = nullptr;
  http_on_file_size on_file_size = nullptr;
  http_on_data on_data = nullptr;
  http_on_complete on_complete = nullptr;
  http_on_error on_error = nullptr;
  http_recv_hold recv_hold = nullptr;
  // Filled by dns(); address and port are used in host byte order, which is why Ip() swaps before
  // printing and the port is logged as it is.
  struct sockaddr_in addrs[kAddresses];

  // Renewed on every connect and never 0 once connected, so a link copied from another still gets
  // an identity of its own.
  uint32_t serial = 0;
  uint16_t port = 80;
  int redirects = 0;
  bool connected = false;
  bool header_done = false;
  bool finished = false;     // an error was reported or the body is complete
  bool ignore_body = false;  // a 2xx/3xx status the client does not use
  // First byte named in the Range header that was sent; a 206 must start exactly here.
  int64_t requested_start = 0;
  int64_t data_base = 0;  // file offset of the first body byte
  std::string header;     // header bytes collected across reads
};

// The socket layer's request lock, as the thread-safety analysis sees it.
class CAPABILITY("mutex") RequestLock {
 public:
  void Lock() ACQUIRE() { lock_mutex(socket_layer_request_lock()); }
  void Unlock() RELEASE() { unlock_mutex(socket_layer_request_lock()); }
};
// Holds no state itself: the mutex belongs to the socket layer, so this table and that layer are
// guarded by one lock.
RequestLock g_lock;

// A null entry is a free slot. A record gets in through Place and out through FreeRequest, which
// keep g_used in step.
http_request* g_http_request[kSlots] GUARDED_BY(g_lock);
int g_next_id GUARDED_BY(g_lock) = kFirstRequestId;
uint32_t g_next_serial GUARDED_BY(g_lock) = 1;
// Atomic so that http_requests_in_use can read it without taking the lock.
std::atomic<int> g_used{0};

void Lock() ACQUIRE(g_lock) { g_lock.Lock(); }
void Unlock() RELEASE(g_lock) { g_lock.Unlock(); }

class SCOPED_CAPABILITY Locked {
 public:
  Locked() ACQUIRE(g_lock) { Lock(); }
  ~Locked() RELEASE() { Unlock(); }
};

// The serial travels through the socket layer as a pointer-sized word; it is cast back in FindBy
// and must never be dereferenced.
void* SerialWord(uint32_t serial) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(serial));
}

// Null means the connection has gone or its slot has a new holder. The result holds good until the
// lock is next released.
http_request* Find(int slot, uint32_t serial) REQUIRES(g_lock) {
  if (slot < 0 || slot >= kSlots) return nullptr;
  http_request* r = g_http_request[slot];
  return r != nullptr && r->serial == serial ? r : nullptr;
}

http_request* FindBy(int slot, void* user) REQUIRES(g_lock) {
  return Find(slot, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user)));
}

// Reserves nothing: the slot must be filled by Place before the lock is released, or another
// thread may be given the same one.
int FreeSlot() REQUIRES(g_lock) {
  for (int i = 0; i < kSlots; ++i)
    if (g_http_request[i] == nullptr) return i;
  return -1;
}

std::string Ip(const struct sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = "";
  const uint32_t net = htonl(addr.sin_addr.s_addr);
  inet_ntop(AF_INET, &net, text, sizeof(text));
  return text;
}

// Closes the connection's socket and empties its slot.
void FreeRequest(http_request* r) REQUIRES(g_lock) {
  HLOG(LOG_INFO, "[%s], index: %d", "free_http_request", r->index);
  // The socket is closed before the record is deleted, and the pointer is cleared so that it
  // cannot be closed twice.
  if (r->tcp != nullptr) tcp_close(r->tcp);
  r->tcp = nullptr;
  if (r->index >= 0 && r->index < kSlots && g_http_request[r->index] == r) {
    g_http_request[r->index] = nullptr;
    g_used.fetch_sub(1);
  }
  delete r;
}

// Called after a successful connect with the lock still held: a callback on the socket thread
// waits for the lock, so it cannot miss a record that is not in the table yet.
void Place(http_request* r) REQUIRES(g_lock) {
  g_http_request[r->index] = r;
  g_used.fetch_add(1);
}

// The caller's callbacks run with the table lock released, on copies of
// the connection's fields; the connection may be gone afterwards, so
// callers look it up again by slot and serial.
template <class Callback, class... Args>
void CallUnlocked(Callback cb, Args... args) REQUIRES(g_lock) {
  // The arguments are already copies here, so they outlive the connection. Unlock gives up one
  // level of the recursive lock, so other threads get in during the callback when the caller holds
  // it exactly once.
  if (cb == nullptr) return;
  Unlock();
  cb(args...);
  Lock();
}

// Marks the connection finished before the callback, so data arriving meanwhile is dropped and no
// second error follows from a close. Afterwards r may be freed if it is in the table; a record not
// yet placed there still belongs to the caller.
void ReportError(http_request* r, int code) REQUIRES(g_lock) {
  r->finished = true;
  CallUnlocked(r->on_error, r->user_data, r->request_id, code);
}

// The cast matters: with a signed char, bytes from 0x80 up would be negative and be refused as
// control bytes.
bool ValidUrlChar(char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F; }

// http://host[:port]/path; host and path without blanks or control bytes,
// so nothing from outside can add lines to the request.
bool http_parse_url(const std::string& url, std::string* host, std::string* path, uint16_t* port) {
  static const char kScheme[] = "http://";
  const size_t schemeLen = sizeof(kScheme) - 1;
  if (url.size() < schemeLen || strncasecmp(url.c_str(), kScheme, schemeLen) != 0) return false;
  const size_t slash = url.find('/', schemeLen);
  if (slash == std::string::npos) return false;
  for (char c : url)
    if (!ValidUrlChar(c)) return false;
  std::string hostPart = url.substr(schemeLen, slash - schemeLen);
  unsigned value = 80;
  const size_t colon = hostPart.rfind(':');
  if (colon != std::string::npos) {
    const std::string digits = hostPart.substr(colon + 1);
    // Five digits at most keep the value below 100000, so the sum cannot overflow before the range
    // check: 65536 is refused there, 655360 already here.
    if (digits.empty() || digits.size() > 5) return false;
    value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    hostPart.resize(colon);
  }
  if (hostPart.empty()) return false;
  *host = hostPart;
  *path = url.substr(slash);
  *port = static_cast<uint16_t>(value);
  return true;
}

// Resolves r->host into r->addrs with the table lock released; the caller
// looks its connections up again afterwards.
int ResolveUnlocked(http_request* r, int* elapse) REQUIRES(g_lock) {
  // r must not be in the table yet: with the lock released, another thread could free a placed
  // record while dns() is writing into it.
  Unlock();
  const int n = dns(r->host.c_str(), r->port, r->addrs, kAddresses, elapse);
  Lock();
  return n;
}

// text is a printf format that must take, in this order, the step, request id, host, address
// index, IP, port and elapsed time; a format with other fields would misread the arguments.
void LogAddresses(const http_request* r, const char* step, const char* text, int elapse) {
  for (int i = 0; i < kAddresses; ++i)
    HLOG(LOG_INFO, text, step, r->request_id, r->host.c_str(), i, Ip(r->addrs[i]).c_str(),
         static_cast<unsigned>(r->addrs[i].sin_port), elapse);
}

void on_tcp_connect(void* user, int slot, int code, int elapsed);
void on_tcp_recv(void* user, int slot, int error, const char* data, int len, int elapsed);
void on_tcp_close(void* user, int slot, int byPeer, int elapsed);
void on_tcp_error(void* user, int slot, int code, int elapsed);

// Lock held; r->index names the slot it will hold. 0, or -1 with no socket.
int connect_http_server(http_request* r) REQUIRES(g_lock) {
  r->connect_times++;
  r->serial = g_next_serial++;
  // When the counter wraps past its largest value it yields 0, which is skipped.
  if (r->serial == 0) r->serial = g_next_serial++;
  const struct sockaddr_in& addr = r->addrs[r->ip_index % kAddresses];
  HLOG(LOG_INFO, "[%s], request: %d, ip: %s, port: %u, use ip %d, connect times: %d",
       "connect_http_server", r->request_id, Ip(addr).c_str(), static_cast<unsigned>(addr.sin_port),
       r->ip_index, r->connect_times);
  r->tcp = tcp_create(SerialWord(r->serial), r->index, &on_tcp_connect, &on_tcp_recv, &on_tcp_close,
                      &on_tcp_error);
  if (r->tcp == nullptr) return -1;
  // Speed cap and hold callback are set before connecting, so they are in place before the first
  // byte can arrive.
  tcp_set_speed(r->tcp, r->max_speed);
  tcp_set_recv_hold(r->tcp, r->recv_hold);
  // On failure the socket is closed here, but the record stays with the caller, who has to delete
  // it because it was never placed.
  if (tcp_connect(r->tcp, &addr, kConnectTimeoutMs) != 0) {
    tcp_close(r->tcp);
    r->tcp = nullptr;
    return -1;
  }
  return 0;
}

bool Append(char* buf, size_t* used, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool Append(char* buf, size_t* used, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buf + *used, kRequestText - *used, format, args);
  va_end(args);
  // vsnprintf returns the length it wanted, without the terminator. With 100 bytes left, 99 fit,
  // while 100 means the text was cut; used then stays as it was.
  if (n < 0 || static_cast<size_t>(n) >= kRequestText - *used) return false;
  *used += static_cast<size_t>(n);
  return true;
}

// Lock held. 0, or the error code for the caller.
int send_http_request(http_request* r) REQUIRES(g_lock) {
  char text[kRequestText];
  size_t used = 0;
  // Nothing has been received when a fresh link sends, so this is range_start: 500 with range_end
  // 999 asks for "bytes=500-999", which is 500 bytes.
  const int64_t from = r->range_start + r->received;
  bool ok = Append(text, &used,
                   "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE "
                   "5.00; Windows 98)\r\nAccept: */*\r\n",
                   r->path.c_str(), r->host.c_str());
  if (ok && r->range_end >= 0)
    ok = Append(text, &used, "Range: bytes=%lld-%lld\r\n", static_cast<long long>(from),
                static_cast<long long>(r->range_end));
  else if (ok)
    ok = Append(text, &used, "Range: bytes=%lld-\r\n", static_cast<long long>(from));
  // The empty line ends the request. Asking the server to close afterwards fits the
  // one-request-per-connection design and gives a body of unknown length its end.
  if (ok) ok = Append(text, &used, "Connection: close\r\n\r\n");
  if (!ok) return HTTP_ERR_FORMAT;
  r->requested_start = from;
  HLOG(LOG_INFO, "[%s], request[%d] send http request, request info: %s", "send_http_request",
       r->request_id, http_strip_queries(std::string(text, used)).c_str());
  tcp_set_receive_timeout(r->tcp, kRecvTimeoutMs);
  tcp_set_receive_bytes(r->tcp, kRequestExpectBytes);
  // There is no second attempt for the rest of the text, so a short send counts as an error just
  // like a failed one.
  const int sent = tcp_send(r->tcp, text, static_cast<int>(used), 0);
  return sent < static_cast<int>(used) ? HTTP_ERR_SEND : 0;
}

// Ends the race between links: without this, losing links would connect later and send the same
// request again, delivering the range twice.
void FreeSiblings(const http_request* keep) REQUIRES(g_lock) {
  for (int i = 0; i < kSlots; ++i) {
    http_request* other = g_http_request[i];
    if (other != nullptr && other != keep && other->request_id == keep->request_id)
      FreeRequest(other);
  }
}

bool HasSibling(const http_request* r) REQUIRES(g_lock) {
  for (int i = 0; i < kSlots; ++i) {
    const http_request* other = g_http_request[i];
    if (other != nullptr && other != r && other->request_id == r->request_id) return true;
  }
  return false;
}

// Opens a backup link to the next address while the slow one keeps trying. The first connect
// leaves the count at 1, so the backups use address 1, then 2, then 3 % 3 = 0; with the count at 4
// no more are opened. With no free slot or memory the request simply carries on with the links it
// has.
void on_connect_slow(http_request* r) REQUIRES(g_lock) {
  if (r->connect_times > kMaxBackupAttempts) return;
  const int slot = FreeSlot();
  if (slot < 0) return;
  http_request* copy = new (std::nothrow) http_request(*r);
  if (copy == nullptr) return;
  // The copy also took over the socket pointer; left in place, two records would close the same
  // socket.
  copy->tcp = nullptr;
  copy->index = slot;
  copy->ip_index = static_cast<unsigned char>(r->connect_times % kAddresses);
  HLOG(LOG_ERROR, "[%s], request[%d], new backup link, use ip %d", "on_connect_failed",
       r->request_id, copy->ip_index);
  const int rc = connect_http_server(copy);
  // Read before the copy may be deleted; a failed attempt counts too, so the next slow report
  // moves on to another address.
  const unsigned char attempts = copy->connect_times;
  if (rc != 0) {
    HLOG(LOG_ERROR, "[%s], create new connection failed !!!", "on_connect_failed");
    delete copy;
  } else {
    Place(copy);
  }
  // Any link may be the next to report slow, so all of them must carry the same count.
  for (int i = 0; i < kSlots; ++i)
    if (g_http_request[i] != nullptr && g_http_request[i]->request_id == r->request_id)
      g_http_request[i]->connect_times = attempts;
}

// Code 0 is a connection made, -1 a connect that is slow but still running, and -2 a connect
// time-out.
void on_tcp_connect(void* user, int slot, int code, int elapsed) {
  Locked lock;
  http_request* r = FindBy(slot, user);
  if (r == nullptr) return;
  if (code == 0) {
    HLOG(LOG_INFO, "[%s], request[%d] connect ok, index: %d, elapse %d ms", "on_tcp_connect",
         r->request_id, slot, elapsed);
    r->connected = true;
    // The siblings go before the request is sent, so a single link of the id asks for data.
    FreeSiblings(r);
    r->connect_elapse = elapsed;
    const int rc = send_http_request(r);
    if (rc != 0) ReportError(r, rc);
  } else if (code == -1) {
    on_connect_slow(r);
  } else if (code == -2) {
    HLOG(LOG_ERROR, "[%s], connect timeout, request[%d], index: %d, elapse: %d",
         "on_connect_failed", r->request_id, slot, elapsed);
    // Time-outs are counted per request, not per link: every link gets the increment, and a backup
    // link starts with the count copied from its origin.
    for (int i = 0; i < kSlots; ++i)
      if (g_http_request[i] != nullptr && g_http_request[i]->request_id == r->request_id)
        g_http_request[i]->timeout_times++;
    // Reported once, when the count first passes 2.
    if (r->timeout_times == kMaxConnectTimeouts) {
      HLOG(LOG_ERROR, "[%s], request[%d] connect timeout over 3 times, notify caller falied",
           "on_connect_failed", r->request_id);
      ReportError(r, HTTP_ERR_CONNECT_TIMEOUT);
    }
  }
}

// Follows a 301/302 on a new connection in the same slot, same id. Lock
// held; r is freed in every case.
void handle_http_redirect(http_request* r, const http_response_head& head) REQUIRES(g_lock) {
  const int slot = r->index;
  const uint32_t serial = r->serial;
  if (!head.has_location) {
    HLOG(LOG_ERROR, "[%s], request[%d] get location failed !!!", "handle_http_redirect",
         r->request_id);
    ReportError(r, HTTP_ERR_NO_LOCATION);
    return;
  }
  // Stored before the checks below, so get_http_request_info can show the target even when it is
  // not followed.
  r->location = head.location;
  HLOG(LOG_INFO, "[%s], request[%d] get location ok, locaiton: %s", "handle_http_redirect",
       r->request_id, http_strip_queries(r->location).c_str());
  // The count is carried from hop to hop: with 0 to 4 redirects behind it the connection follows
  // another, and the sixth redirect in a row is refused.
  if (r->redirects >= kMaxRedirects) {
    HLOG(LOG_ERROR, "[%s], request[%d] too many redirects: %d", "handle_http_redirect",
         r->request_id, r->redirects);
    ReportError(r, HTTP_ERR_REDIRECT);
    return;
  }
  // Starts from a fresh record rather than a copy, so header state, byte counts, connect counts
  // and time-outs of the old connection do not leak into the new one.
  http_request* copy = new (std::nothrow) http_request;
  if (copy == nullptr) {
    HLOG(LOG_ERROR, "[%s], can not new http request for 302 !!! ", "handle_http_redirect");
    ReportError(r, HTTP_ERR_REDIRECT);
    return;
  }
  copy->request_id = r->request_id;
  copy->url = r->url;
  copy->location = r->location;
  copy->max_speed = r->max_speed;
  copy->range_start = r->range_start;
  copy->range_end = r->range_end;
  copy->user_data = r->user_data;
  copy->on_file_size = r->on_file_size;
  copy->on_data = r->on_data;
  copy->on_complete = r->on_complete;
  copy->on_error = r->on_error;
  copy->recv_hold = r->recv_hold;
  copy->redirects = r->redirects + 1;
  int code = 0;
  int elapse = 0;
  if (!http_parse_url(copy->location, &copy->host, &copy->path, &copy->port)) {
    HLOG(LOG_ERROR, "[%s], request[%d] parse location url failed !!! locaiton: %s",
         "handle_http_redirect", r->request_id, http_strip_queries(copy->location).c_str());
    code = HTTP_ERR_URL;
  } else if (ResolveUnlocked(copy, &elapse) == 0) {
    HLOG(LOG_ERROR, "[%s], redirected url dns failed, elapse: %d ms", "handle_http_redirect",
         elapse);
    code = HTTP_ERR_DNS;
  } else {
    LogAddresses(copy, "handle_http_redirect",
                 "[%s], request[%d] redirected url dns ok, host: %s => ip[%d]: %s, port: %u, "
                 "elapse: %d ms",
                 elapse);
  }
  r = Find(slot, serial);
  if (r == nullptr) {  // closed by the caller during the look-up
    delete copy;
    return;
  }
  if (code != 0) {
    // The copy is not in the table, so the callback cannot free it; r can be freed there and is
    // looked up again.
    ReportError(r, code);
    r = Find(slot, serial);
    if (r != nullptr) FreeRequest(r);
    delete copy;
    return;
  }
  // The lock is not released between emptying the slot and placing the copy, so no other request
  // can take it. The new serial makes late callbacks of the old socket miss.
  FreeRequest(r);
  copy->index = slot;
  if (connect_http_server(copy) != 0) {
    HLOG(LOG_ERROR, "[%s], redirected failed, create new connection failed !!!",
         "handle_http_redirect");
    // The callback runs after the record is deleted, so what it needs is saved first.
    const http_on_error cb = copy->on_error;
    void* user = copy->user_data;
    const int id = copy->request_id;
    delete copy;
    CallUnlocked(cb, user, id, static_cast<int>(HTTP_ERR_REDIRECT));
    return;
  }
  Place(copy);
}

// The header of r is complete (lock held). True when body bytes may follow
// on this connection.
bool handle_http_header(http_request* r, int64_t bodyInChunk) REQUIRES(g_lock) {
  const int slot = r->index;
  const uint32_t serial = r->serial;
  HLOG(LOG_INFO, "[%s], request[%d], http header: %s", "handle_http_header", r->request_id,
       http_strip_queries(r->header).c_str());
  http_response_head head;
  http_parse_response_head(r->header, &head);
  // The swap gives the buffer's memory back at once instead of keeping it for the whole download.
  std::string().swap(r->header);
  if (head.status < 0) {
    ReportError(r, HTTP_ERR_HEADER);
    return false;
  }
  r->http_status = head.status;
  if (head.status < 200 || head.status > 399) {
    ReportError(r, HTTP_ERR_STATUS);
    return false;
  }
  if (head.status == 301 || head.status == 302) {
    handle_http_redirect(r, head);
    return false;
  }
  if (head.status != 200 && head.status != 206) {
    // Nothing here is file content, so handle_http_data drops the bytes; a 304 is one such status.
    r->ignore_body = true;
    return true;
  }
  const bool hasTotal = head.has_content_range && head.range_total >= 0;
  // Accepting another first byte would hand the client data under wrong file offsets. A 206
  // without a total is refused as well, so the code below can rely on one.
  if (head.status == 206 && (!hasTotal || head.range_first != r->requested_start)) {
    HLOG(LOG_ERROR, "[%s], request[%d] content-range does not match the range asked for",
         "handle_http_normal", r->request_id);
    ReportError(r, HTTP_ERR_STATUS);
    return false;
  }
  // A 200 carries the file from its first byte, whatever range was asked.
  r->data_base = head.status == 206 ? head.range_first : 0;
  if (hasTotal) {
    r->file_size = head.range_total;
    HLOG(LOG_INFO, "[%s], request[%d] get filesize ok, filesize: %lld", "handle_http_normal",
         r->request_id, static_cast<long long>(r->file_size));
    // The client may close the request inside this callback, hence the new look-up.
    CallUnlocked(r->on_file_size, r->user_data, r->request_id, r->file_size);
    r = Find(slot, serial);
    if (r == nullptr) return false;
  }
  tcp_set_receive_timeout(r->tcp, kRecvTimeoutMs);
  if (head.has_content_length) {
    r->content_length = head.content_length;
    // The read that ended the header may already hold body bytes. With a length of 1000 and 200
    // bytes in this chunk, 800 are still awaited.
    tcp_set_receive_bytes(r->tcp, r->content_length - bodyInChunk);
    HLOG(LOG_INFO, "[%s], request[%d] get content-length ok, content-length: %lld",
         "handle_http_normal", r->request_id, static_cast<long long>(r->content_length));
    // Reached by a 200, whose body is the whole file, so its length is the file size.
    if (!hasTotal) {
      CallUnlocked(r->on_file_size, r->user_data, r->request_id, r->content_length);
      r = Find(slot, serial);
      if (r == nullptr) return false;
    }
  } else {
    // Length unknown: the body runs to the close, a stall still times out.
    tcp_set_receive_bytes(r->tcp, INT64_MAX);
  }
  return true;
}

void handle_http_data(http_request* r, const char* data, int64_t len) REQUIRES(g_lock) {
  if (r->ignore_body || r->finished || len <= 0) return;
  if (r->content_length > 0) {
    const int64_t left = r->content_length - r->received;
    if (left <= 0) return;
    // With a length of 1000 and 900 received, a chunk of 150 is cut to 100.
    if (len > left) len = left;  // bytes past the body are not the file's
  }
  const int slot = r->index;
  const uint32_t serial = r->serial;
  // Taken before received grows: for a 206 starting at 5000 with 300 bytes received, this chunk
  // goes out at offset 5300.
  const int64_t offset = r->data_base + r->received;
  r->received += len;
  const bool complete = r->content_length > 0 && r->received >= r->content_length;
  // Set before the lock is released for on_data, so a close or error seen in the meantime is not
  // reported against a full body.
  if (complete) r->finished = true;
  if (r->on_data != nullptr) {
    CallUnlocked(r->on_data, r->user_data, r->request_id, offset, data, static_cast<int>(len));
    r = Find(slot, serial);
    if (r == nullptr) return;
  }
  if (!complete) return;
  HLOG(LOG_INFO, "[%s], request[%d], http download complete !!! recieved: %lld, elapse: %d ms",
       "handle_http_data", r->request_id, static_cast<long long>(r->received), r->recv_elapse);
  const int id = r->request_id;
  CallUnlocked(r->on_complete, r->user_data, id);
  // Takes the recursive lock a second time. If on_complete has already closed the id, no slot
  // matches and nothing happens.
  close_http_request(id);
}

void on_tcp_recv(void* user, int slot, int error, const char* data, int len, int elapsed) {
  Locked lock;
  http_request* r = FindBy(slot, user);
  if (r == nullptr || r->finished) return;
  if (error != 0) {
    HLOG(LOG_INFO, "[%s], request[%d] recv failed !!! index: %d, elapse %d ms", "on_tcp_recv",
         r->request_id, slot, elapsed);
    ReportError(r, HTTP_ERR_RECV);
    return;
  }
  r->recv_elapse = elapsed;
  if (data == nullptr || len <= 0) return;
  const char* body = data;
  int64_t bodyLen = len;
  if (!r->header_done) {
    size_t bodyAt = 0;
    // Below 0 the header is too large, 0 means more reads are needed, and above 0 it is complete
    // with bodyAt marking where the body starts in this chunk.
    const int got = http_collect_header(&r->header, data, static_cast<size_t>(len), &bodyAt);
    if (got < 0) {
      HLOG(LOG_ERROR, "[%s], request[%d] http header over %d bytes", "handle_http_header",
           r->request_id, static_cast<int>(kHttpMaxHeader));
      std::string().swap(r->header);
      ReportError(r, HTTP_ERR_HEADER);
      return;
    }
    if (got == 0) return;
    body = data + bodyAt;
    bodyLen = len - static_cast<int64_t>(bodyAt);
    // Set before handle_http_header, which may release the lock.
    r->header_done = true;
    const uint32_t serial = r->serial;
    // On false r may already be freed, so it must not be touched again.
    if (!handle_http_header(r, bodyLen)) return;
    r = Find(slot, serial);
    if (r == nullptr) return;
  }
  // bodyLen is 0 when the chunk ended with the header; handle_http_data returns at once then.
  handle_http_data(r, body, bodyLen);
}

void on_tcp_close(void* user, int slot, int byPeer, int) {
  Locked lock;
  http_request* r = FindBy(slot, user);
  if (r == nullptr) return;
  HLOG(LOG_ERROR, "[%s], request[%d], index: %d", "on_tcp_close", r->request_id, slot);
  const uint32_t serial = r->serial;
  // A close by the server is an error before the header is complete or while counted bytes are
  // missing, for example 900 of 1000. With an unknown length it is the normal end of the body.
  if (byPeer && !r->finished &&
      (!r->header_done || (r->content_length > 0 && r->received < r->content_length))) {
    ReportError(r, HTTP_ERR_SHORT_BODY);
    r = Find(slot, serial);
  }
  if (r != nullptr) FreeRequest(r);
}

void on_tcp_error(void* user, int slot, int, int) {
  Locked lock;
  http_request* r = FindBy(slot, user);
  if (r == nullptr) return;
  HLOG(LOG_ERROR, "[%s], request[%d], index: %d", "on_tcp_error", r->request_id, slot);
  const uint32_t serial = r->serial;
  // A link that fails to connect while a sibling still tries is only dropped.
  if (!r->finished && (r->connected || !HasSibling(r))) {
    ReportError(r, HTTP_ERR_SOCKET);
    r = Find(slot, serial);
  }
  if (r != nullptr) FreeRequest(r);
}

}  // namespace

// The table is static and starts empty, so there is nothing to prepare.
void init_http_module() {}

// Frees the connections without calling on_error or on_complete; clients get no notice of the
// stop.
void uninit_http_module() {
  Locked lock;
  for (int i = 0; i < kSlots; ++i)
    if (g_http_request[i] != nullptr) FreeRequest(g_http_request[i]);
}

int create_http_request(const char* url, http_request_param* param) {
  if (url == nullptr || param == nullptr) return -1;
  HLOG(LOG_INFO, "[%s], url: %s", "create_http_request", http_strip_queries(url).c_str());
  Locked lock;
  // An early refusal that saves the look-up. The lock is released during the look-up, so the slot
  // is chosen again afterwards.
  if (FreeSlot() < 0) return -1;
  http_request* r = new (std::nothrow) http_request;
  if (r == nullptr) return -1;
  // Provisional, so that an error callback has an id to pass. A failed call does not use the id
  // up, and a later request can get the same number.
  r->request_id = g_next_id;
  r->url = url;
  r->max_speed = param->max_speed;
  r->range_start = param->range_start;
  r->range_end = param->range_end;
  r->user_data = param->user_data;
  r->on_file_size = param->on_file_size;
  r->on_data = param->on_data;
  r->on_complete = param->on_complete;
  r->on_error = param->on_error;
  r->recv_hold = param->recv_hold;
  if (!http_parse_url(r->url, &r->host, &r->path, &r->port)) {
    // r is not in the table, so it survives whatever the callback does and is deleted here.
    ReportError(r, HTTP_ERR_URL);
    delete r;
    return -1;
  }
  int elapse = 0;
  if (ResolveUnlocked(r, &elapse) == 0) {
    HLOG(LOG_INFO, "[%s], dns failed, elapse: %d ms", "create_http_request", elapse);
    ReportError(r, HTTP_ERR_DNS);
    delete r;
    return -1;
  }
  LogAddresses(r, "create_http_request",
               "[%s], request[%d] dns ok, host: %s => ip[%d]: %s, port: %u, elapse: %d ms", elapse);
  r->index = FreeSlot();
  // Another call may have taken the id during the look-up: if two calls both start with 1000, the
  // first to finish keeps it and the second gets 1001.
  r->request_id = g_next_id;
  if (r->index < 0 || connect_http_server(r) != 0) {
    HLOG(LOG_ERROR, "[%s], connect server failed !!!", "create_http_request");
    delete r;
    return -1;
  }
  Place(r);
  // The lock has been held since the slot and id were read, so both are still unused by others.
  return g_next_id++;
}

void close_http_request(int id) {
  HLOG(LOG_INFO, "[%s], request: %d", "close_http_request", id);
  Locked lock;
  for (int i = 0; i < kSlots; ++i)
    if (g_http_request[i] != nullptr && g_http_request[i]->request_id == id)
      FreeRequest(g_http_request[i]);
}

int get_http_request_info(int id, http_request_info** out) {
  Locked lock;
  for (int i = 0; i < kSlots; ++i) {
    const http_request* r = g_http_request[i];
    if (r == nullptr || r->request_id != id) continue;
    // A null out turns the call into a test of whether the id has a connection.
    if (out == nullptr) return 0;
    http_request_info* info = new (std::nothrow) http_request_info();
    if (info == nullptr) return -1;
    // The strings are copies, so the record stays valid after the request closes; the caller hands
    // it to free_http_request_info.
    info->url = r->url.empty() ? nullptr : strdup(r->url.c_str());
    info->location = r->location.empty() ? nullptr : strdup(r->location.c_str());
    const struct sockaddr_in& addr = r->addrs[r->ip_index % kAddresses];
    info->ip = addr.sin_addr.s_addr;
    info->port = addr.sin_port;
    info->http_status = r->http_status;
    *out = info;
    return 0;
  }
  return -1;
}

void free_http_request_info(http_request_info* info) {
  if (info == nullptr) return;
  // strdup memory needs free, while the record came from new and needs delete.
  free(info->url);
  free(info->location);
  delete info;
}

void set_http_request_speed(int id, int bytesPerSecond) {
  HLOG(LOG_INFO, "[%s], request: %d, max speed: %d", "set_http_request_speed", id, bytesPerSecond);
  Locked lock;
  for (int i = 0; i < kSlots; ++i) {
    http_request* r = g_http_request[i];
    if (r == nullptr || r->request_id != id) continue;
    // Also stored, because backup links and redirected connections take their cap from the record.
    // Placed connections have a socket, so tcp is not null here.
    r->max_speed = bytesPerSecond;
    tcp_set_speed(r->tcp, bytesPerSecond);
  }
}

int http_requests_in_use() { return g_used.load(); }
