// The CGI requester's receive path, fed the response in chunks without a
// socket: buffer accounting, header parse, completion and overflow. Inputs
// whose header asks for a redirect are skipped, since following one would
// open a connection.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>

#include "publiclib/network/CGIRequester.h"
#include "publiclib/network/HttpHelper.h"

namespace {

struct Seen {
  int calls = 0;
  int err = 0;
  int len = 0;
  bool data = false;
};

void OnDone(void* user, int err, const char* data, int len) {
  Seen* s = static_cast<Seen*>(user);
  ++s->calls;
  s->err = err;
  s->len = len;
  s->data = data != nullptr;
  // The body must be readable in full.
  if (data != nullptr && len > 0) {
    volatile char sink = 0;
    for (int i = 0; i < len; ++i) sink = static_cast<char>(sink ^ data[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Two bytes choose the receive buffer size, one the chunk pattern.
  const int bufSize = 1 + ((data[0] << 8 | data[1]) % 4096);
  const unsigned pattern = data[2];
  const char* stream = reinterpret_cast<const char*>(data + 3);
  const size_t len = size - 3;

  const size_t kept = std::min(len, static_cast<size_t>(bufSize));
  const int64_t end = publiclib::HttpHelper::FindHeaderEnd(stream, kept, 0);
  if (end >= 0) {
    int64_t length = 0;
    std::string location;
    if (publiclib::CGIRequester::ParseResponseHeader(
            std::string(stream, static_cast<size_t>(end) + 4), 1 << 20, 4624, length, location) ==
        -1)
      return 0;
  }

  Seen seen;
  publiclib::CGIRequester req;
  req.m_recvBufSize = bufSize;
  req.m_callback = &OnDone;
  req.m_user = &seen;
  size_t at = 0;
  unsigned step = pattern;
  while (at < len && seen.calls == 0) {
    step = step * 1103515245u + 12345u;
    const size_t chunk = std::min(len - at, static_cast<size_t>(1 + (step >> 16) % 97));
    req.OnRecvData(0, 0, stream + at, static_cast<int>(chunk));
    at += chunk;
  }
  if (seen.calls > 1) __builtin_trap();
  if (seen.calls == 1 && seen.err == 0 && (!seen.data || seen.len <= 0 || seen.len > bufSize))
    __builtin_trap();
  return 0;
}
