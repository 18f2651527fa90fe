// A media cache index row as it comes back from the database file: layout
// numbers and the TPT and block-bitset blobs, read into an item and then
// used the way the cache file and the profile rules use a stored row.
//
// Input: 8 bytes fileSize, 4 blockSize, 4 blockCount (little-endian), 1 byte
// splitting the rest into the TPT blob and the bitset blob.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "media_cache_system/CacheProfile.h"

using namespace NXMediaCacheSystem;

namespace {
template <class T>
T Take(const uint8_t*& p, size_t& n) {
  T v = 0;
  const size_t k = n < sizeof(T) ? n : sizeof(T);
  memcpy(&v, p, k);
  p += k;
  n -= k;
  return v;
}

const std::string& DataFile() {
  static const std::string path = [] {
    std::string p = "/tmp/cache_row_fuzz." + std::to_string(getpid());
    if (FILE* f = fopen(p.c_str(), "w")) fclose(f);
    return p;
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  size_t n = size;
  FieldMap map;
  CCacheItem().BindToFieldVal(map, FIELD_ALL);
  map[FIELD_FILE_SIZE].value.i64 = Take<int64_t>(p, n);
  map[FIELD_BLOCK_SIZE].value.i32 = Take<int32_t>(p, n);
  map[FIELD_BLOCK_COUNT].value.i32 = Take<int32_t>(p, n);
  const size_t split = n == 0 ? 0 : Take<uint8_t>(p, n) % (n + 1);
  map[FIELD_TPT_DATA].value.ptr = split > 0 ? p : nullptr;
  map[FIELD_TPT_DATA].len = static_cast<int64_t>(split);
  map[FIELD_BLK_BITSET].value.ptr = n > split ? p + split : nullptr;
  map[FIELD_BLK_BITSET].len = static_cast<int64_t>(n - split);
  map[FIELD_TARGET_PATH].value.ptr = DataFile().data();
  map[FIELD_TARGET_PATH].len = static_cast<int64_t>(DataFile().size());

  CCacheItem item;
  item.DumpFieldVal(map);
  const bool layout = item.LayoutMatchesSize();
  const bool all = item.AllBlockSet();
  if (layout && all && item.DownloadedBytes() != item.fileSize) __builtin_trap();
  for (int i = -1; i < 70; ++i) item.HasBlock(i);
  char tpt[16], bits[16];
  CacheProfile profile;
  profile.tptBuf = tpt;
  profile.tptLen = sizeof(tpt);
  profile.bitSetBuf = bits;
  profile.bitSetLen = sizeof(bits);
  CacheItemToProfile(item, profile);
  if (profile.downloadedSize < 0 && layout) __builtin_trap();
  return 0;
}
