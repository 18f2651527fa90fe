#include "EntryPoint.h"

#ifdef VIDHUB_WATCHDOG_SEAM
#include <stdlib.h>
#endif

int main(int argc, char** argv) {
#ifdef VIDHUB_WATCHDOG_SEAM
  // Test build only: VIDHUB_TEST_WATCHDOG_MS shortens the watchdog's limit,
  // checked five times as often, so its restart path runs in seconds.
  if (const char* text = getenv("VIDHUB_TEST_WATCHDOG_MS")) {
    const long ms = strtol(text, nullptr, 10);
    if (ms > 0) SetWatchdogTiming(static_cast<uint64_t>(ms), static_cast<unsigned>(ms / 5));
  }
#endif
  return vidhubd_main(argc, argv);
}
