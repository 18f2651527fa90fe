/*
 * Turns an index row into the profile callers see: the recorded fields are copied as they stand,
 * while the sizes come from the data file and the block bitset. The file is checked first, because
 * a missing file empties the bitset before its bytes are copied out.
 */
#include "media_cache_system/CacheProfile.h"

#include <string.h>

#include "publiclib/pi/file/piPath.h"

namespace NXMediaCacheSystem {

namespace {
// Copies `len` bytes to buf when buf is set and its capacity (in *cap) holds
// them; *cap becomes the true length either way.
void CopyOut(const void* bytes, uint64_t len, char* buf, int32_t* cap) {
  if (bytes == nullptr) {
    *cap = 0;
    return;
  }
  // A negative capacity is ruled out before the cast, since -1 as uint64_t would pass the length
  // test. With 20 bytes and a capacity of 16 nothing is copied and *cap becomes 20, the size to
  // retry with.
  if (buf != nullptr && *cap >= 0 && len <= static_cast<uint64_t>(*cap))
    memcpy(buf, bytes, static_cast<size_t>(len));
  *cap = static_cast<int32_t>(len);
}
}  // namespace

void CacheItemToProfile(const CCacheItem& item, CacheProfile& profile) {
  profile.cacheId = item.cacheId;
  profile.fileSize = item.fileSize;
  profile.blockCount = item.blockCount;
  profile.blockSize = item.blockSize;
  profile.tag = item.tag;
  profile.fileType = item.fileType;
  profile.targetPath = item.targetPath;
  profile.extXmlInfo = item.extXmlInfo;
  profile.createTime = item.createTime;
  const bool exists = publiclib::piFileExists(item.targetPath.c_str());
  const int64_t physic = exists ? publiclib::piGetFileSize(item.targetPath.c_str()) : 0;
  // A negative result of piGetFileSize is reported as 0.
  profile.physicSize = physic > 0 ? physic : 0;
  profile.downloadedSize = 0;
  profile.continuousSize = 0;
  if (!item.blkBitSet.IsNull()) {
    if (!exists) {
      item.blkBitSet->Clear();
    } else {
      profile.downloadedSize = item.DownloadedBytes();
      profile.continuousSize = item.ContinuousBytes();
    }
  }
  if (item.tptData.IsNull())
    CopyOut(nullptr, 0, profile.tptBuf, &profile.tptLen);
  else
    CopyOut(item.tptData->Ptr(), item.tptData->Size(), profile.tptBuf, &profile.tptLen);
  if (item.blkBitSet.IsNull())
    CopyOut(nullptr, 0, profile.bitSetBuf, &profile.bitSetLen);
  else
    CopyOut(item.blkBitSet->Data(), item.blkBitSet->Size(), profile.bitSetBuf, &profile.bitSetLen);
}

}  // namespace NXMediaCacheSystem
