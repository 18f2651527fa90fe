/*
 * Parks callers on a condition variable until a flag is set or five seconds pass, and counts them
 * while parked.
 */
#include "support/ResolverGate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testsupport {

namespace {
std::mutex g_mutex;
std::condition_variable g_cond;
bool g_open = false;
std::atomic<int> g_held{0};
}  // namespace

void HoldAtResolverGate() {
  g_held.fetch_add(1);
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    // The predicate lets late callers through at once and ignores spurious wakeups.
    g_cond.wait_for(lock, std::chrono::seconds(5), [] { return g_open; });
  }
  g_held.fetch_sub(1);
}

void OpenResolverGate() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_open = true;
  }
  g_cond.notify_all();
}

int HeldAtResolverGate() { return g_held.load(); }

}  // namespace testsupport
