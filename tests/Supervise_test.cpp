// scripts/supervise.sh, the restart loop of ./run.sh: the daemon's watchdog
// (shortened through the test build's VIDHUB_TEST_WATCHDOG_MS) ends it with
// status 255, the script says why on one line and starts it again, giving up
// after 5 restarts within 60 s; Ctrl-C (SIGINT to the foreground process
// group) ends both; VIDHUB_LOG_LEVEL reaches each start of the daemon.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "support/NetNamespace.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace {

const std::string kScript = std::string(VIDHUB_SOURCE_DIR) + "/scripts/supervise.sh";
const std::string kRestartLine =
    "vidhubd exited with status 255: its watchdog saw no statistics report delivered, an exit was "
    "asked on the option page, or it crashed (see crashinfo.log in its cache directory); starting "
    "it again\n";
const std::string kGiveUpLine =
    "vidhubd exited with status 255 again after 5 restarts within 60 s; giving up: it ends soon "
    "after it starts (check its command line, its cache path and its output above)\n";

long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The script in a process group of its own, as a shell starts a foreground
// job; its stdout and stderr go to one pipe.
class Supervisor {
 public:
  // `logLevel`, when not null, is the supervisor's VIDHUB_LOG_LEVEL.
  explicit Supervisor(const std::vector<std::string>& command, const char* logLevel = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> argv = {"/bin/bash", kScript};
    argv.insert(argv.end(), command.begin(), command.end());
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      setpgid(0, 0);
      if (logLevel != nullptr)
        setenv("VIDHUB_LOG_LEVEL", logLevel, 1);
      else
        unsetenv("VIDHUB_LOG_LEVEL");
      const int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      execv(args[0], args.data());
      _exit(127);
    }
    setpgid(m_pid, m_pid);
    close(fds[1]);
    m_out = fds[0];
  }
  ~Supervisor() {
    if (m_pid > 0 && !m_reaped) {
      kill(-m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
  }

  // Reads output until it holds `count` copies of `part` or ms pass.
  bool WaitOutput(const std::string& part, size_t count, int ms) {
    const long deadline = NowMs() + ms;
    while (Count(m_text, part) < count) {
      const long left = deadline - NowMs();
      if (left <= 0 || !ReadSome(static_cast<int>(left))) return false;
    }
    return true;
  }
  // Waits up to ms for the script to end; its exit status, or -1.
  int Wait(int ms) {
    const long deadline = NowMs() + ms;
    while (NowMs() < deadline) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ReadSome(20);
    }
    return -1;
  }
  // True when no process of the group is left (the daemon included).
  bool GroupGone(int ms) {
    const long deadline = NowMs() + ms;
    while (kill(-m_pid, 0) == 0 || errno != ESRCH) {
      if (NowMs() > deadline) return false;
      usleep(20000);
    }
    return true;
  }
  void Interrupt() { kill(-m_pid, SIGINT); }
  const std::string& Text() const { return m_text; }

 private:
  bool ReadSome(int ms) {
    if (m_out < 0) return false;
    pollfd p = {m_out, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[4096];
    const ssize_t n = read(m_out, buf, sizeof(buf));
    if (n <= 0) {
      close(m_out);
      m_out = -1;
      return false;
    }
    m_text.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t m_pid = -1;
  int m_out = -1;
  bool m_reaped = false;
  std::string m_text;
};

}  // namespace

TEST(Supervise, WatchdogExitRestartsTheDaemonAndCtrlCEndsBoth) {
  // The daemon binds its fixed ports and would look for its servers.
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "needs root";
  testsupport::TempDir cache;
  setenv("VIDHUB_TEST_WATCHDOG_MS", "400", 1);
  // The watchdog leaves through _exit with the daemon's threads as they are
  // (a finished upload-test thread is reaped only at the next start or at
  // shut-down); under the thread sanitizer that must not change the status.
  if (const char* tsan = getenv("TSAN_OPTIONS")) {
    const std::string opts = std::string(tsan) + ":report_thread_leaks=0";
    setenv("TSAN_OPTIONS", opts.c_str(), 1);
  }
  Supervisor sup(
      {VIDHUBD_WATCHDOG_SEAM_BINARY, "--mac==00:11:22:33:44:55", "--cache_path=" + cache.path()});
  ASSERT_TRUE(sup.WaitOutput(kRestartLine, 2, 20000)) << sup.Text();
  // Each restart follows the daemon's own verdict and starts it afresh.
  EXPECT_GE(Count(sup.Text(), "AppStatusInvalid, exit"), 2u) << sup.Text();
  EXPECT_GE(Count(sup.Text(), "storage path:" + cache.path() + "\n"), 2u) << sup.Text();
  ASSERT_TRUE(sup.WaitOutput("storage path:", 3, 5000)) << sup.Text();

  sup.Interrupt();
  EXPECT_EQ(sup.Wait(5000), 130) << sup.Text();
  EXPECT_TRUE(sup.GroupGone(3000)) << "the daemon outlived its supervisor";
}

TEST(Supervise, AnyOtherStatusEndsTheScriptWithIt) {
  struct Case {
    std::vector<std::string> command;
    int status;
  } cases[] = {
      {{"/bin/sh", "-c", "exit 0"}, 0},
      {{"/bin/sh", "-c", "exit 3"}, 3},
      {{"/bin/sh", "-c", "kill -SEGV $$"}, 128 + SIGSEGV},
  };
  for (const Case& c : cases) {
    Supervisor sup(c.command);
    EXPECT_EQ(sup.Wait(5000), c.status) << c.command.back();
    EXPECT_EQ(sup.Text().find("starting it again"), std::string::npos) << sup.Text();
  }
}

TEST(Supervise, GivesUpAfterFiveRestartsWithinAMinute) {
  // As a daemon started without a cache path: 255 at once, every time.
  Supervisor sup({"/bin/sh", "-c", "echo started; exit 255"});
  EXPECT_EQ(sup.Wait(20000), 255) << sup.Text();
  EXPECT_EQ(Count(sup.Text(), "started\n"), 6u) << sup.Text();
  EXPECT_EQ(Count(sup.Text(), kRestartLine), 5u) << sup.Text();
  EXPECT_EQ(Count(sup.Text(), kGiveUpLine), 1u) << sup.Text();
  // The give-up line is the last word.
  const std::string& text = sup.Text();
  EXPECT_EQ(text.compare(text.size() - kGiveUpLine.size(), kGiveUpLine.size(), kGiveUpLine), 0)
      << text;
}

TEST(Supervise, LogLevelMustBeOneDigit) {
  for (const char* bad : {"7", "-1", "0;true", "00", " 0", "x"}) {
    Supervisor sup({"/bin/sh", "-c", "exit 0"}, bad);
    EXPECT_EQ(sup.Wait(5000), 0) << bad;
    EXPECT_NE(sup.Text().find("VIDHUB_LOG_LEVEL must be one digit 0..6"), std::string::npos)
        << bad << ": " << sup.Text();
  }
}

namespace {
// Names of the log files in `dir`.
std::vector<std::string> LogFiles(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("log_", 0) == 0) names.push_back(name);
    }
    closedir(d);
  }
  return names;
}
}  // namespace

TEST(Supervise, LogLevelReachesEachStartOfTheDaemon) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "needs root";
  testsupport::TempDir cache;
  // Nothing is logged at the default level.
  setenv("VIDHUB_TEST_WATCHDOG_MS", "3000", 1);
  if (const char* tsan = getenv("TSAN_OPTIONS")) {
    const std::string opts = std::string(tsan) + ":report_thread_leaks=0";
    setenv("TSAN_OPTIONS", opts.c_str(), 1);
  }
  Supervisor sup(
      {VIDHUBD_WATCHDOG_SEAM_BINARY, "--mac==00:11:22:33:44:55", "--cache_path=" + cache.path()},
      "0");
  // Set once per start: before and after the watchdog's restart.
  ASSERT_TRUE(sup.WaitOutput("vidhubd: log level set to 0 through port ", 2, 30000))
      << sup.Text();
  EXPECT_GE(Count(sup.Text(), kRestartLine), 1u) << sup.Text();
  EXPECT_FALSE(LogFiles(cache.path() + "/log").empty()) << sup.Text();
  sup.Interrupt();
  EXPECT_EQ(sup.Wait(5000), 130) << sup.Text();
  EXPECT_TRUE(sup.GroupGone(3000)) << "the daemon outlived its supervisor";
}
