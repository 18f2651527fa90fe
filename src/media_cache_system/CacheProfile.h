// The records of the media cache's interfaces: the open request
// (CacheConfig), the description of a cache (CacheProfile) and the segment
// record of the HLS interface (SegmentInfo), with the rule that fills a
// profile from an index row.
#pragma once

#include <stdint.h>

#include <string>

#include "media_cache_system/CCacheItem.h"

namespace NXMediaCacheSystem {

// What iMediaCacheSystem::Open asks for.
struct CacheConfig {
  std::string cacheId;     // required
  std::string targetPath;  // empty: the path recorded for the id
  int32_t fileType = 0;    // must equal the recorded one of an open cache
  int64_t fileSize = 0;    // 0: the size recorded for the id
  int32_t tag = 0;
  int32_t maxMemorySize = 0x500000;  // block budget; the cache clamps it to 2..30 MiB
  bool useAsynWriteFile = false;     // write full blocks on the system's write thread
};

// A description of one cache. The caller owns tptBuf and bitSetBuf: set a
// buffer and its capacity in tptLen / bitSetLen before the call to get the
// bytes; on return the lengths hold the true sizes. Nothing is allocated.
struct CacheProfile {
  std::string cacheId;
  int32_t fileType = 0;
  int64_t fileSize = 0;
  int64_t physicSize = 0;      // bytes of the data file on disk
  int64_t downloadedSize = 0;  // bytes of the file that are on disk
  int64_t continuousSize = 0;  // whole blocks from block 0 up to the first missing one
  std::string targetPath;
  int32_t tag = 0;
  int32_t blockSize = 0;
  int32_t blockCount = 0;
  char* tptBuf = nullptr;
  int32_t tptLen = 0;
  char* bitSetBuf = nullptr;
  int32_t bitSetLen = 0;
  int64_t createTime = 0;  // ms since the epoch
  std::string extXmlInfo;
};

// Record of the segment operations of iHLSCache; no cache kind here fills it.
struct SegmentInfo {
  int32_t index = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Fills profile from an index row. When the row has a block bitset but no
// file exists at targetPath, the bitset (shared with the caller's item) is
// cleared and the sizes stay 0. Any thread; the caller guards item.
void CacheItemToProfile(const CCacheItem& item, CacheProfile& profile);

}  // namespace NXMediaCacheSystem
