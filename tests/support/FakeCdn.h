// A fake CDN for the HTTP download tests: a LoopbackHttpServer that serves
// byte ranges of a generated file (its bytes follow Byte(offset), so a test
// checks every delivered byte against its offset) and answers each
// connection from a script: the i-th connection gets the i-th Reply, the
// last one repeats (one redirect reply makes a redirect loop).
//
//   FakeCdn cdn(100000, {FakeCdn::Serve()});
//   ... GET cdn.Url("/v.mp4") with "Range: bytes=1000-1999" ...
//   => 206, "Content-Range: bytes 1000-1999/100000", FakeCdn::Bytes(1000, 1000)
//
// A silent connect is FullBacklogListener's (LoopbackTcpPeer.h).
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/LoopbackHttpServer.h"

namespace testsupport {

class FakeCdn {
 public:
  struct Reply {
    enum Kind { kServe, kWhole, kStatus, kRedirect, kCloseAfter, kStall, kReset, kRaw } kind;
    int status;
    uint64_t bytes;
    std::string text;
  };
  // 206 with Content-Range and Content-Length for a Range, 200 without one;
  // 416 for a range past the end.
  static Reply Serve() { return Reply{Reply::kServe, 0, 0, std::string()}; }
  // 200 with the whole file, whatever range was asked.
  static Reply Whole() { return Reply{Reply::kWhole, 0, 0, std::string()}; }
  // That status with a short body.
  static Reply Status(int status) { return Reply{Reply::kStatus, status, 0, std::string()}; }
  static Reply Redirect(int status, const std::string& location) {
    return Reply{Reply::kRedirect, status, 0, location};
  }
  // Serve's header and the first bodyBytes of its body, then an orderly
  // close, silence (the connection stays open) or a reset.
  static Reply CloseAfter(uint64_t bodyBytes) {
    return Reply{Reply::kCloseAfter, 0, bodyBytes, ""};
  }
  static Reply Stall(uint64_t bodyBytes) { return Reply{Reply::kStall, 0, bodyBytes, ""}; }
  static Reply ResetAfter(uint64_t bodyBytes) { return Reply{Reply::kReset, 0, bodyBytes, ""}; }
  // These bytes, then an orderly close.
  static Reply Raw(const std::string& bytes) { return Reply{Reply::kRaw, 0, 0, bytes}; }

  // ip and port as for LoopbackHttpServer (127.0.0.1, ephemeral by default).
  FakeCdn(uint64_t fileSize, std::vector<Reply> script, unsigned ip = 0x7F000001u,
          unsigned short port = 0);

  bool Ok() const { return m_server->Ok(); }
  unsigned short Port() const { return m_server->Port(); }
  std::string Url(const std::string& path) const { return m_server->Url(path); }
  int Connections() const { return m_server->Connections(); }
  std::vector<std::string> Requests() { return m_server->Requests(); }
  bool WaitRequests(size_t n, int ms) { return m_server->WaitRequests(n, ms); }
  void Stop() { m_server->Stop(); }

  // The generated file: byte at offset, a run of them, a buffer fill.
  static char Byte(uint64_t offset);
  static std::string Bytes(uint64_t offset, uint64_t length);
  static void Fill(uint64_t offset, char* buf, size_t n);

 private:
  LoopbackHttpServer::Response Answer(const std::string& request);

  uint64_t m_size;
  std::vector<Reply> m_script;
  std::atomic<size_t> m_next{0};
  std::unique_ptr<LoopbackHttpServer> m_server;
};

}  // namespace testsupport
