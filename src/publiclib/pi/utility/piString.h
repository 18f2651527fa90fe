// Text helpers of the pi layer. Thread-safe, no state.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <string>

namespace publiclib {

// Two hex digits per byte ("%02X" when upper, else "%02x"); empty for null
// bytes or length 0.
std::string piBinToHexString(const void* bytes, uint64_t length, bool upper);
// printf-style formatting cut to at most 4095 characters; empty on a
// formatting error.
std::string piFormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string piFormatVString(const char* format, va_list arguments);
// True for a null pointer or an empty text.
bool piIsStringUTF8Empty(const char* text);
bool piIsStringEmpty(const char* text);

}  // namespace publiclib
