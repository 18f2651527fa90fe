// ParseMemInfo on arbitrary text in place of /proc/meminfo.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "p2p/p2pservice/base/P2PCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  MemInfo info;
  ParseMemInfo(text.c_str(), &info);
  return 0;
}
