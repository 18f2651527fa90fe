// Runs a program as a child process and collects its output and exit status.
// Used by the command-line tests; bounded by a time-out after which the child
// is killed.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int exitStatus = -1;    // exit code, or -1 when killed by a signal
  int signal = 0;         // the signal that ended it, 0 when it exited
  bool timedOut = false;  // killed by RunProcess after the time-out
  std::string out;        // standard output
  std::string err;        // standard error
};

// Runs argv[0] with argv; kills it after timeoutMs, or as soon as *stop
// (when given) turns true (then timedOut stays false). stdin is /dev/null.
ProcessResult RunProcess(const std::vector<std::string>& argv, int timeoutMs,
                         const std::string& workDir = "", const std::atomic<bool>* stop = nullptr);
}  // namespace testsupport
