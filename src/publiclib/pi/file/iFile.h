// A file of the local file system held by reference count. No lock: one
// thread uses an object at a time, or its owner's mutex guards it (reads,
// writes and seeks share the descriptor's offset). Failed system calls leave
// the system's error number for piGetErrno; operations on a closed object
// print a piAssert line and return the neutral value each one names.
#pragma once

#include <stdint.h>

#include <string>

#include "publiclib/pi/utility/iRefObject.h"

namespace publiclib {

class cFile;

// Open flags of piCreateFile.
enum {
  PI_FILE_TRUNCATE = 0x01,        // truncate to 0 bytes on opening
  PI_FILE_READ = 0x02,            // read
  PI_FILE_WRITE = 0x04,           // write; create the file when missing
  PI_FILE_CREATE_PARENTS = 0x08,  // create missing parent directories first
  PI_FILE_APPEND = 0x20,          // every write goes to the end
};

// Kinds returned by GetType.
enum { PI_FILE_TYPE_REGULAR = 1, PI_FILE_TYPE_DIRECTORY = 2, PI_FILE_TYPE_OTHER = 3 };

class iFile : public virtual iRefObject {
 public:
  // Truncates or extends the open file to size bytes.
  virtual bool Resize(int64_t size) = 0;
  // Size from the descriptor's status; -1 when unreadable, 0 when closed.
  virtual int64_t GetSize() = 0;
  // st_blocks * st_blksize; -1 when unreadable, 0 when closed.
  virtual int64_t GetActualSize() = 0;
  // origin 1: from the current offset, 2: from the end, else from the start.
  // The new offset or -1.
  virtual int64_t Seek(int64_t offset, int origin) = 0;
  virtual int64_t GetOffset() = 0;
  // One read call of up to size bytes: its count, 0 at the end, -1 on failure.
  virtual int64_t Read(void* pBuffer, uint64_t size) = 0;
  // Writes all size bytes, continuing after short writes and interruptions;
  // returns the total written, which is short only after an error (kept in
  // piGetErrno, e.g. 28 for a full disk).
  virtual int64_t Write(const void* pData, uint64_t size) = 0;
  virtual bool IsOpen() = 0;
  // Opens with the stored flags (true at once when open). The descriptor is
  // always above 2 and close-on-exec.
  virtual bool Open() = 0;
  virtual void Close() = 0;
  // fsync of the descriptor; false when it fails or the file is closed.
  virtual bool Flush() = 0;
  // fdatasync of the descriptor (the bytes and what reading them needs, not
  // the other metadata); false when it fails or the file is closed.
  virtual bool SyncData() = 0;
  // Starts writing the file's modified bytes to the device without waiting
  // for it (sync_file_range): a later SyncData has less to wait for. It
  // makes nothing durable. False when it fails or the file is closed.
  virtual bool StartWriteBack() = 0;
  // PI_FILE_TYPE_*; OTHER when the status cannot be read or the file is closed.
  virtual int GetType() = 0;
  // The path exactly as given to piCreateFile.
  virtual std::string GetPath() = 0;
  // GetSize() - offset when offset is below it, else 0.
  virtual int64_t GetDataSizeFromOffset(int64_t offset) = 0;
  // Always 0.
  virtual int64_t GetFreeSizeFromOffset(int64_t offset) = 0;
  virtual int64_t GetDataSize() = 0;
};

// Opens path with the PI_FILE_* flags: an object with a count of 0, or null
// when the path is null (piAssert line) or the file cannot be opened (error
// number in piGetErrno).
// Defined with cFile (cFile.cpp).
cFile* piCreateFile(const char* path, uint32_t flags);

}  // namespace publiclib
