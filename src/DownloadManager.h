// Start-up and shut-down of the whole daemon, on the main thread.
#pragma once

#include <string>

namespace NXMediaCacheSystem {
class iMediaCacheSystem;
}

namespace download_manager {
// Brings the daemon up in its fixed order; every step runs even when an
// earlier one failed. Always 0.
int dmInit(const char* cachePath);
// Takes it down in the reverse order and joins the foundation threads. Always 0.
int dmDeInit();

// Creates the indexed media cache system on GlobalInfo::CacheDBPath (main
// thread; nothing in the daemon calls it): 0 created, 1 creation failed, 2
// no database path (memory mode).
int dmInitMCS();
// The system dmInitMCS created, or null.
NXMediaCacheSystem::iMediaCacheSystem* getMCS();

// Storage hooks kept for the player side; nothing in the daemon calls them.
// With a non-null path logs the call at level 2.
void dmSetVideoStorageState(const char* path, int state);
std::string dmGetCurrentVideoStorage();                    // "/// To-do"
std::string dmGetVideoStorageDirectory(const char* path);  // "/// To-do"
int dmGetVideoStorageState(const char* path);              // -1

// Test seam: called with the name of each start-up step as it begins.
typedef void (*StepObserver)(const char* step);
void SetStepObserver(StepObserver observer);
}  // namespace download_manager
