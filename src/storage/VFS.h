// Process-wide registry of storage systems by root path, with one of them as
// the default. Threads: any; every operation but GetVFS's argument check
// holds the registry's recursive mutex (taken before any storage system's).
#pragma once

#include "storage/StorageSystem.h"

class VFS {
 public:
  // Creates the registry once and clears the default.
  static void Init();
  // The storage system registered for root, or a new one, scanned and
  // registered (and made the default when there is none). Null for a missing
  // root or when it cannot be allocated.
  static StorageSystem* InitVFS(const char* root);
  // The default storage system for a null root; null for any other argument.
  static StorageSystem* GetVFS(const char* root);
  // Makes root's storage system the default; false when root is unknown.
  static bool SetCurrentVFS(const char* root);
  // Unregisters root, clears the default when it was it, deinitialises and
  // destroys its storage system.
  static void DeinitVFS(const char* root);
};
