// Property-file (".property") reading on arbitrary file bytes, with and
// without the clip sizes.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "storage/PropertyFile.h"

// Stores the input in a per-process scratch file, reads it back twice, first collecting clip sizes
// and then with a null list, and removes it before returning.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/property_fuzz." + std::to_string(getpid());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 0;
  // Empty input skips write and leaves an empty file to read; a short write skips both reads.
  bool whole = size == 0 || write(fd, data, size) == ssize_t(size);
  close(fd);
  if (whole) {
    int64_t total = 0, atime = 0;
    std::vector<int64_t> clips;
    resource_read_property_file(path.c_str(), total, atime, &clips);
    resource_read_property_file(path.c_str(), total, atime, nullptr);
  }
  unlink(path.c_str());
  return 0;
}
