/*
 * Replaces /etc/hosts for this process by binding a generated file over it. Order matters: the
 * namespace must be separate and private before the bind, and the file must exist before it can be
 * mounted.
 */
#include "support/HostsFile.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>

#include <fstream>

namespace testsupport {

bool EnterPrivateHostsFile(const std::vector<std::pair<std::string, std::string>>& entries,
                           const std::string& dir, std::string* why) {
  auto fail = [why](const char* what) {
    if (why) *why = std::string(what) + ": " + strerror(errno);
    return false;
  };
  if (unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
  // Keep the bind mount below out of the machine's own mount table.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make / private");
  const std::string path = dir + "/hosts";
  {
    // The block ends the stream's life, so the text is flushed before the mount below.
    std::ofstream out(path, std::ios::trunc);
    out << "127.0.0.1\tlocalhost\n";
    // A hosts line starts with the address, so second goes before first.
    for (const auto& e : entries) out << e.second << '\t' << e.first << '\n';
    if (!out) return fail("write hosts file");
  }
  if (mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return fail("bind /etc/hosts");
  return true;
}

}  // namespace testsupport
