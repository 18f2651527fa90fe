// Helpers for tests of the pi layer's precondition lines on stderr.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

// Runs fn and returns what it wrote to stderr.
template <class Fn>
std::string StderrOf(Fn fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// True when err starts with the piAssert line of cond and ends a line.
inline bool HasAssertLine(const std::string& err, const std::string& cond) {
  return err.find("piAssert failed:" + cond + ", ") == 0 && !err.empty() && err.back() == '\n';
}

}  // namespace testsupport
