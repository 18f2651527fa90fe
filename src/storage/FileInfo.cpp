/*
 * Answers size questions, works out how a file is cut into blocks, and creates or removes
 * directories directly through system calls. For formats 1 and 2 the file size picks the block
 * size; format 3 fixes the block count instead. Directory removal works depth first and hands the
 * first errno that stops it back up through the recursion.
 */
#include "storage/FileInfo.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "storage/StorageOutput.h"

using storage::Print;

int FileInfo::GetFileSize(const char* path, uint64_t& size) {
  if (path == nullptr) return EINVAL;
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  size = uint64_t(st.st_size);
  return 0;
}

int FileInfo::CalcBlockSizeByFileSize(int64_t fileSize) {
  const int64_t kMiB = 1024 * 1024;
  if (fileSize <= 2 * kMiB) return 32 * 1024;
  if (fileSize <= 20 * kMiB) return 64 * 1024;
  if (fileSize <= 200 * kMiB) return 128 * 1024;
  if (fileSize <= 500 * kMiB) return 512 * 1024;
  if (fileSize <= 1024 * kMiB) return 1024 * 1024;
  return 4 * 1024 * 1024;
}

// With 100000 bytes, formats 1 and 2 use 32768-byte blocks: three full ones and a last of 1696, so
// blockNum is 4. Format 3 gives 100000 / 8192 = 12, so blocks of 12288 and a last of 13984.
int FileInfo::CalcBlockInfoByFormat(int64_t fileSize, int format, int32_t& blockNum,
                                    int32_t& blockSize, int32_t& lastBlockSize) {
  if (fileSize <= 0 || format < 1 || format > 3) return EINVAL;
  if (format == 3) {
    blockNum = 8;
    blockSize = int32_t(uint32_t(fileSize / 8192) * 1024u);
    lastBlockSize = int32_t(fileSize - 7 * int64_t(blockSize));
    return 0;
  }
  int64_t size = CalcBlockSizeByFileSize(fileSize);
  blockSize = int32_t(size);
  if (fileSize % size != 0) {
    blockNum = int32_t(fileSize / size + 1);
    lastBlockSize = int32_t(fileSize % size);
  } else {
    blockNum = int32_t(fileSize / size);
    lastBlockSize = blockSize;
  }
  return 0;
}

int FileInfo::DelNoEmptyDirByRecursive(const char* path) {
  if (path == nullptr) return EINVAL;
  DIR* dir = opendir(path);
  if (dir == nullptr) {
    // Saved at once, because the calls made for the message may change errno.
    int err = errno;
    if (err == ENOENT) return 0;
    Print("DelNoEmptyDirByRecursive opendir %s, errno:%d %s", path, err, strerror(err));
    return err;
  }
  int ret = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    std::string child = std::string(path) + "/" + entry->d_name;
    // A symbolic link has d_type 10, which lacks bit 4, so the link itself is unlinked.
    if ((entry->d_type & 4) != 0) {
      ret = DelNoEmptyDirByRecursive(child.c_str());
      if (ret != 0) break;
    } else if (unlink(child.c_str()) != 0) {
      int err = errno;
      Print("DelNoEmptyDirByRecursive remove %s, err:%d  %s\n", child.c_str(), err, strerror(err));
      if (err != 0 && err != ENOENT) {
        ret = err;
        break;
      }
    }
  }
  // Reached after a break too, so no level of the recursion leaves its directory open.
  closedir(dir);
  if (ret != 0) return ret;
  if (rmdir(path) != 0) {
    int err = errno;
    Print("DelNoEmptyDirByRecursive rmdir %s err:%d %s\n", path, err, strerror(err));
    if (err != ENOENT) return err;
  }
  return 0;
}

bool FileInfo::CreateDirectory(const char* path, int /*flag*/) {
  if (path == nullptr) return false;
  if (access(path, F_OK) == 0) return true;
  std::string prefix;
  for (size_t i = 0; path[i] != '\0' && i < 4095; ++i) {
    // Works parent first: "/a/b/c" creates "/a", then "/a/b". The slash at index 0 is skipped
    // because its prefix would be empty.
    if (path[i] == '/' && i > 0) {
      prefix.assign(path, i);
      if (access(prefix.c_str(), F_OK) != 0 && mkdir(prefix.c_str(), 0755) != 0) return false;
    }
  }
  return true;
}
