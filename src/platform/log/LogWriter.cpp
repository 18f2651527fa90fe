/*
 * Queues log records from calling threads and writes them from one writer thread to size-limited
 * files and, if enabled, standard output. PushLog appends under m_lock and wakes the thread; Run
 * then calls WriteBatch, which swaps out the whole queue and copies the settings under the lock,
 * then formats and writes without it. The open file's descriptor, size and index belong to the
 * writer thread alone and need no lock. Start must come before logging, and Stop shuts the intake
 * before the thread drains and ends.
 */
#include "platform/log/LogWriter.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "publiclib/Singleton.h"

namespace platform {

namespace {

const size_t kFlushBytes = 64u << 10;

int64_t NowMs() {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// mkdir -p; true when the directory exists afterwards.
bool MakeDirs(const std::string& path) {
  // An empty path means the working directory, which needs no creating.
  if (path.empty()) return true;
  std::string part;
  part.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    part.push_back(path[i]);
    // Creates each prefix in turn: "/a/b" gives "/a/" and then "/a/b". The second condition covers
    // a last component without a trailing slash.
    if ((path[i] == '/' || i + 1 == path.size()) && part != "/") {
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  // EEXIST is also reported when a plain file has that name, so only this check proves that a
  // directory is there.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteAll(int fd, const char* data, size_t size) {
  // write may take only part of the data or be interrupted by a signal, so it goes on from where
  // it stopped.
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

LogWriter* LogWriter::Instance() { return publiclib::Singleton<LogWriter>::GetInstance(); }

LogWriter* LogWriter::Peek() {
  return publiclib::Singleton<LogWriter>::m_pInstance.load(std::memory_order_acquire);
}

LogWriter::LogWriter() { m_thread.SetOwner(this, &LogWriter::Run); }

// The writer thread uses this object's members, so it has to be joined before they are destroyed.
LogWriter::~LogWriter() { Stop(); }

void LogWriter::SetFileSizeLimitMB(unsigned mb) {
  // Widened before the shift: in 32 bits, 4096 MB would wrap to 0, which means no limit.
  SetFileSizeLimitBytes(static_cast<uint64_t>(mb) << 20);
}

void LogWriter::SetFileSizeLimitBytes(uint64_t bytes) {
  publiclib::AutoLock lock(m_lock);
  m_limit = bytes;
}

void LogWriter::SetPath(const std::string& path) {
  publiclib::AutoLock lock(m_lock);
  m_path = path;
  // OpenFile joins path and file name directly, so the slash must be here. An empty path stays
  // empty, as a slash would turn it into the root directory.
  if (!m_path.empty() && m_path.back() != '/') m_path.push_back('/');
}

void LogWriter::EnableFile(bool enable) {
  publiclib::AutoLock lock(m_lock);
  m_fileOn = enable;
}

void LogWriter::SetName(const std::string& name) {
  publiclib::AutoLock lock(m_lock);
  m_name = name;
}

void LogWriter::SetDisplay(bool enable) {
  publiclib::AutoLock lock(m_lock);
  m_display = enable;
}

// Checked when a record is pushed; records already queued are written whatever the new level.
void LogWriter::SetLevel(int level) { m_level.store(level); }

void LogWriter::SetWriteDelayUs(unsigned us) { m_delayUs.store(us); }

bool LogWriter::Start() {
  publiclib::AutoLock lock(m_lock);
  if (m_started.load()) return true;
  if (!m_thread.Start()) return false;
  // Set only once the thread exists, so no record is accepted that nobody would write. The lock
  // keeps two concurrent calls from both starting the thread.
  m_started.store(true, std::memory_order_release);
  return true;
}

void LogWriter::Stop() {
  {
    // Released before the join: the writer takes this lock in WriteBatch, and holding it while
    // waiting would deadlock.
    publiclib::AutoLock lock(m_lock);
    m_started.store(false, std::memory_order_release);
  }
  // The thread drains the queue before it ends.
  m_thread.Stop();
  m_thread.Join(publiclib::Thread::kInfinite);
}

void LogWriter::PushLog(int level, const char* text, const char* file, int line) {
  Record rec;
  rec.level = level;
  rec.line = line;
  rec.timeMs = NowMs();
  rec.text = text != nullptr ? text : "";
  if (file != nullptr && file[0] != '\0') rec.file = BaseName(file);
  // The 64 is a flat allowance per record, so that even empty records count toward the bound: 100
  // characters of text from "main.cpp" count as 172.
  const uint64_t size = rec.text.size() + rec.file.size() + 64;

  publiclib::AutoLock lock(m_lock);
  // Checked under the lock that Stop takes to clear m_started, so once Stop releases it no record
  // can slip in behind the final drain.
  if (!PrePushLog(level)) return;
  if (m_queuedBytes + size > kMaxQueuedBytes) {
    // m_dropPending is reset when the writer reports it; m_dropped is the running total behind
    // DroppedCount.
    ++m_dropPending;
    m_dropped.fetch_add(1);
    return;
  }
  const bool wasEmpty = m_queue.empty();
  m_queuedBytes += size;
  m_queue.push_back(std::move(rec));
  // One wake-up per batch: the writer takes the whole queue at once.
  if (wasEmpty) m_thread.Signal();
}

std::string LogWriter::CurrentFile() {
  publiclib::AutoLock lock(m_lock);
  return m_currentName;
}

const char* LogWriter::LevelName(int level) {
  // The names are padded to nine characters so that the text after them lines up.
  static const char* const kNames[] = {"LOG_TRACE", "LOG_DEBUG", "LOG_INFO ", "LOG_WARN ",
                                       "LOG_ERROR", "LOG_ALARM", "LOG_FATAL"};
  if (level < 0 || level > 6) return "LOG_UNKNOWN";
  return kNames[level];
}

int LogWriter::FormatRecord(char* out, int level, int64_t timeMs, const char* text,
                            const char* file, int line) {
  time_t sec = static_cast<time_t>(timeMs / 1000);
  struct tm tm;
  if (localtime_r(&sec, &tm) == nullptr) memset(&tm, 0, sizeof(tm));
  const unsigned ms = static_cast<unsigned>(timeMs % 1000);
  int n;
  if (file != nullptr && file[0] != '\0')
    n = snprintf(out, kRecordMax, "%d-%02d-%02d %02d:%02d:%02d.%03u %s %s (%s):%d \r\n",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                 LevelName(level), text, file, line);
  else
    n = snprintf(out, kRecordMax, "%d-%02d-%02d %02d:%02d:%02d.%03u %s %s \r\n", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, LevelName(level),
                 text);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  // snprintf answers the length it needed, not what it wrote. At 2048 or more, the result is 2047
  // characters with "\r\n" at indexes 2045 and 2046 and the zero at 2047.
  if (n >= kRecordMax) {
    // Cut: the record keeps its line end.
    n = kRecordMax - 1;
    out[n - 2] = '\r';
    out[n - 1] = '\n';
    out[n] = '\0';
  }
  return n;
}

void LogWriter::Run() {
  std::vector<Record> batch;
  for (;;) {
    // PushLog signals when the queue turns non-empty, Stop signals too.
    m_thread.Wait(publiclib::Thread::kInfinite);
    const bool stopping = m_thread.IsStop();
    WriteBatch(batch);
    if (stopping) {
      WriteBatch(batch);  // whatever came in while the last batch was written
      break;
    }
  }
  CloseFile();
}

void LogWriter::WriteBatch(std::vector<Record>& batch) {
  std::string path, name;
  uint64_t limit;
  bool fileOn, display;
  uint64_t dropped;
  {
    publiclib::AutoLock lock(m_lock);
    // batch comes in empty, so the swap also empties the queue and hands its old capacity back for
    // reuse.
    batch.swap(m_queue);
    m_queuedBytes = 0;
    dropped = m_dropPending;
    m_dropPending = 0;
    path = m_path;
    name = m_name;
    limit = m_limit;
    fileOn = m_fileOn;
    display = m_display;
  }
  if (batch.empty() && dropped == 0) return;
  // New settings apply from a batch's start, even to records queued before the change. No buffered
  // text is lost by closing here, since each batch writes out its buffer at the end.
  if (m_fd >= 0 && (path != m_openPath || name != m_openName)) CloseFile();
  m_openPath = path;
  m_openName = name;

  char buf[kRecordMax];
  std::string out;
  bool openFailed = false;  // one attempt per batch on a broken directory
  auto emit = [&](const char* data, int len) {
    // Clears only this batch's copy of the setting, so a failing standard output is tried again
    // with the next batch.
    if (display && !WriteAll(1, data, static_cast<size_t>(len))) display = false;
    if (!fileOn || openFailed) return;
    // m_fileBytes includes text still in out. With a limit of 100 and 80 bytes counted, 20 more
    // fit but 30 open the next file. The m_fileBytes > 0 test lets a record larger than the limit
    // go into a fresh file instead of closing it again.
    if (m_fd >= 0 && limit > 0 && m_fileBytes > 0 &&
        m_fileBytes + static_cast<uint64_t>(len) > limit) {
      // The buffered text was counted for the old file and must reach it before the descriptor
      // closes.
      if (!out.empty()) WriteAll(m_fd, out.data(), out.size());
      out.clear();
      CloseFile();
    }
    if (m_fd < 0 && !OpenFile()) {
      openFailed = true;
      return;
    }
    out.append(data, static_cast<size_t>(len));
    m_fileBytes += static_cast<uint64_t>(len);
    if (out.size() >= kFlushBytes) {
      WriteAll(m_fd, out.data(), out.size());
      out.clear();
    }
  };

  // The note goes out ahead of the batch as level 3, LOG_WARN, without passing the level filter.
  if (dropped > 0) {
    char note[96];
    snprintf(note, sizeof(note), "%llu log records dropped: queue full",
             static_cast<unsigned long long>(dropped));
    emit(buf, FormatRecord(buf, 3, NowMs(), note, nullptr, 0));
  }
  for (const Record& rec : batch) {
    const unsigned delay = m_delayUs.load(std::memory_order_relaxed);
    if (delay > 0) usleep(delay);
    emit(buf,
         FormatRecord(buf, rec.level, rec.timeMs, rec.text.c_str(), rec.file.c_str(), rec.line));
  }
  if (m_fd >= 0 && !out.empty()) WriteAll(m_fd, out.data(), out.size());
  batch.clear();
}

bool LogWriter::OpenFile() {
  if (!MakeDirs(m_openPath)) return false;
  time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr) memset(&tm, 0, sizeof(tm));
  char pid[16];
  snprintf(pid, sizeof(pid), "%06d", static_cast<int>(getpid()));
  char file[256];
  snprintf(file, sizeof(file), "%s_%04d%02d%02d%02d%02d_%s_%03u.log", m_openName.c_str(),
           tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, pid,
           m_fileIndex + 1);
  const std::string full = m_openPath + file;
  int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st;
  // The file is opened for appending, so content already there counts toward the limit.
  m_fileBytes = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  m_fd = fd;
  // Raised only on success, so a failed attempt leaves no gap in the numbering. It keeps counting
  // when the path or name changes.
  ++m_fileIndex;
  publiclib::AutoLock lock(m_lock);
  // CloseFile leaves this name alone, so CurrentFile still answers the last file after Stop.
  m_currentName = full;
  return true;
}

void LogWriter::CloseFile() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_fileBytes = 0;
}

}  // namespace platform
