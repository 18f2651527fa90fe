// The face through which the media cache system manages a cache: a reference
// count (atomic), an interface count of the iCache handles given out (changed
// only under the media cache system's mutex) and the management operations.
// Every iCache / iHLSCache operation has a default body here: 24
// (errNotSupported) for operations, 0 for sizes and counts, "" for the id; an
// implementation overrides what it supports.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "media_cache_system/MCSError.h"
#include "media_cache_system/iCache.h"
#include "publiclib/pi/utility/cIRefObjectImpl.h"

namespace NXMediaCacheSystem {

class iCacheInner
    : public publiclib::cIRefObjectImpl<publiclib::iRefObject, iHLSCache, publiclib::iPlaceHolder2,
                                        publiclib::iPlaceHolder3> {
 public:
  int Read(int64_t, int&, char*, int) override { return errNotSupported; }
  int Write(int64_t, int&, const char*, int) override { return errNotSupported; }
  int StreamRead(int64_t, int&, char*, int) override { return errNotSupported; }
  int32_t FileType() const override { return 0; }
  std::string CacheId() const override { return std::string(); }
  int64_t PhysicSize() override { return 0; }
  int64_t FileSize() const override { return 0; }
  int32_t BlockCount() const override { return 0; }
  int32_t BlockSize() const override { return 0; }
  int64_t DownloadedSize() override { return 0; }
  int64_t GetNextWriteOffsetFrom(int64_t) override { return 0; }
  int SetFileSize(int64_t) override { return errNotSupported; }
  int SetTPT(const char*, int) override { return errNotSupported; }
  int GetTPT(char*, int, int&) override { return errNotSupported; }
  int GetDataBitSet(char*, int, int&) override { return errNotSupported; }
  int GetProfile(CacheProfile&) override { return errNotSupported; }
  int SetExtXmlInfo(const char*) override { return errNotSupported; }
  int ResetDataBitSet(int) override { return errNotSupported; }
  int SetTag(int) override { return errNotSupported; }
  bool IsBlockFinishWrite(int) const override { return false; }
  int Check() override { return errNotSupported; }
  int ReadSegment(int, uint64_t, char*, uint64_t) override { return errNotSupported; }
  int WriteSegment(int, uint64_t, char*, uint64_t) override { return errNotSupported; }
  int32_t GetSegCount() override { return 0; }
  int SetSegInfo(int, SegmentInfo&) override { return errNotSupported; }
  int GetSegInfo(int, SegmentInfo&) override { return errNotSupported; }
  int GetAllSegInfo(std::vector<SegmentInfo>&) override { return 0; }

  // 2 means deleted.
  virtual int32_t State() = 0;
  // Removes the cache's row and, when asked, its data file.
  virtual int Delete(bool deleteFile) = 0;
  virtual bool IsOpen() = 0;
  // Moves the data file to path and records it.
  virtual int MoveTo(const std::string& path) = 0;
  // Drops the cache's queued block writes.
  virtual int CancelWrite() = 0;
  // Waits until the cache's queued writes are handled.
  virtual int WaitWrite(int waitMs) = 0;
  // Interface count + 1 / - 1; both return the new count.
  virtual int32_t IncInterface() { return ++mInterfaceCount; }
  virtual int32_t DecInterface() { return --mInterfaceCount; }
  virtual int32_t InterfaceCount() { return mInterfaceCount; }

 protected:
  int32_t mInterfaceCount = 0;
};

}  // namespace NXMediaCacheSystem
