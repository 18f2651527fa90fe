/*
 * Turns raw response text into checked fields. http_collect_header runs first, once per read,
 * until the blank line is in; http_parse_response_head then takes the finished header and passes a
 * Content-Range value on to http_parse_content_range. http_strip_queries stands apart and only
 * prepares text for logging.
 */
#include "network/http/http_response.h"

#include <strings.h>

#include "publiclib/network/HttpHelper.h"

namespace {

// Reads decimal digits at text[*pos..]: false when there are none or the
// number does not fit 63 bits.
bool ReadNumber(const std::string& text, size_t* pos, int64_t* value) {
  // Works on a copy of the position, so a failed read leaves *pos and *value untouched.
  size_t i = *pos;
  int64_t n = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    const int d = text[i] - '0';
    // Tests before multiplying, since signed overflow is undefined: with n at 922337203685477580 a
    // next digit 7 still fits, while 8 is refused.
    if (n > (INT64_MAX - d) / 10) return false;
    n = n * 10 + d;
    ++i;
  }
  if (i == *pos) return false;
  *pos = i;
  *value = n;
  return true;
}

}  // namespace

bool http_parse_content_range(const std::string& value, int64_t* first, int64_t* last,
                              int64_t* total) {
  static const char kUnit[] = "bytes";
  const size_t unitLen = sizeof(kUnit) - 1;
  if (value.size() < unitLen || strncasecmp(value.c_str(), kUnit, unitLen) != 0) return false;
  size_t pos = unitLen;
  if (pos >= value.size() || value[pos] != ' ') return false;
  while (pos < value.size() && value[pos] == ' ') ++pos;
  int64_t a = 0, b = 0, t = -1;
  if (!ReadNumber(value, &pos, &a) || pos >= value.size() || value[pos] != '-') return false;
  ++pos;
  if (!ReadNumber(value, &pos, &b) || pos >= value.size() || value[pos] != '/') return false;
  ++pos;
  if (pos < value.size() && value[pos] == '*') {
    ++pos;
  } else if (!ReadNumber(value, &pos, &t)) {
    return false;
  }
  // Trailing text is refused too. "0-99/100" passes because 99 is below 100, "0-99/99" does not; a
  // total of "*" leaves t at -1 and skips that test. The outputs are written only after this, so a
  // refused value keeps the caller's defaults.
  if (pos != value.size() || b < a || (t >= 0 && b >= t)) return false;
  *first = a;
  *last = b;
  *total = t;
  return true;
}

void http_parse_response_head(const std::string& header, http_response_head* out) {
  *out = http_response_head();
  out->status = publiclib::HttpHelper::GetStatusCode(header);
  // The status line ends at its CR LF: a blank further on is no status.
  const size_t lineEnd = header.find("\r\n");
  const size_t blank = header.find(' ');
  if (blank == std::string::npos || (lineEnd != std::string::npos && blank > lineEnd))
    out->status = -1;
  out->has_content_length = publiclib::HttpHelper::GetContentLength(header, out->content_length);
  std::string value;
  if (publiclib::HttpHelper::GetHttpPropertyValue(header, "Content-Range:", value))
    out->has_content_range =
        http_parse_content_range(value, &out->range_first, &out->range_last, &out->range_total);
  if (publiclib::HttpHelper::GetHttpPropertyValue(header, "Location:", value) && !value.empty()) {
    out->has_location = true;
    out->location.swap(value);
  }
}

int http_collect_header(std::string* header, const char* chunk, size_t len, size_t* bodyAt) {
  const size_t had = header->size();
  // Never hold more than the limit plus the three bytes a split "\r\n\r\n" needs.
  const size_t room = kHttpMaxHeader + 3 > had ? kHttpMaxHeader + 3 - had : 0;
  header->append(chunk, len < room ? len : room);
  // Backs up three bytes to find a blank line split between reads: with 10 bytes held and "\r\n\r"
  // at their end, the search starts at 7, end is 7 and *bodyAt becomes 1.
  const size_t end = header->find("\r\n\r\n", had > 3 ? had - 3 : 0);
  if (end == std::string::npos || end + 4 > kHttpMaxHeader) {
    // With this many bytes held, a blank line still to come would end past the limit.
    if (header->size() >= kHttpMaxHeader) return -1;
    return 0;
  }
  header->resize(end + 4);
  *bodyAt = end + 4 - had;
  return 1;
}

std::string http_strip_queries(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t q = text.find('?', i);
    if (q == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    out.append(text, i, q - i);
    size_t end = text.find_first_of("\r\n", q);
    if (end == std::string::npos) end = text.size();
    // Resumes on the line break itself, so it is kept: "/a?k=1 HTTP/1.1\r\nHost: h" becomes
    // "/a\r\nHost: h".
    i = end;
  }
  return out;
}
