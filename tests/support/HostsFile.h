// Gives the calling process a private mount namespace in which /etc/hosts is
// a file of the test's own, so the daemon's server names resolve to loopback
// addresses without any DNS. Call it first in a test case, before any thread
// starts (with EnterPrivateNetNamespace); children started later inherit it.
// False, with the reason in *why, when the process may not do it (not root).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// entries: (name, dotted IPv4 address) pairs. The file is written into dir,
// which must outlive the namespace's use.
bool EnterPrivateHostsFile(const std::vector<std::pair<std::string, std::string>>& entries,
                           const std::string& dir, std::string* why);

}  // namespace testsupport
