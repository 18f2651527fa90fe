// Whole-file helpers for tests. ReadFile returns every byte of path, or ""
// when it cannot be opened; Exists tells whether anything stands at path.
#pragma once

#include <string>

namespace testsupport {

std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

}  // namespace testsupport
