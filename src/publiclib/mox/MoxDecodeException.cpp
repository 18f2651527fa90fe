/*
 * Builds bounded exception texts in a stack buffer and throws the overflow exception from one
 * place.
 */
#include "publiclib/mox/MoxDecodeException.h"

#include <stdarg.h>
#include <stdio.h>

namespace loam {

std::string moxFormat(size_t limit, const char* fmt, ...) {
  char text[129];
  if (limit >= sizeof(text)) limit = sizeof(text) - 1;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, limit + 1, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  // vsnprintf returns the untruncated length, so an 80-character result under limit 64 must be cut
  // to 64.
  return std::string(text, static_cast<size_t>(n) < limit ? static_cast<size_t>(n) : limit);
}

void throwBufferOverflow(unsigned long long length) {
  throw MoxDecodeException(
      moxFormat(64, "buffer overflow when peekBuf, over %u.", static_cast<unsigned>(length)));
}

}  // namespace loam
