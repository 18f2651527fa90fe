// Network, app and player state of the current play, set by the download
// core's player functions and read by its settings' getters. Atomics: the
// player functions may run on any player thread.
#pragma once

#include <atomic>

namespace DataCollect {
extern std::atomic<int> NetWorkState;  // 1 Wi-Fi on, 2 Wi-Fi off (initial 1)
extern std::atomic<int> AppState;      // initial 3
extern std::atomic<int> PlayerState;   // initial 5
extern std::atomic<bool> NetWorkChangeTooOften;
extern std::atomic<bool> BufferedTooOften;
extern std::atomic<int> PlayRemainTime;
}  // namespace DataCollect
