// prepush_protocol::DecodeReportAnswer on an arbitrary answer frame.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "app/prepush/PrepushProtocol.h"

// Hands the decoder a vector sized to the input, which lets a sanitizer catch overreads; the
// decoded record is simply dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> frame(data, data + size);
  HlsFileIdReportRsp rsp;
  prepush_protocol::DecodeReportAnswer(frame.data(), static_cast<uint32_t>(frame.size()), rsp);
  return 0;
}
