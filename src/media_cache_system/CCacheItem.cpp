/*
 * Converts one index row between named members and per-column values, and does the block
 * arithmetic of the cached file. The column table drives the conversion: BindToFieldVal walks it
 * to hand out values, and DumpFieldVal checks each incoming type against it. SetFileSize derives
 * block size, block count and a clear bitset from a size, and the bit and byte queries then work
 * on those members together. A row read back may carry a layout that does not fit its size, which
 * is what LayoutMatchesSize tests.
 */
#include "media_cache_system/CCacheItem.h"

#include <string.h>

#include "publiclib/pi/utility/cBitset.h"
#include "publiclib/pi/utility/cMemory.h"

namespace NXMediaCacheSystem {

const std::map<uint64_t, FieldInfo>& FieldMetaMap() {
  static const std::map<uint64_t, FieldInfo> kMap = {
      {FIELD_CACHE_ID, {FIELD_CACHE_ID, "cacheId", FD_TEXT}},
      {FIELD_TAG, {FIELD_TAG, "tag", FD_INT32}},
      {FIELD_TARGET_PATH, {FIELD_TARGET_PATH, "targetPath", FD_TEXT}},
      {FIELD_FILE_SIZE, {FIELD_FILE_SIZE, "fileSize", FD_INT64}},
      {FIELD_BLOCK_COUNT, {FIELD_BLOCK_COUNT, "blockCount", FD_INT32}},
      {FIELD_BLOCK_SIZE, {FIELD_BLOCK_SIZE, "blockSize", FD_INT32}},
      {FIELD_TPT_DATA, {FIELD_TPT_DATA, "tptData", FD_BLOB}},
      {FIELD_BLK_BITSET, {FIELD_BLK_BITSET, "blkBitSet", FD_BLOB}},
      {FIELD_SEG_INFO, {FIELD_SEG_INFO, "segInfo", FD_TEXT}},
      {FIELD_FILE_TYPE, {FIELD_FILE_TYPE, "fileType", FD_INT32}},
      {FIELD_EXT_XML_INFO, {FIELD_EXT_XML_INFO, "extXmlInfo", FD_TEXT}},
      {FIELD_CREATE_TIME, {FIELD_CREATE_TIME, "createTime", FD_INT64}},
  };
  return kMap;
}

// Picks the first row whose bound the size does not exceed, so the rows must stay in ascending
// order. Bounds are inclusive: 0x200000 bytes still gets 32 KiB, one byte more gets 64 KiB.
int32_t BlockSizeForFileSize(int64_t size) {
  static const struct {
    int64_t upTo;
    int32_t blockSize;
  } kTable[] = {
      {0x200000, 32 * 1024},    {0x1400000, 64 * 1024},    {0xC800000, 128 * 1024},
      {0x1F400000, 512 * 1024}, {0x40000000, 1024 * 1024}, {0xFD000000LL, 2 * 1024 * 1024},
  };
  for (const auto& row : kTable)
    if (size <= row.upTo) return row.blockSize;
  return 4 * 1024 * 1024;
}

namespace {
// Takes a raw pointer so that callers can pass an absent bitset; the three single-bit methods go
// through this check first.
bool InBits(const publiclib::iBitset* bits, int index) {
  return bits != nullptr && index >= 0 && static_cast<uint64_t>(index) < bits->GetBitsCount();
}
}  // namespace

bool CCacheItem::HasBlock(int index) const {
  return InBits(blkBitSet.Get(), index) && blkBitSet->IsSet(static_cast<uint64_t>(index));
}

bool CCacheItem::SetBlock(int index) {
  if (!InBits(blkBitSet.Get(), index)) return false;
  blkBitSet->Set(static_cast<uint64_t>(index), true);
  return true;
}

bool CCacheItem::ResetBlock(int index) {
  if (!InBits(blkBitSet.Get(), index)) return false;
  blkBitSet->Set(static_cast<uint64_t>(index), false);
  return true;
}

bool CCacheItem::ClearBlock() {
  if (blkBitSet.IsNull()) return false;
  blkBitSet->Clear();
  return true;
}

bool CCacheItem::AllBlockSet() const {
  if (blkBitSet.IsNull() || blockCount <= 0) return false;
  const uint64_t count = static_cast<uint64_t>(blockCount);
  // A bitset may hold more bits than there are blocks, because it is stored in whole bytes, so
  // both tests ask for at least the count.
  return blkBitSet->GetBitsCount() >= count && blkBitSet->GetBitsSetFrom(0) >= count;
}

bool CCacheItem::LayoutMatchesSize() const {
  if (fileSize == 0 && blkBitSet.IsNull()) return true;
  if (fileSize <= 0 || blockSize <= 0 || blockCount <= 0 || blkBitSet.IsNull()) return false;
  // Rounds up without adding to fileSize, so a size near the 64-bit limit cannot overflow. 100000
  // bytes in 32768-byte blocks: 99999 / 32768 = 3, plus 1 gives 4.
  if ((fileSize - 1) / blockSize + 1 != blockCount) return false;
  const uint64_t count = static_cast<uint64_t>(blockCount);
  if (blkBitSet->Size() != (count + 7) / 8) return false;
  // Ten blocks need two bytes, which leaves six spare bits. A set spare bit could lengthen the
  // runs that GetBitsSetFrom reports, so it counts as a mismatch.
  for (uint64_t i = count; i < blkBitSet->GetBitsCount(); ++i)
    if (blkBitSet->IsSet(i)) return false;
  return true;
}

int64_t CCacheItem::DownloadedBytes() const {
  if (blkBitSet.IsNull() || fileSize <= 0 || blockSize <= 0 || blockCount <= 0) return 0;
  const uint64_t count = static_cast<uint64_t>(blockCount);
  const uint64_t limit = count < blkBitSet->GetBitsCount() ? count : blkBitSet->GetBitsCount();
  int64_t set = 0;
  for (uint64_t i = 0; i < limit; ++i)
    if (blkBitSet->IsSet(i)) ++set;
  int64_t total = set * blockSize;
  const int64_t tail = fileSize % blockSize;
  // 100000 bytes in four 32768-byte blocks, all set: 131072 minus (32768 - 1696) is 100000. A size
  // that is an exact multiple has no tail and needs no correction.
  if (tail != 0 && HasBlock(blockCount - 1)) total -= blockSize - tail;
  return total;
}

int64_t CCacheItem::ContinuousBytes() const {
  if (blkBitSet.IsNull() || blockSize <= 0 || blockCount <= 0) return 0;
  uint64_t run = blkBitSet->GetBitsSetFrom(0);
  if (run > static_cast<uint64_t>(blockCount)) run = static_cast<uint64_t>(blockCount);
  // The last block counts in full here: a complete 100000-byte file with 32768-byte blocks yields
  // 131072.
  return static_cast<int64_t>(run) * blockSize;
}

void CCacheItem::SetFileSize(int64_t size) {
  if (size <= 0 || size == fileSize) return;
  const int32_t newBlockSize = BlockSizeForFileSize(size);
  const int64_t count = (size + newBlockSize - 1) / newBlockSize;
  // Checked before a member changes, so a rejected size leaves the item as it was.
  if (count > INT32_MAX) return;
  publiclib::cSmartPtr<publiclib::iBitset> bits = publiclib::piCreateBitset(count);
  fileSize = size;
  blockSize = newBlockSize;
  blockCount = static_cast<int32_t>(count);
  tptData = nullptr;
  // A new bitset rather than a cleared one: copies of this item share the old one and keep their
  // bits.
  blkBitSet = bits;
}

void CCacheItem::BindToFieldVal(FieldMap& map, uint64_t mask) const {
  map.clear();
  // Walking the table instead of the mask ignores mask bits without a column, of which FIELD_ALL
  // has many. Text and blob values point at this item's own bytes, so the item must not change
  // until the statement has run.
  for (const auto& entry : FieldMetaMap()) {
    const uint64_t flag = entry.first;
    if ((mask & flag) == 0 || flag == FIELD_SEG_INFO) continue;
    FieldVal v;
    v.type = entry.second.type;
    switch (flag) {
      case FIELD_CACHE_ID:
        v.value.ptr = cacheId.data();
        v.len = static_cast<int64_t>(cacheId.size());
        break;
      case FIELD_TARGET_PATH:
        v.value.ptr = targetPath.data();
        v.len = static_cast<int64_t>(targetPath.size());
        break;
      case FIELD_EXT_XML_INFO:
        v.value.ptr = extXmlInfo.data();
        v.len = static_cast<int64_t>(extXmlInfo.size());
        break;
      case FIELD_TAG:
        v.value.i32 = tag;
        break;
      case FIELD_FILE_TYPE:
        v.value.i32 = fileType;
        break;
      case FIELD_BLOCK_COUNT:
        v.value.i32 = blockCount;
        break;
      case FIELD_BLOCK_SIZE:
        v.value.i32 = blockSize;
        break;
      case FIELD_FILE_SIZE:
        v.value.i64 = fileSize;
        break;
      case FIELD_CREATE_TIME:
        v.value.i64 = createTime;
        break;
      case FIELD_TPT_DATA:
        v.value.ptr = tptData.IsNull() ? nullptr : tptData->Ptr();
        v.len = v.value.ptr == nullptr ? 0 : static_cast<int64_t>(tptData->Size());
        break;
      case FIELD_BLK_BITSET:
        v.value.ptr = blkBitSet.IsNull() ? nullptr : blkBitSet->Data();
        v.len = v.value.ptr == nullptr ? 0 : static_cast<int64_t>(blkBitSet->Size());
        break;
      default:
        continue;
    }
    map[flag] = v;
  }
}

namespace {
void DumpText(std::string& out, const FieldVal& v) {
  out.clear();
  if (v.value.ptr != nullptr && v.len > 0)
    out.assign(static_cast<const char*>(v.value.ptr), static_cast<size_t>(v.len));
}
bool BlobUsable(const FieldVal& v) {
  return v.value.ptr != nullptr && v.len >= 1 && v.len <= kMaxBlobLen;
}
}  // namespace

void CCacheItem::DumpFieldVal(const FieldMap& map) {
  const auto& meta = FieldMetaMap();
  for (const auto& entry : map) {
    const auto info = meta.find(entry.first);
    // The type check keeps a value from being read through the wrong union member.
    if (info == meta.end() || info->second.type != entry.second.type) continue;
    const FieldVal& v = entry.second;
    switch (entry.first) {
      case FIELD_CACHE_ID:
        DumpText(cacheId, v);
        break;
      case FIELD_TARGET_PATH:
        DumpText(targetPath, v);
        break;
      case FIELD_EXT_XML_INFO:
        DumpText(extXmlInfo, v);
        break;
      case FIELD_TAG:
        tag = v.value.i32;
        break;
      case FIELD_FILE_TYPE:
        fileType = v.value.i32;
        break;
      case FIELD_BLOCK_COUNT:
        blockCount = v.value.i32;
        break;
      case FIELD_BLOCK_SIZE:
        blockSize = v.value.i32;
        break;
      case FIELD_FILE_SIZE:
        fileSize = v.value.i64;
        break;
      case FIELD_CREATE_TIME:
        createTime = v.value.i64;
        break;
      case FIELD_TPT_DATA:
        // Dropped first, so an unusable blob or a failed allocation ends as no data instead of the
        // previous contents.
        tptData = nullptr;
        if (BlobUsable(v)) {
          publiclib::cSmartPtr<publiclib::iMemory> mem =
              publiclib::piCreateMemory(static_cast<uint64_t>(v.len));
          if (!mem.IsNull()) {
            // The source bytes belong to the statement and are gone after its next step, hence the
            // copy.
            memcpy(mem->Ptr(), v.value.ptr, static_cast<size_t>(v.len));
            tptData = mem;
          }
        }
        break;
      case FIELD_BLK_BITSET:
        blkBitSet = nullptr;
        if (BlobUsable(v))
          blkBitSet = publiclib::piCreateBitsetEx(static_cast<const uint8_t*>(v.value.ptr),
                                                  static_cast<uint64_t>(v.len));
        break;
      default:
        break;
    }
  }
}

}  // namespace NXMediaCacheSystem
