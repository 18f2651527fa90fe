// TPT server responses as they arrive: the whole input decoded at once, then
// fed in chunks (sizes from the first byte) into a buffer capped like the
// client's, decoded after every chunk. A valid answer must hold exactly its
// header and the announced data.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "p2p/p2pservice/TPTProtocol.h"

using namespace tptproto;

namespace {
void Check(const std::vector<unsigned char>& buf) {
  ResponseHeader h;
  if (DecodeResponse(buf.data(), buf.size(), h) == kValid &&
      (buf.size() != kResponseHeaderSize + h.dataLength || h.mark != kMark))
    __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(std::vector<unsigned char>(data, data + size));
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 97;
  std::vector<unsigned char> buf;
  for (size_t at = 1; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    if (buf.size() + n > kMaxResponseSize) continue;
    buf.insert(buf.end(), data + at, data + at + n);
    Check(buf);
  }
  std::string request;
  const std::string key(reinterpret_cast<const char*>(data), size);
  if (BuildRequest(key, request) != (size <= kMaxKeyLength)) __builtin_trap();
  if (!request.empty() && request.size() != size + kRequestOverhead) __builtin_trap();
  return 0;
}
