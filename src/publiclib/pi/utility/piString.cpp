/*
 * Turns bytes into hex text, formats printf-style text through a fixed stack buffer, and tests C
 * strings for null or empty; each result is a fresh value.
 */
#include "publiclib/pi/utility/piString.h"

#include <stdio.h>

namespace publiclib {

std::string piBinToHexString(const void* bytes, uint64_t length, bool upper) {
  std::string out;
  if (bytes == NULL || length == 0) return out;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  out.reserve(static_cast<size_t>(length) * 2);
  for (uint64_t i = 0; i < length; ++i) {
    // The high four bits come first, so the byte 0x2F becomes "2f" or "2F".
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0x0F]);
  }
  return out;
}

std::string piFormatVString(const char* format, va_list arguments) {
  if (format == NULL) return std::string();
  char buffer[4096];
  const int n = vsnprintf(buffer, sizeof(buffer), format, arguments);
  if (n < 0) return std::string();
  // vsnprintf returns the length the full text would have had, not what it stored: for 5000 the
  // buffer holds 4095 characters and a terminator, hence the cut.
  return std::string(buffer, static_cast<size_t>(n) < sizeof(buffer) ? static_cast<size_t>(n)
                                                                     : sizeof(buffer) - 1);
}

std::string piFormatString(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string out = piFormatVString(format, arguments);
  va_end(arguments);
  return out;
}

bool piIsStringUTF8Empty(const char* text) { return text == NULL || text[0] == '\0'; }

bool piIsStringEmpty(const char* text) { return text == NULL || text[0] == '\0'; }

}  // namespace publiclib
