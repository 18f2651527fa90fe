/*
 * Prints one trace line from printf-style arguments, formatting into a fixed buffer on the stack
 * first.
 */
#include "proxy/localserver/LogHelper.h"

#include <stdarg.h>
#include <stdio.h>

void LogHelper_Out_Log(const char* file, int, int line, const char* function, const char* format,
                       ...) {
  char message[2048];
  // Gives printf a valid empty string when a null format skips the formatting.
  message[0] = '\0';
  if (format != nullptr) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof(message), format, ap);
    va_end(ap);
  }
  printf("PR:%s:%d[%d]%s %s\n", file != nullptr ? file : "", line, line,
         function != nullptr ? function : "", message);
}
