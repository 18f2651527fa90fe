// A fresh directory under /tmp for one test, removed with its contents when
// the object goes out of scope.
#pragma once

#include <stdlib.h>

#include <string>

namespace testsupport {

class ScopedTempDir {
 public:
  ScopedTempDir() {
    char tmpl[] = "/tmp/vidhub_test_XXXXXX";
    const char* p = mkdtemp(tmpl);
    path_ = p != nullptr ? p : "";
  }
  ~ScopedTempDir() {
    if (!path_.empty()) {
      const std::string cmd = "rm -rf '" + path_ + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testsupport
