/*
 * Plays scripted answers over raw sockets and records what clients send. AcceptLoop hands a
 * connection to Serve, which reads one request, takes a response from the handler or the table,
 * runs its steps and then goes on recording until the connection ends. The recorded bytes and the
 * completion count are shared between the connection threads and the test under one mutex, with a
 * condition variable for waiters. Serve's loops check Stopping between short waits, so a stop soon
 * gets through.
 */
#include "support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace testsupport {

namespace {

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Expected request size once the header is complete: header plus the
// Content-Length body; 0 while the header is incomplete.
size_t RequestSize(const std::string& bytes) {
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t length = 0;
  // line stays below end, so the search finds a line break at end at the latest and next is never
  // npos.
  for (size_t line = 0; line < end;) {
    const size_t next = bytes.find("\r\n", line);
    static const char kName[] = "content-length:";
    // The line must be longer than the 15 characters of the name, and case is ignored. strtoul
    // skips the blanks before the number and stops at the line break.
    if (next - line > sizeof(kName) - 1 &&
        strncasecmp(bytes.c_str() + line, kName, sizeof(kName) - 1) == 0)
      length = strtoul(bytes.c_str() + line + sizeof(kName) - 1, nullptr, 10);
    line = next + 2;
  }
  // For "POST / HTTP/1.1", "Content-Length: 5" and the body "hello", end is 34, so 34 + 4 + 5 = 43
  // bytes are expected.
  return end + 4 + length;
}

}  // namespace

bool LoopbackHttpServer::SendStream(int fd, const Step& step) {
  std::vector<char> buf(64 * 1024);
  uint64_t done = 0;
  while (done < step.length && !m_loop.Stopping()) {
    // One buffer is refilled for each piece: a length of 150,000 goes out as 65,536, 65,536 and
    // 18,928 bytes.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), step.length - done));
    step.generate(step.pos + done, buf.data(), n);
    size_t off = 0;
    while (off < n && !m_loop.Stopping()) {
      struct pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, 20) != 1) continue;
      // The short poll and MSG_DONTWAIT keep a client that has stopped reading from blocking this
      // thread, so Stopping is looked at again. A partial send moves off only by what was taken.
      const ssize_t sent = send(fd, buf.data() + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (sent <= 0) return false;
      off += static_cast<size_t>(sent);
    }
    done += n;
  }
  return done == step.length;
}

std::string LoopbackHttpServer::Answer(int status, const std::string& body,
                                       const std::string& extraHeaders) {
  return "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" +
         body;
}

std::string LoopbackHttpServer::Head(int status, const std::string& headers) {
  return "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n" + headers + "\r\n";
}

LoopbackHttpServer::Response LoopbackHttpServer::Drip(const std::string& bytes, int msPerByte) {
  Response steps;
  // Two bytes with a pause of 10 become four steps: send, sleep 10, send, sleep 10.
  for (char c : bytes) {
    steps.push_back(Send(std::string(1, c)));
    steps.push_back(Sleep(msPerByte));
  }
  return steps;
}

std::string LoopbackHttpServer::Redirect(int status, const std::string& location) {
  return Answer(status, "", "Location: " + location + "\r\n");
}

LoopbackHttpServer::LoopbackHttpServer(std::vector<Response> table) : m_table(std::move(table)) {
  Start(LoopbackIp(), 0);
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : m_handler(std::move(handler)) {
  Start(LoopbackIp(), 0);
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, unsigned ip, unsigned short port)
    : m_handler(std::move(handler)) {
  Start(ip, port);
}

// The connection threads use this object's members, so they must end before the members are
// destroyed.
LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

void LoopbackHttpServer::Start(unsigned ip, unsigned short port) {
  m_ip = ip;
  // Each connection's slot exists before it counts as accepted.
  m_loop.Start(
      ip, port, [this](int fd, size_t index) { Serve(fd, index); },
      [this](size_t) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.emplace_back();
      });
}

std::string LoopbackHttpServer::Url(const std::string& path) const {
  struct in_addr in;
  in.s_addr = htonl(m_ip);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &in, text, sizeof(text));
  return "http://" + std::string(text) + ":" + std::to_string(m_loop.Port()) + path;
}

std::vector<std::string> LoopbackHttpServer::Requests() {
  // The caller gets a copy made under the lock and can examine it while connections go on
  // recording.
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

bool LoopbackHttpServer::WaitRequests(size_t n, int ms) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_complete >= n; });
}

void LoopbackHttpServer::Record(size_t index, const char* data, size_t len) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The slot for index must exist already. The lock is needed because a new connection's
  // emplace_back may move the strings.
  m_requests[index].append(data, len);
}

void LoopbackHttpServer::Serve(int fd, size_t index) {
  // Read the request: bounded by 2 s and by the client closing.
  std::string request;
  bool open = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!m_loop.Stopping() && std::chrono::steady_clock::now() < deadline) {
    // Zero means the header is still incomplete, so reading goes on whatever the size.
    const size_t want = RequestSize(request);
    if (want != 0 && request.size() >= want) break;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20) != 1) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      open = false;
      break;
    }
    request.append(buf, static_cast<size_t>(n));
    Record(index, buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted however the read ended, whether complete, closed, timed out or stopped, so
    // WaitRequests does not hang on a broken client. The recorded request may therefore be
    // partial.
    ++m_complete;
  }
  m_cond.notify_all();

  if (open) {
    // With a table of two, connections 0, 1 and 2 get entries 0, 1 and 1. Without a handler and
    // with an empty table the response has no steps and the connection only records.
    Response response;
    if (m_handler)
      response = m_handler(request);
    else if (!m_table.empty())
      response = m_table[index < m_table.size() ? index : m_table.size() - 1];
    for (const Step& step : response) {
      if (m_loop.Stopping()) break;
      if (step.kind == Step::kSend) {
        // MSG_NOSIGNAL turns a vanished client into an error here instead of a SIGPIPE that would
        // end the test process.
        if (send(fd, step.data.data(), step.data.size(), MSG_NOSIGNAL) < 0) break;
      } else if (step.kind == Step::kStream) {
        if (!SendStream(fd, step)) break;
      } else if (step.kind == Step::kSleep) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.ms);
        // Sleeping in 5 ms slices lets Stop cut a long pause short.
        while (!m_loop.Stopping() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else {
        if (step.kind == Step::kReset) {
          // Linger on with a time of zero makes the close at the end of Serve send a reset and
          // drop unsent data.
          struct linger lg = {1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        }
        // Skips the recording loop below, so the close follows at once and later steps are not
        // run.
        open = false;
        break;
      }
    }
  }
  // Keep the connection until the client closes it or the server stops.
  while (open && !m_loop.Stopping()) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20) != 1) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    Record(index, buf, static_cast<size_t>(n));
  }
  close(fd);
}

std::string LoopbackHttpServer::BodyOf(const std::string& request) {
  const size_t p = request.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : request.substr(p + 4);
}

}  // namespace testsupport
