// Incremental parser of one HTTP/1.x request, on libhttp-parser, plus the
// query/form variable lookup of the local HTTP server kit. Plain objects
// without locks: one parser belongs to one connection and is fed by the
// serving thread only. Every limit is checked before a byte is stored: a
// request line and headers over kMaxHeaderBytes, more than kMaxHeaders
// headers, a body over kMaxBodyBytes, a path with a decoded NUL or any
// syntax error makes Feed answer kBad.
#pragma once

#include <http_parser.h>
#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

namespace httpkit {

struct HttpRequest {
  std::string method;     // "GET", "POST" ...
  std::string target;     // request target as sent
  std::string path;       // target before '?' ('#'), percent-decoded
  std::string query;      // after '?', still encoded
  bool hasQuery = false;  // a '?' was present
  bool isProxy = false;   // absolute or authority form (not "/..." nor "*")
  bool isConnect = false;
  std::string version;  // "1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class HttpRequestParser {
 public:
  enum Result { kNeedMore, kComplete, kBad };
  static const size_t kMaxHeaderBytes = 8192;
  static const size_t kMaxHeaders = 32;
  static const size_t kMaxBodyBytes = 65536;

  HttpRequestParser();
  HttpRequestParser(const HttpRequestParser&) = delete;
  HttpRequestParser& operator=(const HttpRequestParser&) = delete;

  // Feeds received bytes. Once kComplete or kBad is answered, later calls
  // answer the same and ignore their bytes (one request per connection).
  Result Feed(const char* data, size_t len);
  const HttpRequest& request() const { return request_; }
  // The request line and every header have arrived.
  bool headersComplete() const { return headersDone_; }

 private:
  static int OnUrl(http_parser* p, const char* at, size_t len);
  static int OnHeaderField(http_parser* p, const char* at, size_t len);
  static int OnHeaderValue(http_parser* p, const char* at, size_t len);
  static int OnHeadersComplete(http_parser* p);
  static int OnBody(http_parser* p, const char* at, size_t len);
  static int OnMessageComplete(http_parser* p);
  bool CountHeaderBytes(size_t len);
  bool FinishTarget();

  http_parser parser_;
  http_parser_settings settings_;
  HttpRequest request_;
  Result state_ = kNeedMore;
  size_t headerBytes_ = 0;
  size_t fedBeforeHeaders_ = 0;
  bool headersDone_ = false;
  bool inValue_ = false;
};

// Percent-decoding of src[0..srcLen) into dst (NUL-terminated); with form
// set, '+' is a blank. A '%' not followed by two hex digits stays as it is.
// The decoded length, or -1 when dst (with its NUL) is too small or null.
int UrlDecode(const char* src, size_t srcLen, char* dst, size_t dstLen, bool form);

// Looks up name in a "k=v&k2=v2" text (names compared exactly, undecoded)
// and decodes the first match into dst: its length, -1 when absent, -2 when
// dst is null, empty or too small.
int FindVar(const char* data, size_t dataLen, const char* name, char* dst, size_t dstLen);

}  // namespace httpkit
