/*
 * Links a module under zmp2p::kModuleFileName in a temporary directory and loads it from there.
 * The working directory, which the whole process shares, stays changed until destruction.
 */
#include "support/MeshcoreModule.h"

#include <limits.h>
#include <unistd.h>

#include <vector>

namespace testsupport {

MeshcoreModule::MeshcoreModule(const char* modulePath) {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) != nullptr) m_oldCwd = cwd;
  if (m_dir.path().empty()) return;
  const std::string link = m_dir.path() + "/" + zmp2p::kModuleFileName;
  // A relative modulePath would be resolved from the link's directory, so pass an absolute one.
  if (symlink(modulePath, link.c_str()) != 0 || chdir(m_dir.path().c_str()) != 0) return;
  ZMP2P_LoadModule();
  m_loaded = zmp2p::g_hModule.load() != nullptr;
}

MeshcoreModule::~MeshcoreModule() {
  if (!m_oldCwd.empty() && chdir(m_oldCwd.c_str()) != 0) {
    // The directory goes with this object; nothing else to do.
  }
}

std::string MeshcoreModule::CallLog() {
  typedef int (*LogFn)(char*, int);
  LogFn fn = Control<LogFn>("MeshcoreTest_CallLog");
  if (fn == nullptr) return std::string();
  // The first call only asks for the length; the extra byte is for the terminator.
  const int n = fn(nullptr, 0);
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  fn(buf.data(), static_cast<int>(buf.size()));
  return std::string(buf.data());
}

}  // namespace testsupport
