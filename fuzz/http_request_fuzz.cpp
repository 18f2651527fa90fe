// Requests as the local server's kit reads them: the bytes arrive in chunks
// (the first byte picks the chunk size), then the variables are looked up
// in the query and the body with buffers of several sizes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "platform/httpserver/HttpRequestParser.h"

namespace {
void Lookups(const std::string& text) {
  static const char* const kNames[] = {"opt", "val", "uin", "callback", "data_id", "a"};
  static const size_t kCaps[] = {1, 2, 31, 126, 256};
  for (const char* name : kNames) {
    for (size_t cap : kCaps) {
      char dst[256];
      int n = httpkit::FindVar(text.data(), text.size(), name, dst, cap);
      if (n >= 0 && (static_cast<size_t>(n) >= cap || dst[n] != '\0')) __builtin_trap();
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t len = size - 1;
  httpkit::HttpRequestParser parser;
  httpkit::HttpRequestParser::Result r = httpkit::HttpRequestParser::kNeedMore;
  for (size_t at = 0; at < len && r == httpkit::HttpRequestParser::kNeedMore; at += chunk)
    r = parser.Feed(text + at, len - at < chunk ? len - at : chunk);
  if (r == httpkit::HttpRequestParser::kComplete) {
    const httpkit::HttpRequest& req = parser.request();
    if (req.headers.size() > httpkit::HttpRequestParser::kMaxHeaders) __builtin_trap();
    if (req.body.size() > httpkit::HttpRequestParser::kMaxBodyBytes) __builtin_trap();
    if (memchr(req.path.data(), '\0', req.path.size()) != nullptr) __builtin_trap();
    Lookups(req.query);
    Lookups(req.body);
  }
  Lookups(std::string(text, len));
  char decoded[64];
  int n = httpkit::UrlDecode(text, len, decoded, sizeof(decoded), true);
  if (n >= static_cast<int>(sizeof(decoded))) __builtin_trap();
  return 0;
}
