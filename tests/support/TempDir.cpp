#include "support/TempDir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace testsupport {

TempDir::TempDir() {
  char tmpl[] = "/tmp/vidhub-test-XXXXXX";
  char* p = mkdtemp(tmpl);
  m_path = p != nullptr ? p : "";
  // Readable by the unprivileged children some tests fork.
  if (p != nullptr) chmod(p, 0755);
}

TempDir::~TempDir() {
  if (m_path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

}  // namespace testsupport
