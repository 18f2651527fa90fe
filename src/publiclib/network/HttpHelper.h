// Header-value helpers for HTTP responses; plain functions on text, no
// state and no locks, callable from any thread.
//
// A header name matches only at the start of a header line (the first line
// or right after a CR LF) and regardless of case; the value runs up to the
// next CR LF and is trimmed (TrimValue). Nothing here allocates beyond the
// strings it fills.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace publiclib {

class HttpHelper {
 public:
  // The value of the first header line named `name` (including its colon,
  // e.g. "Location:"). false when no such line exists or it has no line end;
  // true also for an empty value. value is untouched on false.
  static bool GetHttpPropertyValue(const std::string& header, const char* name, std::string& value);

  // The "Content-Length:" value as a decimal number: true only when the
  // trimmed value is made of digits, fits 63 bits and is above 0. value is
  // untouched when the header is missing or unparsable.
  static bool GetContentLength(const std::string& header, int64_t& value);

  // Removes trailing spaces, tabs, line feeds and carriage returns, in that
  // order, removing leading spaces after each step.
  static void TrimValue(std::string& value);

  // Status code: the decimal number after the first blank of the header
  // (0 when no digits follow), or -1 when the header has no blank.
  static int GetStatusCode(const std::string& header);

  // Offset of the first "\r\n\r\n" in data[0..len), searching from `from`;
  // -1 when absent.
  static int64_t FindHeaderEnd(const char* data, size_t len, size_t from);
};

}  // namespace publiclib
