/*
 * Starts the child with its output on two pipes, drains both with poll until they close, then
 * reaps it. They are drained together because a child blocks when a pipe it writes to is full. One
 * deadline covers both the reading and the wait for exit. After a kill the loop still collects
 * what is left in the pipes.
 */
#include "support/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace testsupport {

namespace {
long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}
}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, int timeoutMs,
                         const std::string& workDir, const std::atomic<bool>* stop) {
  ProcessResult result;
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0) return result;
  if (pipe(errPipe) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  std::vector<char*> args;
  // These pointers refer to argv's own strings; execv needs the null entry that follows.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  // While the parent held these write ends, its reads would never reach end of file.
  close(outPipe[1]);
  close(errPipe[1]);

  const long deadline = NowMs() + timeoutMs;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    long left = deadline - NowMs();
    if (!killed && stop != nullptr && stop->load()) {
      kill(pid, SIGKILL);
      killed = true;
    }
    if (left <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
      result.timedOut = true;
    }
    // With a stop flag the wait is sliced so that the flag is seen soon.
    if (!killed && stop != nullptr && left > 100) left = 100;
    // After a kill, a silent second ends the loop: a process the child started may still hold the
    // pipes open.
    int rc = poll(fds, 2, killed ? 1000 : static_cast<int>(left));
    if (rc < 0) break;
    if (rc == 0 && killed) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores a negative descriptor, so the other pipe can be drained alone.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (!killed) {
    // Output closed: the child is ending; still bound the wait.
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
        return result;
      }
      if (NowMs() > deadline) break;
      usleep(2000);
    }
    kill(pid, SIGKILL);
    result.timedOut = true;
  }
  int status = 0;
  // Reaps the killed child. If it had exited just before the kill, its real exit status is still
  // reported.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}
}  // namespace testsupport
