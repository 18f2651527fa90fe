// Shared set-up of the media cache tests: a pattern that gives every file
// offset a known byte, and a cache opened on a fresh index.
#pragma once

#include <stdint.h>

#include <string>

#include "media_cache_system/CCacheDB.h"
#include "media_cache_system/CNormalCache.h"
#include "media_cache_system/CWriteFileThread.h"
#include "publiclib/pi/utility/cSmartPtr.h"

namespace mcstest {

inline char PatternByte(int64_t offset) {
  return static_cast<char>((offset * 131 + offset / 4096) & 0xFF);
}

inline std::string Pattern(int64_t offset, int64_t len) {
  std::string s(static_cast<size_t>(len), '\0');
  for (int64_t i = 0; i < len; ++i) s[static_cast<size_t>(i)] = PatternByte(offset + i);
  return s;
}

// A request for id under "<dir>/files/", in the given mode.
inline NXMediaCacheSystem::CacheConfig Config(const std::string& dir, const std::string& id,
                                              int64_t size, bool async) {
  NXMediaCacheSystem::CacheConfig c;
  c.cacheId = id;
  c.targetPath = dir + "/files/" + id;
  c.fileSize = size;
  c.useAsynWriteFile = async;
  return c;
}

// Writes [offset, offset + len) of the pattern; the Write result.
inline int WritePattern(NXMediaCacheSystem::iCache* cache, int64_t offset, int64_t len,
                        int* taken = nullptr) {
  const std::string bytes = Pattern(offset, len);
  int count = static_cast<int>(len);
  const int r = cache->Write(offset, count, bytes.data(), static_cast<int>(len));
  if (taken != nullptr) *taken = count;
  return r;
}

}  // namespace mcstest
