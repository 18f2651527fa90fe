/*
 * Converts between hex text and bytes for tests; what toHex writes, hexBytes reads back to the
 * same bytes.
 */
#include "support/hex_bytes.h"

#include <stdio.h>
#include <stdlib.h>

namespace testsupport {

namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::vector<uint8_t> hexBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  // The first digit of a pair waits here, -1 between pairs. Blanks are skipped without touching
  // it, so "2 6" also gives 0x26: 2 << 4 | 6.
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n') continue;
    int v = nibble(c);
    if (v < 0) {
      fprintf(stderr, "hexBytes: bad character '%c'\n", c);
      abort();
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A digit still waiting has no partner.
  if (high >= 0) {
    fprintf(stderr, "hexBytes: odd number of digits\n");
    abort();
  }
  return out;
}

std::string toHex(const void* data, size_t len) {
  static const char digits[] = "0123456789ABCDEF";
  const uint8_t* p = static_cast<const uint8_t*>(data);
  std::string s;
  for (size_t i = 0; i < len; ++i) {
    // The space goes before each byte but the first, so none trails and len 0 gives an empty
    // string.
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

}  // namespace testsupport
