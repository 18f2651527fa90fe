// Process-wide state of the daemon. The class-wide fields are single words
// or texts set once at start-up; they are read and written from any thread
// without a lock unless stated otherwise.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

class GlobalInfo {
 public:
  static const int AppVersionCode;
  static std::string MacAddress;
  static std::string MacAddressSet;
  static std::atomic<bool> MemoryMode;
  static int CacheSpaceSizeFromParam;

  // The watchdog verdict of the main thread: true when the daemon must end.
  static bool isAppStatusInvalid();
};
