// prepush_protocol::DecodeQueryAnswer on an arbitrary answer frame.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "app/prepush/PrepushProtocol.h"

// Decodes from a heap copy of exactly the input's size, so a sanitizer can notice reads past the
// frame's end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> frame(data, data + size);
  PrePush::PrePushResp resp;
  prepush_protocol::DecodeQueryAnswer(frame.data(), static_cast<uint32_t>(frame.size()), resp);
  return 0;
}
