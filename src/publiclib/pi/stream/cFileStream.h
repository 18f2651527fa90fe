// Stream over an open iFile: the file's own offset is the stream position.
// Holds one reference to the file; the last release of the stream releases
// it. Not synchronised (see iStream).
#pragma once

#include <stdint.h>

#include "publiclib/pi/file/iFile.h"
#include "publiclib/pi/stream/cStreamImpl.h"
#include "publiclib/pi/stream/iStream.h"
#include "publiclib/pi/utility/cSmartPtr.h"

namespace publiclib {

class cFileStream : public cStreamImpl<iStream> {
 public:
  explicit cFileStream(iFile* pFile);
  ~cFileStream() override;

  int64_t GetSize() override;
  // Origins 1, 2, 3 become the file's start, current and end; any other
  // origin gives -1 without touching the file.
  int64_t Seek(int64_t offset, int origin) override;
  int64_t GetOffset() override;
  // The file's offset is at or beyond its size.
  bool End() override;
  int64_t Read(void* pBuffer, uint64_t size) override;
  int64_t Write(const void* pData, uint64_t size) override;
  bool Flush() override;

 private:
  cSmartPtr<iFile> mptrFile;
};

// Opens path with piCreateFile(path, flags): a stream with a count of 0, or
// null when the file cannot be opened.
cFileStream* piCreateFileStream(const char* path, uint32_t flags);
// Wraps an open file, taking a reference; null (piAssert line) for a null
// file.
cFileStream* piCreateFileStreamEx(iFile* pFile);

}  // namespace publiclib
