/*
 * Counts the entries of /proc/self/task, one per live thread including the caller; 0 if it cannot
 * be opened.
 */
#include "support/ThreadCount.h"

#include <dirent.h>

namespace testsupport {

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

}  // namespace testsupport
