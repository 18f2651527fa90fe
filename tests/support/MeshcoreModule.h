// Loads a build of the module stand-in as the daemon does: the module file
// is linked as "meshcore.so" into a fresh directory, which becomes the
// working directory, and the bridge loads it from there. Control reaches the
// stand-in's test entry points (MeshcoreTest_*) in the loaded module.
// One test process loads one module; call from the test's main thread.
#pragma once

#include <dlfcn.h>

#include <string>

#include "platform/meshcore/meshcoreEx.h"
#include "support/TempDir.h"

namespace testsupport {

class MeshcoreModule {
 public:
  // modulePath: MESHCORE_MODULE or MESHCORE_BARE_MODULE.
  explicit MeshcoreModule(const char* modulePath);
  ~MeshcoreModule();
  bool Loaded() const { return m_loaded; }
  const std::string& Dir() const { return m_dir.path(); }

  // A test entry point of the loaded module; null when absent.
  template <class Fn>
  static Fn Control(const char* name) {
    void* handle = zmp2p::g_hModule.load();
    return handle == nullptr ? nullptr : reinterpret_cast<Fn>(dlsym(handle, name));
  }
  // The module's call log so far, one line per call.
  static std::string CallLog();

 private:
  TempDir m_dir;
  std::string m_oldCwd;
  bool m_loaded = false;
};

}  // namespace testsupport
