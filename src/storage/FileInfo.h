// Small file-system routines of the storage layer: sizes, block geometry,
// recursive directory removal and directory creation. No state, no lock;
// results are 0 or errno unless said otherwise, messages go to standard
// output.
#pragma once

#include <stdint.h>

class FileInfo {
 public:
  static int GetFileSize(const char* path, uint64_t& size);
  // Block size for a file size: 32 KiB up to 2 MiB, 64 KiB up to 20 MiB,
  // 128 KiB up to 200 MiB, 512 KiB up to 500 MiB, 1 MiB up to 1 GiB, else 4 MiB.
  static int CalcBlockSizeByFileSize(int64_t fileSize);
  // 22 for fileSize <= 0 or a format other than 1..3. Format 3: 8 blocks of
  // (fileSize / 8192) * 1024, the last taking the rest.
  static int CalcBlockInfoByFormat(int64_t fileSize, int format, int32_t& blockNum,
                                   int32_t& blockSize, int32_t& lastBlockSize);
  // Removes a directory with everything below it; symbolic links are removed,
  // never followed. 0 when the path does not exist.
  static int DelNoEmptyDirByRecursive(const char* path);
  // Creates every directory named by a prefix of path ending in '/' (the part
  // after the last '/' is not created). True when path exists or every
  // creation succeeded.
  static bool CreateDirectory(const char* path, int flag);
};
