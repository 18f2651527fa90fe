/*
 * A small HTTP server driven by one caller that repeats mg_poll_server. Each pass waits for socket
 * events, receives and parses requests, calls the handler, sends buffered answers and finally
 * frees finished connections. The handler's result steers a connection: MG_MORE keeps it open for
 * MG_POLL calls in later passes, other results close it once its output is sent. Writes only fill
 * a buffer, and the pass does the sending. Connection records are deleted only at the end of a
 * pass or when the server is destroyed, so a pointer stays valid during the handler's call.
 */
#include "platform/httpserver/HttpServerKit.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "platform/httpserver/HttpRequestParser.h"
#include "publiclib/WakeEvent.h"

namespace {

// A connection reads until its request is complete or bad. It is then served over several passes
// (kServing) or goes straight to kClosing, which still sends the buffered output. kDead drops that
// output and waits for removal.
enum ConnState { kReading, kServing, kClosing, kDead };

// Extends the public record, so the mg_ functions can cast an mg_connection back to Conn. The
// request pointers in the public part refer to strings inside parser and live as long as this
// object.
struct Conn : mg_connection {
  int fd = -1;  // -1 once closed
  ConnState state = kReading;
  httpkit::HttpRequestParser parser;
  std::string out;
  int64_t acceptedMs = 0;
  in_addr_t peer = 0;  // client address, network order
};

// Without a wake-up descriptor a pass waits at most this long, so that
// mg_wakeup_server is still seen soon.
const int kNoWakeWaitMs = 50;

// Connections accepted in one pass, so a client that reconnects as fast as
// it is evicted cannot keep the pass from the others.
const int kMaxAcceptsPerPass = kMaxConnections;

int64_t NowMs() {
  timespec ts;
  // The monotonic clock keeps the deadlines unaffected when the system time is changed.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const char kBadRequest[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kNotAllowed[] =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kOptions[] =
    "HTTP/1.1 200 OK\r\nAllow: GET, POST, HEAD, OPTIONS\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

bool IsFormBody(const mg_connection* conn) {
  const char* type = mg_get_header(conn, "Content-Type");
  // A body without a Content-Type counts as a form. Only the 33 characters of the type are
  // compared, so a following "; charset=UTF-8" is accepted.
  return type == nullptr || strncasecmp(type, "application/x-www-form-urlencoded", 33) == 0;
}

void AddressText(const sockaddr_in& a, char* ip, size_t ipLen, unsigned short* port) {
  if (inet_ntop(AF_INET, &a.sin_addr, ip, static_cast<socklen_t>(ipLen)) == nullptr) ip[0] = 0;
  *port = ntohs(a.sin_port);
}

}  // namespace

struct mg_server {
  void* param = nullptr;
  mg_handler_t handler = nullptr;
  int listenFd = -1;
  std::vector<Conn*> conns;  // in accept order
  publiclib::WakeEvent wake;
};

namespace {

int Call(mg_server* s, Conn* c, mg_event ev) {
  // Without a handler, requests get the standard answers of Dispatch.
  return s->handler != nullptr ? s->handler(c, ev) : MG_FALSE;
}

void Flush(Conn* c) {
  while (!c->out.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; otherwise SIGPIPE could end the
    // process.
    ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c->out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket is full: the rest stays in out, and the next pass asks poll for POLLOUT.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    c->out.clear();
    c->state = kDead;  // peer gone (EPIPE, ECONNRESET ...)
    return;
  }
}

void Dispatch(mg_server* s, Conn* c) {
  const httpkit::HttpRequest& r = c->parser.request();
  // The request fields are filled only here, so an MG_RECV call before this sees them still zero.
  mg_set_request(c, r);
  int result = Call(s, c, MG_REQUEST);
  if (result == MG_MORE) {
    c->state = kServing;
    return;
  }
  if (result == MG_FALSE) {
    // The proxy test comes first, so an OPTIONS request in absolute form gets 405 rather than the
    // option list.
    if (r.isProxy) {
      c->out.append(kNotAllowed);
    } else if (r.method == "OPTIONS") {
      c->out.append(kOptions);
    } else {
      c->out.append(kNotFound);
    }
  }
  c->state = kClosing;
}

void Receive(mg_server* s, Conn* c) {
  char buf[4096];
  // At most 16 reads of 4096 bytes, 64 KiB, per pass, so one fast sender cannot hold up the
  // others. poll reports what is left in the next pass.
  for (int rounds = 0; rounds < 16; ++rounds) {
    ssize_t n = recv(c->fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c->state = kDead;  // client closed or failed
      return;
    }
    // Bytes after the request are read and dropped; left unread, they would make poll return at
    // once in each pass and hide the client's close.
    if (c->state != kReading) continue;  // one request per connection
    httpkit::HttpRequestParser::Result r = c->parser.Feed(buf, static_cast<size_t>(n));
    Call(s, c, MG_RECV);
    if (r == httpkit::HttpRequestParser::kBad) {
      c->out.append(kBadRequest);
      c->state = kClosing;
    } else if (r == httpkit::HttpRequestParser::kComplete) {
      Dispatch(s, c);
    }
    if (c->state == kDead) return;
  }
}

// MG_CLOSE to the handler and the descriptor closed; the record itself goes
// at the end of the pass.
void CloseConn(mg_server* s, Conn* c) {
  // MakeRoom may have closed this connection earlier in the pass; the test keeps MG_CLOSE and
  // close from running twice.
  if (c->fd < 0) return;
  Call(s, c, MG_CLOSE);
  close(c->fd);
  c->fd = -1;
  c->state = kDead;
}

// Makes room for a new connection from addr: at the address's bound its own
// oldest connection still reading gives way, in a full table the oldest one
// still reading. False when there is no room and none can give way.
bool MakeRoom(mg_server* s, in_addr_t addr) {
  int open = 0, fromAddr = 0;
  Conn* oldest = nullptr;
  Conn* oldestOfAddr = nullptr;
  for (Conn* c : s->conns) {  // accept order: the first one found is the oldest
    // Dead records stay in the list until the end of the pass but no longer take up room.
    if (c->state == kDead) continue;
    ++open;
    const bool same = c->peer == addr;
    if (same) ++fromAddr;
    // A connection being served or sending its answer never gives way, though it counts towards
    // both bounds.
    if (c->state != kReading) continue;
    if (oldest == nullptr) oldest = c;
    if (same && oldestOfAddr == nullptr) oldestOfAddr = c;
  }
  Conn* victim;
  // The address's own bound is tested first, so a client at its bound loses one of its own
  // connections even when the table is full too.
  if (fromAddr >= kMaxConnectionsPerAddress)
    victim = oldestOfAddr;
  else if (open >= kMaxConnections)
    victim = oldest;
  else
    return true;
  if (victim == nullptr) return false;
  // The victim is only marked dead, not erased, because the pass still uses positions in conns.
  CloseConn(s, victim);
  return true;
}

void Accept(mg_server* s, int64_t now) {
  for (int accepted = 0; accepted < kMaxAcceptsPerPass; ++accepted) {
    sockaddr_in peer;
    socklen_t len = sizeof(peer);
    int fd = accept4(s->listenFd, reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      // Usually EAGAIN, meaning that no connection is waiting; after other errors the next pass
      // tries again.
      return;
    }
    if (!MakeRoom(s, peer.sin_addr.s_addr)) {
      close(fd);
      continue;
    }
    Conn* c = new (std::nothrow) Conn();
    if (c == nullptr) {
      close(fd);
      continue;
    }
    mg_connection* pub = c;
    // Clears the public part only, through the base pointer; the size of Conn here would wipe the
    // constructed parser and string.
    memset(pub, 0, sizeof(*pub));
    c->fd = fd;
    c->acceptedMs = now;
    c->peer = peer.sin_addr.s_addr;
    c->server_param = s->param;
    AddressText(peer, c->remote_ip, sizeof(c->remote_ip), &c->remote_port);
    sockaddr_in local;
    len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
      AddressText(local, c->local_ip, sizeof(c->local_ip), &c->local_port);
    s->conns.push_back(c);
  }
}

// When a connection still reading its request must have sent it.
int64_t ReadDeadline(const Conn* c) {
  // Counted from the accept, not from the last byte, so a client that sends slowly gains no time.
  // Completing the headers switches to the other limit.
  return c->acceptedMs + (c->parser.headersComplete() ? kRequestTimeoutMs : kHeaderTimeoutMs);
}

}  // namespace

mg_server* mg_create_server(void* server_param, mg_handler_t handler) {
  mg_server* s = new (std::nothrow) mg_server();
  if (s == nullptr) return nullptr;
  s->param = server_param;
  s->handler = handler;
  s->wake.Open();  // without it, waits are bounded by kNoWakeWaitMs
  return s;
}

const char* mg_set_option(mg_server* s, const char* name, const char* value) {
  if (s == nullptr || name == nullptr || value == nullptr) return "missing argument";
  if (strcmp(name, "listening_port") != 0) return "unknown option";
  char* end = nullptr;
  errno = 0;
  long port = strtol(value, &end, 10);
  // Rejects an empty text, trailing characters as in "80x", and values outside 1 to 65535.
  if (errno != 0 || end == value || *end != '\0' || port < 1 || port > 65535) return "bad port";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return "cannot create socket";
  int on = 1;
  // Lets a restarted server bind again while old connections on the port are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, SOMAXCONN) != 0) {
    close(fd);
    return "cannot bind to port";
  }
  // The former listener is closed only once the new one listens, so a failed call leaves it
  // working.
  if (s->listenFd >= 0) close(s->listenFd);
  s->listenFd = fd;
  return nullptr;
}

int mg_poll_server(mg_server* s, int milliseconds) {
  if (s == nullptr) return 0;
  int64_t now = NowMs();
  int timeout = milliseconds;
  const int wakeFd = s->wake.Fd();
  if (wakeFd < 0 && (timeout < 0 || timeout > kNoWakeWaitMs)) timeout = kNoWakeWaitMs;
  std::vector<pollfd> fds;
  fds.reserve(s->conns.size() + 2);
  const int listenAt = s->listenFd >= 0 ? static_cast<int>(fds.size()) : -1;
  if (listenAt >= 0) fds.push_back(pollfd{s->listenFd, POLLIN, 0});
  const int wakeAt = wakeFd >= 0 ? static_cast<int>(fds.size()) : -1;
  if (wakeAt >= 0) fds.push_back(pollfd{wakeFd, POLLIN, 0});
  // From here on fds[first + i] belongs to conns[i]. This holds because conns is only appended to
  // until the end of the pass.
  const size_t first = fds.size();
  for (Conn* c : s->conns) {
    short events = POLLIN;
    // POLLOUT is asked for only with output pending; an idle socket is nearly always writable and
    // would end the wait at once.
    if (!c->out.empty()) events |= POLLOUT;
    fds.push_back(pollfd{c->fd, events, 0});
    if (c->state != kReading) continue;
    const int64_t left = ReadDeadline(c) - now;
    const int leftMs = left > 0 ? static_cast<int>(left) : 0;
    // The nearest read deadline shortens the wait: with a timeout of 1000 ms and 300 ms left, poll
    // waits 300. A negative timeout waits without limit only if no connection is still reading.
    if (timeout < 0 || leftMs < timeout) timeout = leftMs;
  }
  const int ready = poll(fds.data(), fds.size(), timeout);
  // Read again because poll may have slept; the deadlines below and the accept times need the
  // present time.
  now = NowMs();
  // Only the connections polled above: those accepted below wait a pass.
  const size_t polled = s->conns.size();
  if (ready > 0) {
    if (wakeAt >= 0 && (fds[wakeAt].revents & POLLIN)) s->wake.Drain();
    for (size_t i = 0; i < polled; ++i) {
      Conn* c = s->conns[i];
      if (c->state == kDead) continue;  // gave way to a newer one
      const short rev = fds[first + i].revents;
      // POLLHUP and POLLERR come without being asked for; recv then tells whether data is left or
      // the peer is gone.
      if (rev & (POLLIN | POLLHUP | POLLERR)) Receive(s, c);
      if (c->state != kDead && (rev & POLLOUT)) Flush(c);
    }
    // Accepting comes after the loop over the polled connections, since MakeRoom may close one of
    // them.
    if (listenAt >= 0 && (fds[listenAt].revents & POLLIN)) Accept(s, now);
  }
  for (size_t i = 0; i < polled; ++i) {
    Conn* c = s->conns[i];
    // This loop also runs when poll timed out. A late request is dropped without an answer.
    if (c->state == kReading && now >= ReadDeadline(c)) c->state = kDead;
    if (c->state == kDead || c->state == kClosing) continue;
    // Goes to reading and serving connections alike. MG_TRUE ends the connection once its output
    // is sent.
    if (Call(s, c, MG_POLL) == MG_TRUE) c->state = kClosing;
  }
  std::vector<Conn*> kept;
  kept.reserve(s->conns.size());
  for (Conn* c : s->conns) {
    // Sends what the handler wrote in this pass without waiting for another poll. A closing
    // connection with output left is kept for the next pass.
    if (c->state != kDead && !c->out.empty()) Flush(c);
    if (c->state == kDead || (c->state == kClosing && c->out.empty())) {
      CloseConn(s, c);
      delete c;
    } else {
      kept.push_back(c);
    }
  }
  s->conns.swap(kept);
  return static_cast<int>(s->conns.size());
}

void mg_wakeup_server(mg_server* s) {
  // Ends a running wait early, so that serving connections get their MG_POLL sooner. The server
  // must not be destroyed during the call.
  if (s != nullptr) s->wake.Notify();
}

void mg_destroy_server(mg_server** server) {
  if (server == nullptr || *server == nullptr) return;
  mg_server* s = *server;
  for (Conn* c : s->conns) {
    // Each open connection still gets MG_CLOSE, but its unsent output is dropped.
    CloseConn(s, c);
    delete c;
  }
  s->conns.clear();
  if (s->listenFd >= 0) close(s->listenFd);
  delete s;
  *server = nullptr;
}

void mg_set_request(mg_connection* c, const httpkit::HttpRequest& r) {
  // Stores pointers, not copies, so r must stay alive and unchanged while c is used.
  c->request_method = r.method.c_str();
  c->uri = r.path.c_str();
  c->http_version = r.version.c_str();
  // Null means that there was no '?', while "/a?" gives an empty string.
  c->query_string = r.hasQuery ? r.query.c_str() : nullptr;
  c->num_headers = 0;
  const int room = static_cast<int>(sizeof(c->http_headers) / sizeof(c->http_headers[0]));
  for (const auto& h : r.headers) {
    // Headers beyond the size of the public array are left out.
    if (c->num_headers == room) break;
    c->http_headers[c->num_headers].name = h.first.c_str();
    c->http_headers[c->num_headers].value = h.second.c_str();
    ++c->num_headers;
  }
  c->content = r.body.data();
  c->content_len = r.body.size();
}

size_t mg_write(mg_connection* conn, const void* data, size_t len) {
  Conn* c = static_cast<Conn*>(conn);
  if (data != nullptr && len > 0) c->out.append(static_cast<const char*>(data), len);
  // The result is the number of bytes now waiting, earlier writes included, not the length just
  // added.
  return c->out.size();
}

size_t mg_printf(mg_connection* conn, const char* format, ...) {
  char small[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  if (n < 0) return mg_get_send_buf_len(conn);
  // n leaves out the NUL: 1023 characters fit in small, while 1024 need the second run with a
  // buffer of 1025.
  if (static_cast<size_t>(n) < sizeof(small)) return mg_write(conn, small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  // The first vsnprintf used up the argument list, so it is started again.
  va_start(args, format);
  vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  return mg_write(conn, big.data(), static_cast<size_t>(n));
}

const char* mg_get_header(const mg_connection* conn, const char* name) {
  if (conn == nullptr || name == nullptr) return nullptr;
  // The first header of that name wins, compared without regard to case. The result points into
  // the stored request.
  for (int i = 0; i < conn->num_headers; ++i)
    if (strcasecmp(conn->http_headers[i].name, name) == 0) return conn->http_headers[i].value;
  return nullptr;
}

int mg_get_var(const mg_connection* conn, const char* name, char* dst, size_t dst_len) {
  if (dst == nullptr || dst_len == 0) return -2;
  dst[0] = '\0';
  if (conn == nullptr || name == nullptr) return -1;
  int n = -1;
  if (conn->query_string != nullptr)
    n = httpkit::FindVar(conn->query_string, strlen(conn->query_string), name, dst, dst_len);
  // The body is searched only when the query lacks the name. An empty value in the query (0) or a
  // dst too small for it (-2) is already the answer.
  if (n == -1 && conn->content != nullptr && conn->content_len > 0 && IsFormBody(conn))
    n = httpkit::FindVar(conn->content, conn->content_len, name, dst, dst_len);
  return n;
}

size_t mg_get_send_buf_len(const mg_connection* conn) {
  return static_cast<const Conn*>(conn)->out.size();
}

size_t mg_get_send_buf_size(const mg_connection* conn) {
  // The space allocated for output, which can exceed the bytes waiting to be sent.
  return static_cast<const Conn*>(conn)->out.capacity();
}
