#include "publiclib/common_helper.h"

#include <stdlib.h>
#include <string.h>

#include "publiclib/pi/utility/piSystem.h"

extern "C" {

uint64_t piGetUpTimeUS(void) { return publiclib::piGetUpTimeUS(); }

int common_helper_copy_str(char** out, const char* text) {
  if (out == nullptr || text == nullptr) return 2;
  size_t len = strlen(text);
  char* copy = static_cast<char*>(malloc(len + 1));
  if (copy == nullptr) return 12;
  memcpy(copy, text, len + 1);
  *out = copy;
  return 0;
}

int common_helper_free_str(char** holder) {
  if (holder == nullptr) return 2;
  if (*holder != nullptr) {
    free(*holder);
    *holder = nullptr;
  }
  return 0;
}

int32_t StrToInt32(const char* text, int length, int base) {
  if (text == nullptr || length < 1 || length > 127) return 0;
  char buf[128];
  // Stop at an earlier NUL: the text may be shorter than the length given.
  size_t n = strnlen(text, static_cast<size_t>(length));
  memcpy(buf, text, n);
  buf[n] = '\0';
  return static_cast<int32_t>(strtol(buf, nullptr, base));
}

int64_t StrToInt64(const char* text, int length, int base) {
  if (text == nullptr || length < 1 || length > 127) return 0;
  char buf[128];
  // Stop at an earlier NUL: the text may be shorter than the length given.
  size_t n = strnlen(text, static_cast<size_t>(length));
  memcpy(buf, text, n);
  buf[n] = '\0';
  return static_cast<int64_t>(strtoll(buf, nullptr, base));
}

}  // extern "C"
