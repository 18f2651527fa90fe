// The faces of a cache of the media cache system: iCache is what a caller
// holds, iHLSCache adds the segment operations of segmented files. Results
// are MCSError codes; sizes and offsets are 64-bit bytes. Thread rules are
// those of the implementation (CNormalCache guards every call with its own
// lock).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "media_cache_system/CacheProfile.h"

namespace NXMediaCacheSystem {

class iCache {
 public:
  // Up to size bytes at offset; readLen in: bytes wanted, out: bytes read.
  virtual int Read(int64_t offset, int& readLen, char* buffer, int size) = 0;
  // Stores bytes at offset; writtenLen in: bytes offered, out: bytes taken.
  virtual int Write(int64_t offset, int& writtenLen, const char* data, int size) = 0;
  virtual int StreamRead(int64_t offset, int& readLen, char* buffer, int size) = 0;
  virtual int32_t FileType() const = 0;
  virtual std::string CacheId() const = 0;
  // Size of the data file on disk, 0 when it does not exist.
  virtual int64_t PhysicSize() = 0;
  virtual int64_t FileSize() const = 0;
  virtual int32_t BlockCount() const = 0;
  virtual int32_t BlockSize() const = 0;
  virtual int64_t DownloadedSize() = 0;
  // Start of the first unfinished block at or after the block of offset:
  // offset itself when its own block is unfinished, the file size when every
  // later block is finished.
  virtual int64_t GetNextWriteOffsetFrom(int64_t offset) = 0;
  virtual int SetFileSize(int64_t size) = 0;
  virtual int SetTPT(const char* data, int len) = 0;
  // len = length of the TPT data; with no buffer only the length; 23 when
  // size is smaller, 20 when there is none.
  virtual int GetTPT(char* buffer, int size, int& len) = 0;
  // The same for the block bitset's bytes (21 when there is none).
  virtual int GetDataBitSet(char* buffer, int size, int& len) = 0;
  virtual int GetProfile(CacheProfile& profile) = 0;
  virtual int SetExtXmlInfo(const char* text) = 0;
  virtual int ResetDataBitSet(int index) = 0;
  virtual int SetTag(int tag) = 0;
  virtual bool IsBlockFinishWrite(int index) const = 0;
  virtual int Check() = 0;
  virtual ~iCache() {}
};

class iHLSCache : public iCache {
 public:
  virtual int ReadSegment(int segment, uint64_t offset, char* buffer, uint64_t size) = 0;
  virtual int WriteSegment(int segment, uint64_t offset, char* data, uint64_t size) = 0;
  virtual int32_t GetSegCount() = 0;
  virtual int SetSegInfo(int segment, SegmentInfo& info) = 0;
  virtual int GetSegInfo(int segment, SegmentInfo& info) = 0;
  virtual int GetAllSegInfo(std::vector<SegmentInfo>& infos) = 0;
};

}  // namespace NXMediaCacheSystem
