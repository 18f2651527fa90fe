// The parts of an HTTP response header that the range client reads: status
// code, Content-Length, Content-Range and Location. Plain functions on text,
// no state and no locks, callable from any thread; every number is checked
// for digits and 64-bit range before use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

struct http_response_head {
  int status = -1;  // -1: the status line has no blank (no status code)
  bool has_content_length = false;
  int64_t content_length = 0;  // above 0 when has_content_length
  // "Content-Range: bytes <first>-<last>/<total>" (total -1 for "*").
  bool has_content_range = false;
  int64_t range_first = 0;
  int64_t range_last = 0;
  int64_t range_total = -1;
  bool has_location = false;
  std::string location;
};

// The longest response header the client accepts, blank line included.
constexpr size_t kHttpMaxHeader = 8192;

// Collects a header that may arrive over several reads: appends chunk to
// *header and answers 1 when the blank line is in (*header then ends with
// it and *bodyAt is the offset in chunk of the first body byte), 0 when
// more bytes are needed, -1 when the header would pass kHttpMaxHeader.
int http_collect_header(std::string* header, const char* chunk, size_t len, size_t* bodyAt);

// Header names match at a line start in any case; header is the text up to
// and with the blank line. Fields that are absent or malformed stay unset.
void http_parse_response_head(const std::string& header, http_response_head* out);

// Parses a Content-Range value ("bytes 0-99/1000", "bytes 0-99/*"); false
// for anything else, including last < first or last >= a known total.
bool http_parse_content_range(const std::string& value, int64_t* first, int64_t* last,
                              int64_t* total);

// text with every query removed: from each '?' to the end of its line. For
// log lines that show URLs or headers, which must not carry the query keys.
std::string http_strip_queries(const std::string& text);
