// Precondition check of the pi layer: a failed check writes
// "piAssert failed:<condition>, <file>(<line>)" to stderr and makes the
// function return its neutral value. It never aborts or throws.
#pragma once

#include <stdio.h>

namespace publiclib {
void piAssertFailed(const char* condition, const char* file, int line);
}

#define piAssert(cond, ret)                                   \
  do {                                                        \
    if (!(cond)) {                                            \
      ::publiclib::piAssertFailed(#cond, __FILE__, __LINE__); \
      return ret;                                             \
    }                                                         \
  } while (0)

// The same with a fixed condition text, source path and line, for the
// reports whose wording is part of the interface.
#define piAssertAt(cond, text, file, line, ret)      \
  do {                                               \
    if (!(cond)) {                                   \
      ::publiclib::piAssertFailed(text, file, line); \
      return ret;                                    \
    }                                                \
  } while (0)

// For functions without result.
#define piAssertVoid(cond)                                    \
  do {                                                        \
    if (!(cond)) {                                            \
      ::publiclib::piAssertFailed(#cond, __FILE__, __LINE__); \
      return;                                                 \
    }                                                         \
  } while (0)
