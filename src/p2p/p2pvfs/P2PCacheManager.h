// The P2P disk cache: the data files of cached videos under the data
// directory. Static members; start-up and shut-down call them on the main
// thread.
#pragma once

#include <stdint.h>

#include <string>

class P2PCacheManager {
 public:
  // Init's answer when the data directory cannot be created.
  static constexpr int kDirCreateFailed = 4102;

  // 2 for a null or empty directory; creates it (mode 0755) when missing,
  // 4102 when that fails; adds the on-disk size of the data files already
  // there to GlobalInfo::DiskCacheSum; 0.
  static int Init(const char* dataDir);
  // Does nothing. 0.
  static int DeInit();

  // Total size in bytes of the regular files directly under dir (0 when it
  // cannot be read).
  static int64_t DirectoryDataSize(const std::string& dir);
};
