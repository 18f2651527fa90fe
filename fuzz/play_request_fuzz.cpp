// What a player sends to the playback endpoint: the Range header value and
// the data_id text, read by parse_range and dmDecodeDataId. The parsed range
// must be one the endpoint can check (start and end -1 unless read), and a
// data id that round-trips must decode to its id.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "proxy/api/downloader.h"
#include "proxy/localserver/handler/mp4_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* c = text.c_str();  // stops at the first zero byte, as a header does
  int64_t start = 0, end = 0;
  const int n = parse_range(c, &start, &end);
  if (n < -1 || n > 2) abort();
  if (n <= 0 && (start != -1 || end != -1)) abort();
  if (n == 1 && end != -1) abort();
  downloader::dmDecodeDataId(c);
  char buf[129];
  int id = 0;
  for (size_t i = 0; i < size && i < 4; ++i) id = id << 8 | data[i];
  if (downloader::dmEncodeDataId(id, buf, sizeof(buf)) == nullptr ||
      downloader::dmDecodeDataId(buf) != id)
    abort();
  return 0;
}
