// A fresh directory under /tmp for one test, removed with its contents when
// the object goes out of scope.
#pragma once

#include <stdlib.h>

#include <string>

namespace testsupport {

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/vidhub_test_XXXXXX";
    const char* made = mkdtemp(tmpl);
    m_path = made != nullptr ? made : "";
  }
  ~ScratchDir() {
    if (!m_path.empty()) {
      std::string cmd = "rm -rf '" + m_path + "'";
      int ignored = system(cmd.c_str());
      (void)ignored;
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

}  // namespace testsupport
