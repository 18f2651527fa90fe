/*
 * Formats into a stack buffer of the calling thread, cutting the text after 8190 characters so
 * that the added line break still fits.
 */
#include "storage/StorageOutput.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace storage {

void Print(const char* format, ...) {
  char line[8192];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof(line) - 1, format, args);
  va_end(args);
  if (n < 0) return;
  size_t len = strlen(line);
  if (len == 0 || line[len - 1] != '\n') line[len++] = '\n';
  fwrite(line, 1, len, stdout);
  fflush(stdout);
}

}  // namespace storage
