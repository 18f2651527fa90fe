// Response headers and values as the CGI requester and GetCGIResult read
// them: header end search, status code, Content-Length, Location and trim.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "publiclib/network/CGIRequester.h"
#include "publiclib/network/HttpHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const std::string all(text, size);
  // The first byte picks where the search starts, as after a split chunk.
  const size_t from = size > 0 ? data[0] % 8 : 0;
  const int64_t end = publiclib::HttpHelper::FindHeaderEnd(text, size, from);
  const std::string header = end >= 0 ? all.substr(0, static_cast<size_t>(end) + 4) : all;
  int64_t length = 0;
  std::string location;
  const int rc =
      publiclib::CGIRequester::ParseResponseHeader(header, 32768, 4624, length, location);
  if (rc == 0 && (length <= 0 || length > 32768)) __builtin_trap();
  if (rc == -1 && location.empty()) __builtin_trap();
  std::string value;
  publiclib::HttpHelper::GetHttpPropertyValue(all, "Set-Cookie:", value);
  publiclib::HttpHelper::TrimValue(value);
  return 0;
}
