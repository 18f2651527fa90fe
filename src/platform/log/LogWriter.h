// The daemon's log file writer: one process-wide logger that queues records
// from any thread and writes them, in the order queued, from its own writer
// thread into files "<path><name>_YYYYMMDDhhmm_PPPPPP_NNN.log" (local time of
// opening, process id, file index from 001), opening the next file before a
// record would take the current one past the size limit. A record is
// "YYYY-MM-DD hh:mm:ss.mmm LEVEL text (file):line \r\n", at most 2047
// characters, always ending in "\r\n".
//
// Every member may be called from any thread; all take the writer's own lock
// (never held while a file is written). PrePushLog is lock-free. Failures to
// create the directory or a file are not reported: the records are dropped
// and the next batch tries again. A queue holding more than
// kMaxQueuedBytes of text drops new records and writes a line saying how many.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "publiclib/Mutex.h"
#include "publiclib/Thread.h"

namespace platform {

class LogWriter {
 public:
  static const uint64_t kMaxQueuedBytes = 8u << 20;
  static const int kRecordMax = 2048;  // buffer size; 2047 characters at most

  // The process-wide writer, created on first use; null only when the
  // allocation failed. Peek answers the writer without creating it.
  static LogWriter* Instance();
  static LogWriter* Peek();

  LogWriter();
  ~LogWriter();

  void SetFileSizeLimitMB(unsigned mb);
  // Seam for tests: the limit in bytes (0 means no limit).
  void SetFileSizeLimitBytes(uint64_t bytes);
  // Directory of the files; a '/' is added when missing. Created on demand.
  void SetPath(const std::string& path);
  void EnableFile(bool enable);
  void SetName(const std::string& name);
  void SetDisplay(bool enable);
  void SetLevel(int level);
  // Seam for tests and benchmarks: sleeps this long before writing each record.
  void SetWriteDelayUs(unsigned us);

  // Starts the writer thread unless it runs; false when it cannot be created.
  bool Start();
  // Refuses new records, writes what is queued, closes the file and joins.
  void Stop();

  // True exactly when the writer is started and level >= its level.
  bool PrePushLog(int level) const {
    return m_started.load(std::memory_order_acquire) &&
           level >= m_level.load(std::memory_order_relaxed);
  }
  // Queues a record; file may be null. Dropped when PrePushLog refuses.
  void PushLog(int level, const char* text, const char* file, int line);

  // Name of the file being written ("" before the first record).
  std::string CurrentFile();
  uint64_t DroppedCount() const { return m_dropped.load(); }

  // Formats one record into out (kRecordMax bytes); answers its length.
  static int FormatRecord(char* out, int level, int64_t timeMs, const char* text, const char* file,
                          int line);
  static const char* LevelName(int level);

 private:
  struct Record {
    int level;
    int line;
    int64_t timeMs;
    std::string text;
    std::string file;  // last path component; empty when none
  };

  void Run();
  void WriteBatch(std::vector<Record>& batch);
  bool OpenFile();
  void CloseFile();

  publiclib::Mutex m_lock;  // guards everything below except the atomics
  publiclib::ThreadT<LogWriter> m_thread;
  std::vector<Record> m_queue GUARDED_BY(m_lock);
  uint64_t m_queuedBytes GUARDED_BY(m_lock) = 0;
  uint64_t m_dropPending GUARDED_BY(m_lock) = 0;
  std::string m_path GUARDED_BY(m_lock);
  std::string m_name GUARDED_BY(m_lock) = "log";
  uint64_t m_limit GUARDED_BY(m_lock) = 16u << 20;
  bool m_fileOn GUARDED_BY(m_lock) = true;
  bool m_display GUARDED_BY(m_lock) = false;
  std::atomic<unsigned> m_delayUs{0};
  std::atomic<bool> m_started{false};
  std::atomic<int> m_level{0};
  std::atomic<uint64_t> m_dropped{0};

  // Writer-thread state; m_currentName is written and read under m_lock.
  std::string m_openPath;
  std::string m_openName;
  int m_fd = -1;
  uint64_t m_fileBytes = 0;
  unsigned m_fileIndex = 0;
  std::string m_currentName GUARDED_BY(m_lock);
};

}  // namespace platform
