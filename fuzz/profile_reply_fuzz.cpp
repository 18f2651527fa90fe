// GlobalConfig::applyProfileReply on an arbitrary reply frame.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "GlobalConfig.h"

// Applies the reply from an exact-size copy; the call is static, so no GlobalConfig object is
// created here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> frame(data, data + size);
  GlobalConfig::applyProfileReply(frame.data(), static_cast<uint32_t>(frame.size()));
  return 0;
}
