// The daemon's one logging entry, a plain-function module. LogService_Proxy_Log
// may be called from any thread: a record below the threshold (or below
// LOG_INFO in memory mode) costs two comparisons, no lock and no allocation. Records
// that pass go to the test sink, when one is installed, and to the log file
// writer once LogService_Init has started it. Nothing here reports an error of
// the writer to the caller.
#pragma once

#include <atomic>

// The named log levels. Call sites use LOG_TRACE .. LOG_ERROR; the scale runs
// to LOG_FATAL.
enum LogLevel {
  LOG_TRACE = 0,
  LOG_DEBUG = 1,
  LOG_INFO = 2,
  LOG_WARN = 3,
  LOG_ERROR = 4,
  LOG_ALARM = 5,
  LOG_FATAL = 6,
};

// The common call: the record carries this source file and line. Records that
// must show a fixed source-path text call LogService_Proxy_Log directly.
#define LOG_AT(level, ...) LogService_Proxy_Log((level), __FILE__, __LINE__, __VA_ARGS__)

// Threshold: records with a lower level are dropped. Initially 6.
extern std::atomic<int> LogService_LogLevel;

// Memory mode (storage unusable): records below LOG_INFO are dropped as well.
// Initially on; the global state sets it wherever its own memory mode
// changes. Any thread, lock-free.
void LogService_SetMemoryMode(bool on);

// Levels 0..6; other levels are dropped. The text is cut to 2047 characters.
void LogService_Proxy_Log(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Starts the file writer on "<cachePath>/log/" and arms the hourly clean-up.
// Main thread (start-up). 0, or 2 for a null path (nothing changes).
int LogService_Init(const char* cachePath);
// Logs "log service stop", disarms the clean-up, writes what is queued and
// stops the writer. Always 0.
int LogService_DeInit();

// New threshold; values outside 0..6 are ignored.
void LogService_SetLogLevel(int level);

// Removes the log files of the log directory opened more than `minutes` ago,
// but only while a newer log file remains. Any thread (the timer thread
// hourly); takes the module's directory lock.
void LogService_LogClear(int minutes);

// The text after the last '/', or "" for a null path or one without '/'.
const char* LOGService_GetBaseFileName(const char* path);

// Receiver of the formatted records (level 0..6, text of at most 2047
// characters, source file and line). Tests install one to capture records;
// it is called on the logging thread.
typedef void (*LogService_Sink)(int level, const char* text, const char* file, int line);
void LogService_SetSink(LogService_Sink sink);
