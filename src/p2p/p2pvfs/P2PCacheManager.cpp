#include "p2p/p2pvfs/P2PCacheManager.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include "GlobalInfo.h"

int64_t P2PCacheManager::DirectoryDataSize(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int64_t total = 0;
  while (struct dirent* e = readdir(d)) {
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
  }
  closedir(d);
  return total;
}

int P2PCacheManager::Init(const char* dataDir) {
  if (dataDir == nullptr || dataDir[0] == '\0') return 2;
  struct stat st;
  if (stat(dataDir, &st) != 0 && mkdir(dataDir, 0755) != 0 && errno != EEXIST)
    return kDirCreateFailed;
  int64_t bytes = DirectoryDataSize(dataDir);
  if (bytes != 0) GlobalInfo::updateDiskInfo(bytes, 0);
  return 0;
}

int P2PCacheManager::DeInit() { return 0; }
