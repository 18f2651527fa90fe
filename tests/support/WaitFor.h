// Polls a condition every 10 ms until it holds or ms milliseconds have
// passed; answers whether it held. Keeps test waits bounded.
#pragma once

#include <unistd.h>

namespace testsupport {

template <class F>
bool WaitFor(F cond, int ms = 3000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (cond()) return true;
    usleep(10000);
  }
  return cond();
}

}  // namespace testsupport
