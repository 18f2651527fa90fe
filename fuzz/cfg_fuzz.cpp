// Progress-file (".cfg") reading on arbitrary file bytes, then the bit
// operations on whatever geometry the reader accepted.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "storage/cinfo_file.h"

namespace {
// Writes each input to a per-process scratch file, opens it read-only and then writable, and
// queries the block bits of whatever opens; only the writable pass changes bits, and the file is
// unlinked at the end.
std::string ScratchPath() { return "/tmp/cfg_fuzz." + std::to_string(getpid()) + ".cfg"; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = ScratchPath();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != ssize_t(size)) {
    close(fd);
    return 0;
  }
  close(fd);
  for (int readOnly = 1; readOnly >= 0; --readOnly) {
    cinfo_file* h = nullptr;
    if (cinfo_file_open(&h, path.c_str(), readOnly) != 0) continue;
    cinfo_file_all_test(h, 1);
    cinfo_file_all_test(h, 0);
    // Probes reach index 19 * 977 = 18563, whatever block count the file declares.
    for (uint32_t i = 0; i < 20; ++i) cinfo_file_test(h, i * 977);
    // With zero blocks, block_num - 1 would name no block.
    if (readOnly == 0 && h->block_num > 0) {
      cinfo_file_set(h, h->block_num - 1, 1);
      cinfo_file_set(h, 0, 0);
    }
    cinfo_file_close(h);
  }
  unlink(path.c_str());
  return 0;
}
