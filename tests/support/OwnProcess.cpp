/*
 * Splits a test run in two: selected cases that match a marked pattern each run in a child copy of
 * this binary, and the rest run here through gtest with a filter that excludes them. The patterns
 * are collected during static initialisation, before the run function reads them. The selection is
 * worked out with the matcher below, so that matcher has to agree with gtest's own filter syntax.
 */
#include "support/OwnProcess.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "support/Subprocess.h"

namespace testsupport {

namespace {

// A function-local static is built on first use, so marks made by static initialisers in other
// source files can add to it whatever order those files initialise in.
std::vector<std::string>& Patterns() {
  static std::vector<std::string> patterns;
  return patterns;
}

// '*' any run, '?' any one character.
bool GlobMatches(const char* pattern, const char* name) {
  for (;;) {
    switch (*pattern) {
      case '\0':
        return *name == '\0';
      case '*':
        // Tries '*' as an empty run first, then one character longer each round. For "a*c" against
        // "abc", the rest "c" fails on "bc" and then matches "c".
        for (const char* n = name;; ++n) {
          if (GlobMatches(pattern + 1, n)) return true;
          if (*n == '\0') return false;
        }
      case '?':
        if (*name == '\0') return false;
        break;
      default:
        if (*pattern != *name) return false;
    }
    ++pattern;
    ++name;
  }
}

bool AnyMatches(const std::string& patterns, const std::string& name) {
  size_t start = 0;
  for (;;) {
    const size_t end = patterns.find(':', start);
    const std::string one = patterns.substr(start, end == std::string::npos ? end : end - start);
    // Empty pieces are skipped, so an empty list matches nothing; a filter without a negative part
    // relies on this.
    if (!one.empty() && GlobMatches(one.c_str(), name.c_str())) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

bool IsMarked(const std::string& name) {
  for (const std::string& p : Patterns())
    if (GlobMatches(p.c_str(), name.c_str())) return true;
  return false;
}

long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

std::string SelfPath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

bool MarkOwnProcess(const char* pattern) {
  Patterns().push_back(pattern);
  return true;
}

bool FilterMatches(const std::string& filter, const std::string& name) {
  // The first '-' divides the text: "A.*:B.x-A.slow" gives the positive part "A.*:B.x" and the
  // negative part "A.slow". Without a '-', the whole text is positive.
  const size_t dash = filter.find('-');
  std::string positive = filter.substr(0, dash);
  const std::string negative = dash == std::string::npos ? std::string() : filter.substr(dash + 1);
  if (positive.empty()) positive = "*";
  return AnyMatches(positive, name) && !AnyMatches(negative, name);
}

int RunAllTestsWithOwnProcesses() {
  // Listing (test discovery) and sharded runs are left to gtest alone.
  if (GTEST_FLAG_GET(list_tests) || getenv("GTEST_TOTAL_SHARDS") != nullptr) return RUN_ALL_TESTS();

  const std::string filter = GTEST_FLAG_GET(filter);
  const bool disabledToo = GTEST_FLAG_GET(also_run_disabled_tests);
  std::vector<std::string> selected, own;
  const ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const ::testing::TestSuite* suite = unit->GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); ++j) {
      const ::testing::TestInfo* info = suite->GetTestInfo(j);
      const std::string name = std::string(info->test_suite_name()) + "." + info->name();
      const bool disabled = name.compare(0, 9, "DISABLED_") == 0 ||
                            std::string(info->name()).compare(0, 9, "DISABLED_") == 0;
      if ((disabled && !disabledToo) || !FilterMatches(filter, name)) continue;
      selected.push_back(name);
      if (IsMarked(name)) own.push_back(name);
    }
  }
  // A single selected case already has this process to itself. This also ends the recursion: a
  // child is started with one case name as its filter and so runs it directly.
  if (selected.size() <= 1 || own.empty()) return RUN_ALL_TESTS();

  const std::string self = SelfPath();
  printf("[==========] %zu cases need a process of their own; each runs alone first\n", own.size());
  std::vector<std::string> failed;
  for (const std::string& name : own) {
    printf("[ RUN      ] %s (own process)\n", name.c_str());
    fflush(stdout);
    const long start = NowMs();
    // Each case gets ten minutes before it is killed.
    const ProcessResult r =
        RunProcess({self, "--gtest_filter=" + name, "--gtest_color=no"}, 600000);
    const long ms = NowMs() - start;
    if (r.exitStatus == 0 && !r.timedOut) {
      // A skipped case also exits with 0, so only gtest's skip line tells it from a pass. Colour
      // is turned off for the child because colour codes would break up that text.
      const bool skipped = r.out.find("[  SKIPPED ] " + name) != std::string::npos;
      printf("%s %s (%ld ms)\n", skipped ? "[  SKIPPED ]" : "[       OK ]", name.c_str(), ms);
    } else {
      // The child's own output is shown only for a failure.
      fwrite(r.out.data(), 1, r.out.size(), stdout);
      fwrite(r.err.data(), 1, r.err.size(), stdout);
      printf("[  FAILED  ] %s (%ld ms; %s %d)\n", name.c_str(), ms,
             r.timedOut      ? "timed out, signal"
             : r.signal != 0 ? "signal"
                             : "exit status",
             r.signal != 0 || r.timedOut ? r.signal : r.exitStatus);
      failed.push_back(name);
    }
    fflush(stdout);
  }

  // The rest in this process.
  std::string rest = filter;
  // The cases already run are added to the negative part: "A.*" becomes "A.*-A.x:A.y", "A.*-A.z"
  // becomes "A.*-A.z:A.x:A.y", and "-A.z" becomes "*-A.z:A.x:A.y".
  const bool hasNegative = rest.find('-') != std::string::npos;
  if (rest.empty() || rest[0] == '-') rest = "*" + rest;
  rest += hasNegative ? ":" : "-";
  for (size_t i = 0; i < own.size(); ++i) rest += (i > 0 ? ":" : "") + own[i];
  GTEST_FLAG_SET(filter, rest);
  const int status = RUN_ALL_TESTS();

  if (failed.empty()) {
    printf("[  PASSED  ] %zu cases in processes of their own\n", own.size());
  } else {
    printf("[  FAILED  ] %zu of %zu cases in processes of their own:\n", failed.size(), own.size());
    for (const std::string& name : failed) printf("[  FAILED  ] %s\n", name.c_str());
  }
  // gtest's status knows nothing of the children, so their failures are added here.
  return status != 0 || !failed.empty() ? 1 : 0;
}

}  // namespace testsupport
