// One row of the media cache index in memory, the column table of the index
// and the field map through which rows travel to and from SQLite.
//
// A CCacheItem has no lock: its owner (the index during a query, a cache
// file under its own lock) guards it. Copying an item copies strings and
// numbers and shares the TPT memory block and the block bitset.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

#include "publiclib/pi/utility/cSmartPtr.h"
#include "publiclib/pi/utility/iBitset.h"
#include "publiclib/pi/utility/iMemory.h"

namespace NXMediaCacheSystem {

// Column masks; a set of columns is the OR of its masks.
enum : uint64_t {
  FIELD_CACHE_ID = 0x1,
  FIELD_TAG = 0x2,
  FIELD_TARGET_PATH = 0x4,
  FIELD_FILE_SIZE = 0x8,
  FIELD_BLOCK_COUNT = 0x10,
  FIELD_BLOCK_SIZE = 0x20,
  FIELD_TPT_DATA = 0x40,
  FIELD_BLK_BITSET = 0x80,
  FIELD_SEG_INFO = 0x100,  // created, never written or read
  FIELD_FILE_TYPE = 0x200,
  FIELD_EXT_XML_INFO = 0x400,
  FIELD_CREATE_TIME = 0x800,
  FIELD_ALL = ~0ull,
};

enum FDType { FD_INT32 = 0, FD_INT64 = 1, FD_TEXT = 2, FD_BLOB = 3, FD_DOUBLE = 4 };

struct FieldInfo {
  uint64_t flag;
  const char* name;
  int type;  // FDType
};

// The twelve columns keyed by mask (ascending mask order is the order in
// which statements list, bind and read columns). A constant table, safe to
// read from any thread.
const std::map<uint64_t, FieldInfo>& FieldMetaMap();

// The value of one column. Text and blob values point into the item or the
// statement they came from; a field map owns no bytes.
struct FieldVal {
  int type = FD_INT32;
  union {
    int32_t i32;
    int64_t i64;
    double dbl;
    const void* ptr;
  } value{};
  int64_t len = 0;  // bytes of a text or blob
};
typedef std::map<uint64_t, FieldVal> FieldMap;

// Largest blob length read back from a row; longer or empty blobs read back
// as no data.
const int64_t kMaxBlobLen = 1048575;

class CCacheItem {
 public:
  std::string cacheId;
  int32_t tag = 0;
  std::string targetPath;
  int64_t fileSize = 0;
  int32_t fileType = 0;
  int32_t blockCount = 0;
  int32_t blockSize = 0;
  publiclib::cSmartPtr<publiclib::iMemory> tptData;
  publiclib::cSmartPtr<publiclib::iBitset> blkBitSet;
  std::string extXmlInfo;
  int64_t createTime = 0;  // ms since the epoch

  // The block's bit; false without a bitset or for an index outside it.
  bool HasBlock(int index) const;
  // Set / clear the block's bit: true, or false without a bitset or for an
  // index outside it.
  bool SetBlock(int index);
  bool ResetBlock(int index);
  // Clears every bit; false without a bitset.
  bool ClearBlock();
  // True when the first blockCount bits are all set (so a stored bitset
  // shorter than the count never reads as complete); false without a bitset
  // or blocks.
  bool AllBlockSet() const;
  // True when the stored layout agrees with fileSize: a positive block size,
  // blockCount = fileSize / blockSize taken upward, and a bitset of exactly
  // blockCount bits rounded up to whole bytes with no bit set past the count.
  // A row without a size (fileSize 0, no bitset) agrees too.
  bool LayoutMatchesSize() const;
  // Bytes of the file held by set blocks among the first blockCount: the
  // last block counts only its part inside the file. 0 without a layout.
  int64_t DownloadedBytes() const;
  // Whole blocks from block 0 up to the first clear bit, times blockSize.
  int64_t ContinuousBytes() const;

  // A new size: the block size follows it (up to 2 MiB: 32 KiB, 20 MiB: 64
  // KiB, 200 MiB: 128 KiB, 500 MiB: 512 KiB, 1 GiB: 1 MiB, 0xFD000000: 2 MiB,
  // larger: 4 MiB), the count is the size over it taken upward, the TPT data
  // is dropped and the bitset starts all clear.
  // The current size, 0, a negative size and one whose block count does not
  // fit 32 bits change nothing.
  void SetFileSize(int64_t size);

  // Fills `map` with the item's values of the columns in `mask` (segInfo is
  // never among them).
  void BindToFieldVal(FieldMap& map, uint64_t mask) const;
  // Stores the values of `map` whose type matches their column; columns
  // absent from it keep their members.
  void DumpFieldVal(const FieldMap& map);
};

// The block size that SetFileSize picks for a file of `size` bytes.
int32_t BlockSizeForFileSize(int64_t size);

}  // namespace NXMediaCacheSystem
