/*
 * Adapts an open iFile to the stream interface by forwarding each call to it. The file keeps the
 * position, so Seek, GetOffset and End are all overridden and the base class's mldPosition plays
 * no part; the typed reads and writes inherited from cStreamImpl arrive here through Read and
 * Write.
 */
#include "publiclib/pi/stream/cFileStream.h"

#include <new>

#include "publiclib/pi/file/cFile.h"
#include "publiclib/pi/utility/piAssert.h"

namespace publiclib {

cFileStream::cFileStream(iFile* pFile) : mptrFile(pFile) {}

cFileStream::~cFileStream() {}

int64_t cFileStream::GetSize() { return mptrFile->GetSize(); }

int64_t cFileStream::Seek(int64_t offset, int origin) {
  switch (origin) {
    case PI_STREAM_SEEK_BEGIN:
      return mptrFile->Seek(offset, 0);
    case PI_STREAM_SEEK_CURRENT:
      return mptrFile->Seek(offset, 1);
    case PI_STREAM_SEEK_END:
      return mptrFile->Seek(offset, 2);
    default:
      return -1;
  }
}

int64_t cFileStream::GetOffset() { return mptrFile->GetOffset(); }

bool cFileStream::End() { return mptrFile->GetOffset() >= mptrFile->GetSize(); }

int64_t cFileStream::Read(void* pBuffer, uint64_t size) { return mptrFile->Read(pBuffer, size); }

int64_t cFileStream::Write(const void* pData, uint64_t size) {
  return mptrFile->Write(pData, size);
}

bool cFileStream::Flush() { return mptrFile->Flush(); }

cFileStream* piCreateFileStream(const char* path, uint32_t flags) {
  cSmartPtr<iFile> ptrFile(piCreateFile(path, flags));
  if (ptrFile.IsNull()) return NULL;
  // The stream takes its own reference before ptrFile drops the local one, so the file stays open;
  // if the allocation fails, the local release is what lets the file go.
  return new (std::nothrow) cFileStream(ptrFile.Get());
}

cFileStream* piCreateFileStreamEx(iFile* pFile) {
  piAssert(pFile != NULL, NULL);
  return new (std::nothrow) cFileStream(pFile);
}

}  // namespace publiclib
