/*
 * Turns the bytes of one request into an HttpRequest by way of http_parser's callbacks. Feed runs
 * the parser, whose callbacks append target, header and body pieces and refuse those over a limit
 * by returning non-zero, which Feed reports as kBad. Once the headers are in, FinishTarget splits
 * the collected target into path and query and decodes the path. The query and a form body stay
 * encoded until FindVar looks up a name and decodes its value.
 */
#include "platform/httpserver/HttpRequestParser.h"

#include <string.h>

namespace httpkit {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

HttpRequestParser* Self(http_parser* p) { return static_cast<HttpRequestParser*>(p->data); }

}  // namespace

HttpRequestParser::HttpRequestParser() {
  http_parser_init(&parser_, HTTP_REQUEST);
  // The C callbacks find their object through this pointer, so a parser must stay at its address.
  parser_.data = this;
  http_parser_settings_init(&settings_);
  settings_.on_url = &HttpRequestParser::OnUrl;
  settings_.on_header_field = &HttpRequestParser::OnHeaderField;
  settings_.on_header_value = &HttpRequestParser::OnHeaderValue;
  settings_.on_headers_complete = &HttpRequestParser::OnHeadersComplete;
  settings_.on_body = &HttpRequestParser::OnBody;
  settings_.on_message_complete = &HttpRequestParser::OnMessageComplete;
}

bool HttpRequestParser::CountHeaderBytes(size_t len) {
  // Compares with the room left, which cannot wrap because headerBytes_ never passes the limit.
  // With 8000 bytes counted, a piece of 192 fits and one of 193 is refused.
  if (len > kMaxHeaderBytes - headerBytes_) return false;
  headerBytes_ += len;
  return true;
}

int HttpRequestParser::OnUrl(http_parser* p, const char* at, size_t len) {
  HttpRequestParser* self = Self(p);
  if (!self->CountHeaderBytes(len)) return 1;
  // The target may arrive in several pieces when it spans two Feed calls, hence append.
  self->request_.target.append(at, len);
  return 0;
}

int HttpRequestParser::OnHeaderField(http_parser* p, const char* at, size_t len) {
  HttpRequestParser* self = Self(p);
  if (!self->CountHeaderBytes(len)) return 1;
  std::vector<std::pair<std::string, std::string>>& headers = self->request_.headers;
  // A name piece after a value starts a new header; otherwise it continues the current name, so
  // "Ho" and "st" from two reads become one "Host".
  if (headers.empty() || self->inValue_) {
    if (headers.size() >= kMaxHeaders) return 1;
    headers.emplace_back();
    self->inValue_ = false;
  }
  headers.back().first.append(at, len);
  return 0;
}

int HttpRequestParser::OnHeaderValue(http_parser* p, const char* at, size_t len) {
  HttpRequestParser* self = Self(p);
  if (!self->CountHeaderBytes(len)) return 1;
  if (self->request_.headers.empty()) return 1;
  self->inValue_ = true;
  self->request_.headers.back().second.append(at, len);
  return 0;
}

int HttpRequestParser::OnHeadersComplete(http_parser* p) {
  HttpRequestParser* self = Self(p);
  self->headersDone_ = true;
  HttpRequest& r = self->request_;
  r.method = http_method_str(static_cast<http_method>(p->method));
  r.isConnect = p->method == HTTP_CONNECT;
  r.version = std::to_string(p->http_major) + "." + std::to_string(p->http_minor);
  // A failure must not be 1 here: http_parser takes 1 from this callback as "no body follows", not
  // as an error.
  return self->FinishTarget() ? 0 : -1;
}

int HttpRequestParser::OnBody(http_parser* p, const char* at, size_t len) {
  HttpRequestParser* self = Self(p);
  if (len > kMaxBodyBytes - self->request_.body.size()) return 1;
  self->request_.body.append(at, len);
  return 0;
}

int HttpRequestParser::OnMessageComplete(http_parser* p) {
  HttpRequestParser* self = Self(p);
  self->state_ = kComplete;
  // Later bytes (a pipelined request) are not parsed: one request per
  // connection.
  http_parser_pause(p, 1);
  return 0;
}

// For "/a%20b?x=1#y" the path becomes "/a b" and the query "x=1". The split comes before the
// decoding, so an encoded "%3F" stays part of the path.
bool HttpRequestParser::FinishTarget() {
  HttpRequest& r = request_;
  const std::string& t = r.target;
  size_t end = t.find_first_of("?#");
  std::string rawPath = t.substr(0, end);
  // When '#' comes first, as in "/a#b?c", the '?' belongs to the fragment and there is no query.
  if (end != std::string::npos && t[end] == '?') {
    r.hasQuery = true;
    size_t hash = t.find('#', end + 1);
    r.query = t.substr(end + 1, hash == std::string::npos ? std::string::npos : hash - end - 1);
  }
  r.isProxy = r.isConnect || (!rawPath.empty() && rawPath[0] != '/' && rawPath != "*");
  // Decoding never lengthens the text, so the raw length plus the NUL is enough, even for an empty
  // path.
  std::vector<char> decoded(rawPath.size() + 1);
  int n = UrlDecode(rawPath.data(), rawPath.size(), decoded.data(), decoded.size(), false);
  // A decoded NUL would cut the path short for users that read it as a C string.
  if (n < 0 || memchr(decoded.data(), '\0', static_cast<size_t>(n)) != nullptr) return false;
  r.path.assign(decoded.data(), static_cast<size_t>(n));
  return true;
}

HttpRequestParser::Result HttpRequestParser::Feed(const char* data, size_t len) {
  // Zero bytes must not reach http_parser_execute, which takes them as the end of the connection.
  if (state_ != kNeedMore || len == 0) return state_;
  size_t used = http_parser_execute(&parser_, &settings_, data, len);
  // Checked before the error number, because the pause set on completion shows up there as an
  // error too.
  if (state_ == kComplete) return state_;
  if (HTTP_PARSER_ERRNO(&parser_) != HPE_OK || used != len) {
    state_ = kBad;
    return state_;
  }
  if (!headersDone_) {
    // Bytes the callbacks do not see (blank lines, separators) count too.
    fedBeforeHeaders_ += len;
    if (fedBeforeHeaders_ > 2 * kMaxHeaderBytes) state_ = kBad;
  }
  return state_;
}

int UrlDecode(const char* src, size_t srcLen, char* dst, size_t dstLen, bool form) {
  if (dst == nullptr || dstLen == 0) return -1;
  size_t j = 0;
  for (size_t i = 0; i < srcLen; ++i) {
    // Keeps one byte for the NUL, so a dst of 4 holds 3 characters. On this failure dst has
    // partial text without a NUL.
    if (j + 1 >= dstLen) return -1;
    char c = src[i];
    int hi, lo;
    // Both digits must lie inside src: "%41" gives 4 * 16 + 1 = 65, 'A', while a trailing "%4" is
    // copied as it is.
    if (c == '%' && i + 2 < srcLen && (hi = HexValue(src[i + 1])) >= 0 &&
        (lo = HexValue(src[i + 2])) >= 0) {
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && form) {
      c = ' ';
    }
    dst[j++] = c;
  }
  dst[j] = '\0';
  return static_cast<int>(j);
}

int FindVar(const char* data, size_t dataLen, const char* name, char* dst, size_t dstLen) {
  if (dst == nullptr || dstLen == 0) return -2;
  dst[0] = '\0';
  if (data == nullptr || name == nullptr) return -1;
  const size_t nameLen = strlen(name);
  size_t pos = 0;
  while (pos <= dataLen) {
    const char* field = data + pos;
    const void* amp = memchr(field, '&', dataLen - pos);
    size_t fieldLen = amp != nullptr ? static_cast<const char*>(amp) - field : dataLen - pos;
    // The length test keeps the '=' inside this field, and its place right after the name stops
    // "ab" from matching "abc=1". A name without '=' does not match.
    if (fieldLen > nameLen && field[nameLen] == '=' && memcmp(field, name, nameLen) == 0) {
      int n = UrlDecode(field + nameLen + 1, fieldLen - nameLen - 1, dst, dstLen, true);
      if (n < 0) {
        dst[0] = '\0';
        return -2;
      }
      return n;
    }
    // Steps over the '&'. For "a=1&b=2" pos goes 0, 4, 8, and 8 is past the length of 7, which
    // ends the loop.
    pos += fieldLen + 1;
  }
  return -1;
}

}  // namespace httpkit
