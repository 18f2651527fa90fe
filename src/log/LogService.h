// The daemon's one logging entry. LogService_Proxy_Log may be called from any
// thread: a record below the threshold (or below level 2 in memory mode)
// costs two comparisons, no lock and no allocation.
#pragma once

#include <atomic>

// Threshold: records with a lower level are dropped. Initially 6.
extern std::atomic<int> LogService_LogLevel;

void LogService_Proxy_Log(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// New threshold; values outside 0..6 are ignored.
void LogService_SetLogLevel(int level);

// The text after the last '/', or "" for a null path or one without '/'.
const char* LOGService_GetBaseFileName(const char* path);

// Receiver of the formatted records (level 0..6, text of at most 2047
// characters, source file and line). The log writer installs one; tests
// install their own to capture records. Without one nothing is written.
typedef void (*LogService_Sink)(int level, const char* text, const char* file, int line);
void LogService_SetSink(LogService_Sink sink);
