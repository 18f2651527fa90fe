// A fresh directory under /tmp for one test (mode 0755, so the unprivileged
// children some tests fork can read it), removed with its contents when the
// object goes out of scope. path() is empty when it could not be made.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  // path() + "/" + name
  std::string Sub(const std::string& name) const { return m_path + "/" + name; }
  std::string operator/(const std::string& name) const { return Sub(name); }

 private:
  std::string m_path;
};

}  // namespace testsupport
