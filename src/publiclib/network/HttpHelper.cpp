/*
 * Reads single facts out of HTTP response text: a header's value, the body length, the status
 * number and the end of the header block. GetContentLength builds on GetHttpPropertyValue, which
 * trims what it finds with TrimValue; the other two scan the text on their own. No state is shared
 * between calls.
 */
#include "publiclib/network/HttpHelper.h"

#include <string.h>
#include <strings.h>

namespace publiclib {

namespace {

void TrimTrailing(std::string& value, char c) {
  size_t end = value.size();
  while (end > 0 && value[end - 1] == c) --end;
  value.resize(end);
}

void TrimLeadingSpaces(std::string& value) {
  size_t start = 0;
  while (start < value.size() && value[start] == ' ') ++start;
  value.erase(0, start);
}

}  // namespace

void HttpHelper::TrimValue(std::string& value) {
  static const char kTrailing[] = {' ', '\t', '\n', '\r'};
  // One round per character, in array order: "5\r\n " loses the blank, then the line feed, then
  // the carriage return.
  for (char c : kTrailing) {
    TrimTrailing(value, c);
    TrimLeadingSpaces(value);
  }
}

bool HttpHelper::GetHttpPropertyValue(const std::string& header, const char* name,
                                      std::string& value) {
  if (name == nullptr) return false;
  const size_t nameLen = strlen(name);
  if (nameLen == 0) return false;
  size_t line = 0;
  while (line < header.size()) {
    const size_t end = header.find("\r\n", line);
    if (header.size() - line >= nameLen && strncasecmp(header.c_str() + line, name, nameLen) == 0) {
      // The value ends at the next line end after the name.
      const size_t valueEnd = header.find("\r\n", line + nameLen);
      // A matching line that is still incomplete ends the search, so a value cut off in mid-number
      // is not taken for the whole.
      if (valueEnd == std::string::npos) return false;
      std::string v = header.substr(line + nameLen, valueEnd - line - nameLen);
      TrimValue(v);
      // The caller's string changes only here, after every failing path.
      value.swap(v);
      return true;
    }
    if (end == std::string::npos) break;
    line = end + 2;
  }
  return false;
}

bool HttpHelper::GetContentLength(const std::string& header, int64_t& value) {
  std::string text;
  if (!GetHttpPropertyValue(header, "Content-Length:", text) || text.empty()) return false;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const int d = c - '0';
    // Tests before multiplying, so n cannot overflow: at n = 922337203685477580 a further 7 gives
    // exactly INT64_MAX, while an 8 is refused.
    if (n > (INT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  if (n <= 0) return false;
  value = n;
  return true;
}

int HttpHelper::GetStatusCode(const std::string& header) {
  const size_t blank = header.find(' ');
  if (blank == std::string::npos) return -1;
  int status = 0;
  size_t i = blank + 1;
  while (i < header.size() && header[i] == ' ') ++i;
  // Nine digits at most: a longer number is no status code and must not overflow.
  for (size_t digits = 0; i < header.size() && digits < 9; ++i, ++digits) {
    const char c = header[i];
    if (c < '0' || c > '9') break;
    // For "HTTP/1.1 200 OK" the value grows 2, 20, 200 and the blank ends it.
    status = status * 10 + (c - '0');
  }
  return status;
}

int64_t HttpHelper::FindHeaderEnd(const char* data, size_t len, size_t from) {
  if (data == nullptr || len < 4) return -1;
  // The bound keeps data[i + 3] inside the buffer; a start too close to the end runs no round.
  for (size_t i = from; i + 4 <= len; ++i) {
    if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n')
      return static_cast<int64_t>(i);
  }
  return -1;
}

}  // namespace publiclib
