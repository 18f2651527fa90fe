/*
 * Records a fatal signal in a small text file, which a later call reads back once and deletes.
 * Installation registers one handler for the signals in kSignals and stores the file path in
 * g_path, so it has to run with the same directory before the earlier report is fetched. The
 * handler builds its text in fixed stack buffers, writes to stderr and then to the file, and ends
 * the process.
 */
#include "CrashHandler.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "CachePaths.h"

namespace {

const int kSignals[] = {SIGSEGV, SIGILL, SIGABRT, SIGFPE, SIGBUS, SIGTRAP};

struct SignalName {
  int number;
  const char* name;
};
// These are the Linux numbers used on x86 and ARM. A number absent from the table, such as 16,
// gets an empty name, and the report still carries the number itself.
const SignalName kSignalNames[] = {
    {1, "SIGHUP"},   {2, "SIGINT"},    {3, "SIGQUIT"},  {4, "SIGILL"},   {5, "SIGTRAP"},
    {6, "SIGABRT"},  {7, "SIGBUS"},    {8, "SIGFPE"},   {9, "SIGKILL"},  {10, "SIGUSR1"},
    {11, "SIGSEGV"}, {12, "SIGUSR2"},  {13, "SIGPIPE"}, {14, "SIGALRM"}, {15, "SIGTERM"},
    {17, "SIGCHLD"}, {18, "SIGCONT"},  {19, "SIGSTOP"}, {20, "SIGTSTP"}, {21, "SIGTTIN"},
    {22, "SIGTTOU"}, {23, "SIGURG"},   {24, "SIGXCPU"}, {25, "SIGXFSZ"}, {26, "SIGVTALRM"},
    {27, "SIGPROF"}, {28, "SIGWINCH"}, {29, "SIGIO"},   {31, "SIGSYS"},
};

// Built at install time so that the handler only reads it.
char g_path[512] = "crashinfo.log";
// Set by the first thread to enter the handler and not cleared again, as that thread goes on to
// end the process.
std::atomic<bool> g_writing{false};

const char* SignalNameOf(int sig) {
  for (const SignalName& s : kSignalNames)
    if (s.number == sig) return s.name;
  return "";
}

// A tiny formatter for the handler: no locale, no heap, no stdio.
class Text {
 public:
  // Text that does not fit is dropped without notice. One byte stays reserved for the NUL, so
  // m_len stops at 767.
  void Str(const char* s) {
    while (*s != '\0' && m_len + 1 < sizeof(m_buf)) m_buf[m_len++] = *s++;
    m_buf[m_len] = '\0';
  }
  void Unsigned(unsigned long long v) {
    char digits[24];
    int n = 0;
    // Digits come out lowest first, 407 as 7, 0, 4, and are reversed below. The do-while makes
    // zero print as "0"; 24 bytes hold the 20 digits of the largest 64-bit value and the NUL.
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    char out[24];
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    out[n] = '\0';
    Str(out);
  }
  void Signed(long long v) {
    if (v < 0) {
      Str("-");
      // Subtracting in unsigned arithmetic gives the magnitude even for the smallest long long,
      // whose plain negation would overflow.
      Unsigned(0ull - static_cast<unsigned long long>(v));
    } else {
      Unsigned(static_cast<unsigned long long>(v));
    }
  }
  // As printf's %p: "(nil)" or 0x and lower-case hex digits.
  void Pointer(const void* p) {
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    if (v == 0) {
      Str("(nil)");
      return;
    }
    char out[2 + 2 * sizeof(v) + 1];
    char digits[2 * sizeof(v)];
    int n = 0;
    while (v != 0) {
      digits[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    }
    out[0] = '0';
    out[1] = 'x';
    for (int i = 0; i < n; ++i) out[2 + i] = digits[n - 1 - i];
    out[2 + n] = '\0';
    Str(out);
  }
  const char* data() const { return m_buf; }
  size_t size() const { return m_len; }
  // Continues after a partial write and retries when a signal interrupted it. Any other error, or
  // a write of zero bytes, ends the attempt so that a crashing process cannot loop here.
  void WriteTo(int fd) const {
    size_t done = 0;
    while (done < m_len) {
      ssize_t n = write(fd, m_buf + done, m_len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  char m_buf[768];
  size_t m_len = 0;
};

}  // namespace

int crash_handler_install(const char* dir) {
  int ret = 0;
  for (int sig : kSignals) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = ch_crashFaultHandler;
    // SA_SIGINFO selects the three-argument handler, which supplies the fault address.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    // A second fatal signal on the handling thread takes its default action
    // instead of re-entering the handler.
    sigemptyset(&sa.sa_mask);
    for (int other : kSignals) sigaddset(&sa.sa_mask, other);
    ret = sigaction(sig, &sa, nullptr);
    if (ret != 0) {
      fprintf(stderr, "sigaction faile! sig:%d ret:%d ", sig, ret);
      perror("\n");
    }
  }
  if (dir != nullptr) {
    const std::string file = cachepaths::CrashFile(dir);
    // The appended "/crashinfo.log" takes 14 bytes and the NUL one, so dir may have up to 497. A
    // longer one, or a null dir, leaves the current path in force.
    if (file.size() + 1 > sizeof(g_path)) {  // with the NUL
      fprintf(stderr, "crash directory too long (%zu bytes), crash file stays %s\n", strlen(dir),
              g_path);
    } else {
      memcpy(g_path, file.c_str(), file.size() + 1);
    }
  }
  return ret;
}

const char* crash_handler_path() { return g_path; }

void ch_crashFaultHandler(int sig, siginfo_t* info, void* context) {
  // Taken first because the calls below may overwrite errno; the closing message reports this
  // value.
  const int savedErrno = errno;
  void* addr = info != nullptr ? info->si_addr : nullptr;
  const unsigned long tid = static_cast<unsigned long>(pthread_self());

  // The exchange returns the old value, so one thread sees false and goes on. The loop is needed
  // because pause returns whenever a signal handler has run.
  if (g_writing.exchange(true)) {
    // Another thread is writing the crash file and will end the process.
    for (;;) pause();
  }
  {
    Text t;
    t.Str("lock ok sig:");
    t.Signed(sig);
    t.Str(" sigInfo:");
    t.Pointer(info);
    t.Str("\nEnter SegFault_Handler sig:");
    t.Signed(sig);
    t.Str(" addr:");
    t.Pointer(addr);
    t.Str(" uc:");
    t.Pointer(context);
    t.Str(" tid:");
    t.Unsigned(tid);
    t.Str("\nsegfault at address ");
    t.Pointer(addr);
    t.Str("\n");
    // Goes to stderr before the file is opened, so something is reported even if that fails.
    t.WriteTo(2);
  }

  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) now.tv_sec = 0;
  Text file;
  file.Str("tid:");
  file.Unsigned(tid);
  file.Str(" time ");
  file.Signed(static_cast<int>(now.tv_sec));
  file.Str("\nsignal ");
  file.Str(SignalNameOf(sig));
  file.Str(" ");
  file.Signed(sig);
  file.Str("\naddr ");
  file.Pointer(addr);
  file.Str("\n");
  // O_TRUNC discards an earlier report, leaving the file with the latest crash alone.
  int fd = open(g_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    file.WriteTo(fd);
    close(fd);
  } else {
    Text t;
    t.Str("Open ");
    t.Str(g_path);
    t.Str(" failed!\n");
    t.WriteTo(2);
  }

  Text end;
  end.Str("SegFault_Handler end. addr:");
  end.Pointer(addr);
  end.Str("\nEnd.: errno ");
  end.Signed(savedErrno);
  end.Str("\n");
  end.WriteTo(2);
  // Skips exit handlers, static destructors and stdio flushing, which could hang or fault again in
  // a damaged process. The parent sees exit status 255, not death by signal.
  _exit(255);
}

// Returns buffer when at least one byte was read, otherwise null: no file, an empty file, a null
// buffer or zero length. At most length - 1 bytes are kept, leaving room for the NUL.
char* crash_handler_get_last_crash_once(char* buffer, size_t length) {
  char* result = nullptr;
  FILE* f = fopen(g_path, "r");
  if (f != nullptr) {
    if (buffer != nullptr && length > 0) {
      size_t n = fread(buffer, 1, length - 1, f);
      buffer[n] = '\0';
      if (n > 0) result = buffer;
    }
    fclose(f);
  }
  // Runs whatever happened above, so a report that was cut short or had no buffer to go to is gone
  // as well.
  unlink(g_path);
  return result;
}
