/*
 * Gives the shared play state its starting values, so getters work before any update.
 */
#include "proxy/api/DataCollect.h"

namespace DataCollect {
std::atomic<int> NetWorkState{1};
std::atomic<int> AppState{3};
std::atomic<int> PlayerState{5};
std::atomic<bool> NetWorkChangeTooOften{false};
std::atomic<bool> BufferedTooOften{false};
std::atomic<int> PlayRemainTime{0};
}  // namespace DataCollect
