/*
 * Creates one storage system per root path on first request and hands the same pointer to later
 * callers until that root is deinitialised. One mutex guards the map and the default, and stays
 * held while a new root is scanned, so two threads cannot build the same root twice. Callers get
 * unowned pointers.
 */
#include "storage/VFS.h"

#include <string.h>

#include <new>

#include "publiclib/Mutex.h"
#include "publiclib/containers/hash_map.h"

using publiclib::AutoLock;

namespace {

publiclib::Mutex g_mutex;
hash_map_t* g_registry = nullptr;  // root -> StorageSystem*
StorageSystem* g_default = nullptr;

// Creates the registry when there is none; callers hold g_mutex.
bool EnsureRegistry() {
  if (g_registry == nullptr) g_registry = hash_map_create(nullptr);
  return g_registry != nullptr;
}

// Needs g_mutex held and a non-null g_registry; callers see to both first.
StorageSystem* Find(const char* root) {
  hash_map_iterator_t it = hash_map_find(g_registry, root, strlen(root));
  return hash_map_is_end(&it) ? nullptr : static_cast<StorageSystem*>(it.kv->value);
}

}  // namespace

void VFS::Init() {
  AutoLock lock(g_mutex);
  EnsureRegistry();
  // Registered systems survive, but GetVFS gives null until SetCurrentVFS or the InitVFS of a new
  // root picks a default.
  g_default = nullptr;
}

StorageSystem* VFS::InitVFS(const char* root) {
  if (root == nullptr) return nullptr;
  AutoLock lock(g_mutex);
  if (!EnsureRegistry()) return nullptr;
  if (StorageSystem* found = Find(root)) return found;
  StorageSystem* system = new (std::nothrow) StorageSystem();
  if (system == nullptr) return nullptr;
  system->InitFileDiskSys(root);
  if (!hash_map_insert(g_registry, root, strlen(root), system).inserted) {
    delete system;
    return nullptr;
  }
  if (g_default == nullptr) g_default = system;
  return system;
}

StorageSystem* VFS::GetVFS(const char* root) {
  if (root != nullptr) return nullptr;
  AutoLock lock(g_mutex);
  return g_default;
}

bool VFS::SetCurrentVFS(const char* root) {
  if (root == nullptr) return false;
  AutoLock lock(g_mutex);
  if (g_registry == nullptr) return false;
  StorageSystem* found = Find(root);
  if (found == nullptr) return false;
  g_default = found;
  return true;
}

void VFS::DeinitVFS(const char* root) {
  if (root == nullptr) return;
  AutoLock lock(g_mutex);
  if (g_registry == nullptr) return;
  void* value = nullptr;
  if (!hash_map_erase_key(g_registry, root, strlen(root), &value)) return;
  StorageSystem* system = static_cast<StorageSystem*>(value);
  // Cleared before the delete so that GetVFS cannot return a freed system; pointers callers still
  // hold dangle afterwards.
  if (g_default == system) g_default = nullptr;
  system->DeinitFileDiskSys();
  delete system;
}
