#include "log/LogService.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "GlobalInfo.h"

std::atomic<int> LogService_LogLevel{6};

namespace {
std::atomic<LogService_Sink> g_sink{nullptr};
}

void LogService_SetSink(LogService_Sink sink) { g_sink.store(sink); }

void LogService_Proxy_Log(int level, const char* file, int line, const char* format, ...) {
  if ((level < 2 && GlobalInfo::MemoryMode.load(std::memory_order_relaxed)) ||
      level < LogService_LogLevel.load(std::memory_order_relaxed))
    return;
  // Levels outside 0..6 are a programming error; such records are dropped.
  if (level < 0 || level > 6) return;
  LogService_Sink sink = g_sink.load();
  if (sink == nullptr || format == nullptr) return;

  char message[4096];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  if (n < 0) message[0] = '\0';

  char record[2048];
  if (snprintf(record, sizeof(record), "%s", message) < 0) record[0] = '\0';
  sink(level, record, file, line);
}

void LogService_SetLogLevel(int level) {
  if (static_cast<unsigned>(level) > 6u || level == LogService_LogLevel.load()) return;
  LogService_LogLevel.store(level);
}

const char* LOGService_GetBaseFileName(const char* path) {
  if (path == nullptr) return "";
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? "" : slash + 1;
}
