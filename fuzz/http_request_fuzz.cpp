// Requests as the local server's kit reads them: the bytes arrive in chunks
// (the first byte picks the chunk size), then the variables are looked up
// in the query and the body with buffers of several sizes. A whole request
// is then put on a connection as the handlers get it: its headers read by
// name, its variables from the query and a form body, its handler found by
// path.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "platform/httpserver/HttpRequestParser.h"
#include "platform/httpserver/HttpServerKit.h"
#include "proxy/localserver/handlers.h"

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
// What the handlers read of a request, through the kit's getters.
void OnConnection(const httpkit::HttpRequest& req) {
  mg_connection conn = {};
  mg_set_request(&conn, req);
  const int room = static_cast<int>(sizeof(conn.http_headers) / sizeof(conn.http_headers[0]));
  if (conn.num_headers < 0 || conn.num_headers > room) __builtin_trap();
  if (req.headers.size() <= static_cast<size_t>(room) &&
      static_cast<size_t>(conn.num_headers) != req.headers.size())
    __builtin_trap();
  for (const char* name : {"Range", "Connection", "Content-Type", "Host"}) {
    const char* value = mg_get_header(&conn, name);
    if (value != nullptr) (void)strlen(value);
  }
  static const char* const kVars[] = {"data_id", "callback", "uin", "opt", "val"};
  static const size_t kCaps[] = {1, 31, 65, 127};
  for (const char* name : kVars) {
    for (size_t cap : kCaps) {
      char dst[128];
      const int n = mg_get_var(&conn, name, dst, cap);
      if (n < -2 || (n >= 0 && (static_cast<size_t>(n) >= cap || dst[n] != '\0'))) __builtin_trap();
    }
  }
  const ls_handler_fn found = ls_find_handler(&conn);
  if (found != nullptr) {
    bool listed = false;
    for (const ls_path_handler& row : st_handlers) listed = listed || row.handler == found;
    if (!listed) __builtin_trap();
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
    OnConnection(req);
  }
  Lookups(std::string(text, len));
  char decoded[64];
  int n = httpkit::UrlDecode(text, len, decoded, sizeof(decoded), true);
  if (n >= static_cast<int>(sizeof(decoded))) __builtin_trap();
  return 0;
}
