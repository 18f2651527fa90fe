// Server-tunable settings of the daemon core with their compiled-in defaults.
// This form holds the two statics the global state reads; the configuration
// sync (timer, request, answer parsing) joins it. The settings are written on
// the TCP layer thread and read by any thread without a lock.
#pragma once

#include <atomic>

class GlobalConfig {
 public:
  // Applied configuration answers not yet aged out: +1 per applied answer,
  // -1 per second of the global state's timer while above 0.
  static std::atomic<int> CGIGetConfigNew;
  // KB/s; the upload limit of the forbid upload mode.
  static std::atomic<int> P2PMinUploadSpeedForOnePeer;
};
