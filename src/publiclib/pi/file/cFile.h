// POSIX descriptor implementation of iFile (made by piCreateFile, iFile.h).
#pragma once

#include <stdint.h>

#include <string>

#include "publiclib/pi/file/iFile.h"
#include "publiclib/pi/utility/cIRefObjectImpl.h"

namespace publiclib {

// Keeps one descriptor together with the path and flags given at construction, so Open needs no
// arguments. The size queries for data reuse the size of the whole file.
class cFile : public cIRefObjectImpl<iFile> {
 public:
  cFile(const char* path, uint32_t flags);
  ~cFile() override;

  bool Resize(int64_t size) override;
  int64_t GetSize() override;
  int64_t GetActualSize() override;
  int64_t Seek(int64_t offset, int origin) override;
  int64_t GetOffset() override;
  int64_t Read(void* pBuffer, uint64_t size) override;
  int64_t Write(const void* pData, uint64_t size) override;
  // Descriptor 0 counts as closed, which fits because Open yields only descriptors above 2.
  bool IsOpen() override { return mFd > 0; }
  bool Open() override;
  void Close() override;
  bool Flush() override;
  bool SyncData() override;
  bool StartWriteBack() override;
  int GetType() override;
  std::string GetPath() override { return mPath; }
  int64_t GetDataSizeFromOffset(int64_t offset) override;
  int64_t GetFreeSizeFromOffset(int64_t offset) override;
  // Passes on the results of GetSize, so -1 (unreadable) and 0 (closed) can come back here too.
  int64_t GetDataSize() override { return GetSize(); }

 private:
  uint32_t muFlags;
  int32_t mFd;
  std::string mPath;
};

}  // namespace publiclib
