// The video-information record on arbitrary answer bytes.
#include <stddef.h>
#include <stdint.h>

#include "app/prepush/hls/CVideoInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zmp2p::CVideoInfo info;
  info.Parse(reinterpret_cast<const char*>(data), size);
  info.GetErrorTye();
  info.Parse(reinterpret_cast<const char*>(data), size);  // a second parse on the same record
  return 0;
}
