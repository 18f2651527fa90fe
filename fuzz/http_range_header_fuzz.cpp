// The range client's reading of a CDN answer: the header collected over
// reads split where the input says, then its status, Content-Length,
// Content-Range and Location, and the query stripping of its log line.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "network/http/http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the read size (1..256 bytes), as chunks off a socket.
  const size_t step = static_cast<size_t>(data[0]) + 1;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t len = size - 1;
  std::string header;
  size_t bodyAt = 0;
  int got = 0;
  size_t at = 0;
  while (at < len && got == 0) {
    const size_t n = len - at < step ? len - at : step;
    got = http_collect_header(&header, text + at, n, &bodyAt);
    if (got == 1 && bodyAt > n) __builtin_trap();
    at += n;
  }
  if (header.size() > kHttpMaxHeader + 3) __builtin_trap();
  if (got == 1) {
    if (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0)
      __builtin_trap();
    http_response_head head;
    http_parse_response_head(header, &head);
    if (head.has_content_length && head.content_length <= 0) __builtin_trap();
    if (head.has_content_range && (head.range_first > head.range_last ||
                                   (head.range_total >= 0 && head.range_last >= head.range_total)))
      __builtin_trap();
    if (head.has_location && head.location.empty()) __builtin_trap();
  }
  int64_t first = 0, last = 0, total = 0;
  http_parse_content_range(std::string(text, len), &first, &last, &total);
  const std::string stripped = http_strip_queries(header);
  if (stripped.find('?') != std::string::npos) __builtin_trap();
  return 0;
}
