// What a player sends to the playback endpoint: the Range header value and
// the data_id text, read by parse_range and dmDecodeDataId, then the same
// Range value through the endpoint itself over files of a few sizes (empty,
// small, the largest int64). The parsed range must be one the endpoint can
// check (start and end -1 unless read), a data id that round-trips must
// decode to its id, and the endpoint's answer must describe a range inside
// the file (the sanitizers catch any overflow on the way).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "proxy/api/downloader.h"
#include "proxy/localserver/handler/mp4_handler.h"

namespace {

int64_t gSize = 0;
size_t gQueued = 0;

int FOpen(int, int64_t, int64_t, int* fileId) {
  *fileId = 1;
  return 0;
}
int FSize(int, int64_t* size) {
  *size = gSize;
  return 0;
}
int FRead(int, int64_t offset, char*, int length, int* got) {
  if (offset < 0 || offset >= gSize || length <= 0) abort();
  *got = length;
  return 0;
}
int FClose(int) { return 0; }
int Decode(const char*) { return 1; }
const mp4_bridge kBridge = {FOpen, FSize, FRead, FClose, Decode};

// The send buffer is never drained: one pass fills it and the next reads
// nothing, which keeps every input short whatever the range.
size_t Write(mg_connection*, const void*, size_t len) { return gQueued += len; }
size_t BufLen(const mg_connection*) { return gQueued; }

void ServeRange(const char* range, int64_t size) {
  gSize = size;
  gQueued = 0;
  mg_connection conn = {};
  conn.query_string = "data_id=1";
  conn.num_headers = 1;
  conn.http_headers[0] = {"Range", range};
  if (ls_mp4_handler(&conn, MG_REQUEST) != MG_MORE) return;
  const mp4_handler_param* p = static_cast<const mp4_handler_param*>(conn.connection_param);
  for (int i = 0; i < 2 && conn.connection_param != nullptr; ++i) {
    ls_mp4_handler(&conn, MG_POLL);
    if (i == 0 && conn.status_code != 416 &&
        (p->content_length < 0 || p->range_end >= size || p->range_start > p->range_end + 1))
      abort();
  }
  ls_mp4_handler(&conn, MG_CLOSE);
}

}  // namespace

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

  ls_set_mp4_bridge(&kBridge);
  ls_mp4_write = Write;
  ls_mp4_send_buf_len = BufLen;
  for (int64_t fileSize : {int64_t(0), int64_t(1000), INT64_MAX}) ServeRange(c, fileSize);
  ls_set_mp4_bridge(nullptr);
  return 0;
}
