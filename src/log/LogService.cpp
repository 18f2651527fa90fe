/*
 * Filters, formats and delivers log records, and deletes old log files. LogService_Proxy_Log
 * passes a record to an optional sink and to the platform writer; LogService_Init configures and
 * starts that writer, then arms an hourly timer that calls LogService_LogClear. Level, sink and
 * memory mode are atomics, so logging takes no lock here, while the directory string shared by
 * Init and the clearing has its own mutex. Clearing does nothing until Init has stored a
 * directory.
 */
#include "log/LogService.h"

#include <dirent.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CachePaths.h"
#include "platform/log/LogWriter.h"
#include "publiclib/Mutex.h"
#include "publiclib/Singleton.h"
#include "publiclib/TimerThread.h"

// Starts at the highest level, so records below LOG_FATAL are dropped until it is lowered.
std::atomic<int> LogService_LogLevel{LOG_FATAL};

namespace {

std::atomic<LogService_Sink> g_sink{nullptr};
// While on, which is the default, records below LOG_INFO are dropped whatever the log level is.
std::atomic<bool> g_memoryMode{true};

// The log directory, "<cache path>/log/" once LogService_Init ran.
publiclib::Mutex& DirLock() {
  // A function-local static is built on first use, so the lock and the string also work for
  // callers that run during static initialisation.
  static publiclib::Mutex lock;
  return lock;
}
std::string& LogDir() {
  static std::string dir;
  return dir;
}

// "log_<digits>_<digits>_<digits>.log" exactly; the first number is the
// opening time YYYYMMDDhhmm.
bool ParseLogName(const char* name, long long* opened) {
  if (strncmp(name, "log_", 4) != 0) return false;
  const char* p = name + 4;
  long long first = 0;
  for (int field = 0; field < 3; ++field) {
    const char* start = p;
    long long value = 0;
    while (*p >= '0' && *p <= '9') {
      // Tested before the digit is added: at most 18 digits are taken, which fit a long long, and
      // a 19th rejects the name.
      if (p - start >= 18) return false;
      value = value * 10 + (*p - '0');
      ++p;
    }
    if (p == start) return false;
    // Just the first number is kept: log_12_3_4.log gives 12. The caller's variable is written
    // only when the whole name matches.
    if (field == 0) first = value;
    if (field < 2) {
      if (*p != '_') return false;
      ++p;
    }
  }
  if (strcmp(p, ".log") != 0) return false;
  *opened = first;
  return true;
}

// Fires once an hour while armed and clears files older than its maximum age.
class LogClearTimer {
 public:
  void Clear(int /*timerId*/, int /*tick*/) { LogService_LogClear(m_maxAgeMinutes.load()); }

  void Arm(int maxAgeMinutes) {
    // Stored before the timer starts, so that Clear does not run with the old age. It is atomic
    // because Clear may run on another thread.
    m_maxAgeMinutes.store(maxAgeMinutes);
    // The dispatcher may have been replaced since this object registered.
    if (publiclib::TimerThread* timers =
            publiclib::Singleton<publiclib::TimerThread>::GetInstance())
      timers->Register(&m_timer);
    m_timer.Start(this, &LogClearTimer::Clear, 3600000);
  }
  void Disarm() { m_timer.Stop(); }

 private:
  std::atomic<int> m_maxAgeMinutes{0};
  publiclib::TimerT<LogClearTimer> m_timer;
};

LogClearTimer g_clearTimer;

}  // namespace

// A record being logged during the swap may still go to the old sink, so that function must stay
// callable for a while.
void LogService_SetSink(LogService_Sink sink) { g_sink.store(sink); }

void LogService_SetMemoryMode(bool on) { g_memoryMode.store(on, std::memory_order_relaxed); }

void LogService_Proxy_Log(int level, const char* file, int line, const char* format, ...) {
  if ((level < LOG_INFO && g_memoryMode.load(std::memory_order_relaxed)) ||
      level < LogService_LogLevel.load(std::memory_order_relaxed))
    return;
  // Levels outside LOG_TRACE..LOG_FATAL are a programming error; such records
  // are dropped.
  if (level < LOG_TRACE || level > LOG_FATAL || format == nullptr) return;
  // Read once, so the null test and the call below use the same pointer even if the sink is
  // replaced in between.
  LogService_Sink sink = g_sink.load();
  platform::LogWriter* writer = platform::LogWriter::Peek();
  const bool toWriter = writer != nullptr && writer->PrePushLog(level);
  if (sink == nullptr && !toWriter) return;

  // Formatting straight into the record buffer gives the same text as a
  // 4095-character format cut again to 2047 characters, with less copying.
  char record[platform::LogWriter::kRecordMax];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(record, sizeof(record), format, args);
  va_end(args);
  // A formatting failure still delivers a record, with empty text, instead of whatever the buffer
  // held.
  if (n < 0) record[0] = '\0';
  if (sink != nullptr) sink(level, record, file, line);
  if (toWriter) writer->PushLog(level, record, file, line);
}

int LogService_Init(const char* cachePath) {
  if (cachePath == nullptr) return 2;
  const std::string dir = cachepaths::LogDir(cachePath);
  {
    publiclib::AutoLock lock(DirLock());
    LogDir() = dir;
  }
  platform::LogWriter* writer = platform::LogWriter::Instance();
  if (writer != nullptr) {
    // The settings are made before Start below, so the writer begins with its path, name and level
    // in place.
    writer->SetFileSizeLimitMB(16);
    writer->SetPath(dir);
    writer->EnableFile(true);
    writer->SetName("log");
    writer->SetDisplay(false);
    writer->SetLevel(LOG_TRACE);
  }
  printf("[%s:%d] No Debug output to stdout!\n", "../../src/log/LogService.cpp", 179);
  if (writer != nullptr) writer->Start();
  LOG_AT(LOG_INFO, "log service start");
  // 10080 minutes are 7 days (7 * 24 * 60).
  g_clearTimer.Arm(10080);
  return 0;
}

int LogService_DeInit() {
  LOG_AT(LOG_INFO, "log service stop");
  // The stop message goes out first, while the writer still runs, and the timer is stopped before
  // the writer.
  g_clearTimer.Disarm();
  if (platform::LogWriter* writer = platform::LogWriter::Peek()) writer->Stop();
  return 0;
}

void LogService_SetLogLevel(int level) {
  if (level < LOG_TRACE || level > LOG_FATAL || level == LogService_LogLevel.load()) return;
  LogService_LogLevel.store(level);
  if (platform::LogWriter* writer = platform::LogWriter::Peek()) writer->SetLevel(level);
}

void LogService_LogClear(int minutes) {
  if (minutes < 0) return;
  const time_t now = time(nullptr);
  const int64_t age = static_cast<int64_t>(minutes) * 60;
  // An age reaching back to the epoch or beyond would give a zero or negative time, so nothing is
  // cleared. The 64-bit product keeps a large minutes value from overflowing.
  if (age >= static_cast<int64_t>(now)) return;
  const time_t then = static_cast<time_t>(now - age);
  struct tm tm;
  if (localtime_r(&then, &tm) == nullptr) return;
  // Packs local time into the decimal form used in file names, so that comparing numbers compares
  // times. Day 5 at 07:09 contributes 50000 + 700 + 9 = 50709.
  const long long cutoff = (tm.tm_year + 1900) * 100000000LL + (tm.tm_mon + 1) * 1000000LL +
                           tm.tm_mday * 10000LL + tm.tm_hour * 100LL + tm.tm_min;

  // Copied under the lock, so the slow directory scan runs without holding it.
  std::string dir;
  {
    publiclib::AutoLock lock(DirLock());
    dir = LogDir();
  }
  if (dir.empty()) return;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  size_t counted = 0;
  std::vector<std::string> old;
  while (struct dirent* entry = readdir(d)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    long long opened = 0;
    // Files whose names do not match the log pattern are neither counted nor deleted.
    if (!ParseLogName(name, &opened)) continue;
    struct stat st;
    // dir must end in a slash, as the name is simply appended. lstat looks at a symbolic link
    // itself, not at its target.
    if (lstat((dir + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    ++counted;
    // The comparison is strict, so a file opened in the cutoff minute itself stays.
    if (opened < cutoff) old.push_back(name);
  }
  closedir(d);
  // The newest log stays when every file is old.
  if (old.size() >= counted) return;
  // Reached only when at least one counted log is recent enough: of three logs with two old, those
  // two go, but with all three old none is deleted.
  for (const std::string& name : old) unlink((dir + name).c_str());
}

const char* LOGService_GetBaseFileName(const char* path) {
  if (path == nullptr) return "";
  // The result points into path, just past its last slash, so it is valid only as long as path is:
  // "a/b.cpp" gives "b.cpp".
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? "" : slash + 1;
}
