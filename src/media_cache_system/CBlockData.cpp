/*
 * Tracks which parts of a block hold data. Write copies bytes first and then sets the bits of the
 * units it filled; reads and length queries are answered from those bits, so stale buffer contents
 * stay hidden. Data may end inside its last unit, which still takes a whole bit, so lengths are
 * trimmed to the data size. A failed construction or Reset drops buffer and bits together, and
 * later calls detect that through IsValid.
 */
#include "media_cache_system/CBlockData.h"

#include <string.h>

#include "publiclib/pi/utility/cBitset.h"
#include "publiclib/pi/utility/cMemory.h"
#include "publiclib/pi/utility/piAssert.h"

namespace NXMediaCacheSystem {

namespace {
int64_t UnitsOf(int64_t bytes) { return (bytes + CBlockData::kUnit - 1) / CBlockData::kUnit; }
}  // namespace

CBlockData::CBlockData(int idx, int blockSize, int dataSize)
    : CBlockData(idx, blockSize, dataSize, nullptr) {}

CBlockData::CBlockData(int idx, int blockSize, int dataSize, publiclib::iMemory* reuse)
    : index(idx), _blockSize(blockSize), _dataSize(dataSize) {
  piAssertVoid(_dataSize <= _blockSize);
  piAssertVoid(_blockSize > 0 && _dataSize >= 0);
  if (reuse != nullptr && reuse->Size() >= static_cast<uint64_t>(_blockSize))
    buffer = reuse;
  else
    buffer = publiclib::piCreateMemory(static_cast<uint64_t>(_blockSize));
  // Sized for the whole block and not for the data size, so that Reset can switch to a larger data
  // size without a new bitset.
  unitBits = publiclib::piCreateBitset(static_cast<uint64_t>(UnitsOf(_blockSize)));
  if (buffer.IsNull() || unitBits.IsNull()) {
    buffer = nullptr;
    unitBits = nullptr;
  }
}

CBlockData::~CBlockData() {
  unitBits = nullptr;
  buffer = nullptr;
}

publiclib::cSmartPtr<publiclib::iMemory> CBlockData::TakeBuffer() {
  publiclib::cSmartPtr<publiclib::iMemory> out = buffer;
  buffer = nullptr;
  unitBits = nullptr;
  return out;
}

void CBlockData::Reset(int idx, int dataSize) {
  index = idx;
  _dataSize = dataSize;
  writeState = BLOCK_WRITE_NONE;
  writeResult = 0;
  if (!unitBits.IsNull()) unitBits->Clear();
  if (dataSize < 0 || dataSize > _blockSize) {
    buffer = nullptr;
    unitBits = nullptr;
    piAssertVoid(_dataSize <= _blockSize && _dataSize >= 0);
  }
}

bool CBlockData::Usable(int64_t pos) const {
  return IsValid() && pos >= 0 && pos % kUnit == 0 && pos < _dataSize;
}

// With a data size of 2500, Write(2048, src, 1000) is cut to 452 bytes and sets unit 2, while
// Write(1024, src, 1000) ends inside unit 1 before the data end, rounds down to 0 and stores
// nothing.
int CBlockData::Write(int pos, const char* src, int len) {
  if (src == nullptr || len < 0 || !Usable(pos)) return 0;
  const int64_t end = static_cast<int64_t>(pos) + len;
  int64_t n = len;
  if (end > _dataSize)
    n = _dataSize - pos;
  else if (end < _dataSize)
    n -= n % kUnit;
  if (n <= 0) return 0;
  memcpy(Data() + pos, src, static_cast<size_t>(n));
  const int64_t first = pos / kUnit;
  const int64_t last = first + UnitsOf(n) - 1;
  for (int64_t u = first; u <= last; ++u) unitBits->Set(static_cast<uint64_t>(u), true);
  return static_cast<int>(n);
}

int CBlockData::Read(int pos, char* dst, int len) {
  if (dst == nullptr || len < 0 || !Usable(pos)) return 0;
  int64_t n = DataLenFrom(pos);
  if (len < n) n = len;
  if (static_cast<int64_t>(pos) + n != _dataSize) n -= n % kUnit;
  if (n <= 0) return 0;
  memcpy(dst, Data() + pos, static_cast<size_t>(n));
  return static_cast<int>(n);
}

int CBlockData::GetLenFrom(int pos, bool data) const {
  if (!Usable(pos)) return 0;
  const uint64_t unit = static_cast<uint64_t>(pos / kUnit);
  const uint64_t k = data ? unitBits->GetBitsSetFrom(unit) : unitBits->GetBitsZeroFrom(unit);
  const int64_t bytes = static_cast<int64_t>(k) * kUnit;
  // A present last unit counts as 1024 bytes, and a missing run can extend into units past the
  // data, so both are capped at the data end.
  const int64_t rest = static_cast<int64_t>(_dataSize) - pos;
  return static_cast<int>(bytes < rest ? bytes : rest);
}

int CBlockData::AllDataLen() const {
  if (!IsValid()) return 0;
  const int64_t c = static_cast<int64_t>(unitBits->GetBitsSet());
  if (_dataSize % kUnit == 0 || _dataSize == 0) return static_cast<int>(c * kUnit);
  const int64_t last = (_dataSize - 1) / kUnit;
  if (unitBits->IsSet(static_cast<uint64_t>(last)))
    return static_cast<int>(c * kUnit - ((last + 1) * kUnit - _dataSize));
  return static_cast<int>(c * kUnit);
}

bool CBlockData::IsFull() const {
  if (!IsValid() || _dataSize <= 0) return false;
  return static_cast<int64_t>(unitBits->GetBitsSetFrom(0)) >= UnitsOf(_dataSize);
}

}  // namespace NXMediaCacheSystem
