/*
 * The file is copied through a binary stream into a string buffer, so zero bytes and line endings
 * arrive unchanged.
 */
#include "support/FileBytes.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace testsupport {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace testsupport
