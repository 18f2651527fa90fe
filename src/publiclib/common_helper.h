// Plain-function helpers with unmangled names: monotonic time, text copies
// and bounded integer parses. Thread-safe; no state.
#pragma once

#include <stdint.h>

extern "C" {
// Monotonic microseconds; 0 when the clock cannot be read.
uint64_t piGetUpTimeUS(void);
// *out receives a heap copy of text: 0, 2 for a null argument, 12 when the
// copy cannot be allocated (*out is then left unchanged).
int common_helper_copy_str(char** out, const char* text);
// Frees *holder and sets it to null: 0, 2 for a null holder.
int common_helper_free_str(char** holder);
// strtol/strtoll of the first length bytes (1..127); 0 otherwise.
int32_t StrToInt32(const char* text, int length, int base);
int64_t StrToInt64(const char* text, int length, int base);
}
