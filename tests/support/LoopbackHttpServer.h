// A scripted HTTP server on 127.0.0.1 (ephemeral port) for tests of the
// daemon's HTTP clients.
//
// Each accepted connection is served on a thread of its own: the server reads
// the request (up to the blank line, then Content-Length body bytes; at most
// 2 s), records it, and runs one Response: a list of steps that send bytes,
// pause, close or reset. The i-th connection gets the i-th Response of the table;
// once the table is used up the last one repeats (so one redirect answer
// makes a redirect loop). A handler may choose the Response from the request
// instead. Without a Close step the connection stays open, recording what
// else arrives, until the client closes or the server stops.
//
//   LoopbackHttpServer server({{LoopbackHttpServer::Send(LoopbackHttpServer::Answer(200, "hi"))}});
//   ... client GETs server.Url("/x") ...
//   server.WaitConnections(1, 2000); server.Requests()[0] == "GET /x HTTP/1.1\r\n...";
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/AcceptLoop.h"

namespace testsupport {

class LoopbackHttpServer {
 public:
  // Fills buf with the n bytes that start at pos of a generated stream.
  typedef std::function<void(uint64_t pos, char* buf, size_t n)> Generator;
  struct Step {
    enum Kind { kSend, kSleep, kClose, kReset, kStream } kind;
    std::string data;     // kSend: bytes to send
    int ms;               // kSleep: pause
    uint64_t pos = 0;     // kStream: first byte of the generated stream
    uint64_t length = 0;  // kStream: bytes to send
    Generator generate;   // kStream
  };
  typedef std::vector<Step> Response;
  // Chooses the Response of a connection from its request bytes (on the
  // connection's thread).
  typedef std::function<Response(const std::string& request)> Handler;

  static Step Send(const std::string& bytes) { return Step{Step::kSend, bytes, 0, 0, 0, nullptr}; }
  static Step Sleep(int ms) { return Step{Step::kSleep, std::string(), ms, 0, 0, nullptr}; }
  static Step Close() { return Step{Step::kClose, std::string(), 0, 0, 0, nullptr}; }
  // Closes with a reset (linger 0) instead of an orderly end of stream.
  static Step Reset() { return Step{Step::kReset, std::string(), 0, 0, 0, nullptr}; }
  // Sends length bytes of a generated stream from pos, in 64 KB pieces, so
  // large bodies need no memory of their own.
  static Step Stream(uint64_t pos, uint64_t length, Generator generate) {
    return Step{Step::kStream, std::string(), 0, pos, length, std::move(generate)};
  }

  // "HTTP/1.1 <status> <reason>\r\nContent-Length: <n>\r\n<extra>\r\n<body>";
  // extraHeaders are complete lines, each ending in "\r\n".
  static std::string Answer(int status, const std::string& body,
                            const std::string& extraHeaders = "");
  // Status line and headers without a Content-Length, then the blank line.
  static std::string Head(int status, const std::string& headers = "");
  // A 301 or 302 to location, with an empty body.
  static std::string Redirect(int status, const std::string& location);
  // One Response that sends bytes and keeps the connection open.
  static Response Reply(const std::string& bytes) { return Response{Send(bytes)}; }
  // One Response that sends bytes one at a time, pausing msPerByte after
  // each (a server that drips), and keeps the connection open.
  static Response Drip(const std::string& bytes, int msPerByte);
  // The body of a recorded request: what follows the blank line ("" without
  // one).
  static std::string BodyOf(const std::string& request);

  explicit LoopbackHttpServer(std::vector<Response> table);
  explicit LoopbackHttpServer(Handler handler);
  // Listens on ip:port (host order; a 127.0.0.0/8 address, port 0 for an
  // ephemeral one) instead of 127.0.0.1.
  LoopbackHttpServer(Handler handler, unsigned ip, unsigned short port);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  bool Ok() const { return m_loop.Started(); }
  unsigned short Port() const { return m_loop.Port(); }
  static unsigned LoopbackIp() { return 0x7F000001u; }
  // "http://<address>:<port>" + path
  std::string Url(const std::string& path) const;

  int Connections() const { return m_loop.Accepted(); }
  // The bytes received on each connection so far, in accept order.
  std::vector<std::string> Requests();
  // Waits up to ms until n connections have delivered their request (or
  // closed before it was complete).
  bool WaitRequests(size_t n, int ms);
  // Stops accepting and ends every connection; the destructor calls it.
  void Stop() { m_loop.Stop(); }

 private:
  void Start(unsigned ip, unsigned short port);
  void Serve(int fd, size_t index);
  void Record(size_t index, const char* data, size_t len);
  bool SendStream(int fd, const Step& step);

  std::vector<Response> m_table;
  Handler m_handler;
  unsigned m_ip = 0x7F000001u;
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<std::string> m_requests;
  size_t m_complete = 0;  // connections whose request was read
  AcceptLoop m_loop;
};

}  // namespace testsupport
