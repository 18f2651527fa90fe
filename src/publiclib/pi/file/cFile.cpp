/*
 * Wraps a POSIX descriptor in a reference-counted file object that piCreateFile returns already
 * opened. Open turns the PI_FILE flags into open modes and keeps the descriptor above 2, which
 * most other methods check before they work. They clear errno before the system call, so that
 * afterwards it describes that call. Reads, writes and Seek share the descriptor's one file
 * offset.
 */
#include "publiclib/pi/file/cFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "publiclib/pi/file/piPath.h"
#include "publiclib/pi/utility/piAssert.h"
#include "publiclib/pi/utility/piSystem.h"

namespace publiclib {

namespace {

// Open descriptors of a cFile are never 0, 1 or 2.
bool piIsValidFd(int fd) { return fd > 2; }

// Write access implies creation: READ with WRITE gives O_RDWR | O_CREAT, WRITE alone O_WRONLY |
// O_CREAT. Without WRITE the file is opened read-only and must already exist.
int AccessMode(uint32_t flags) {
  int mode = O_RDONLY;
  const bool read = (flags & PI_FILE_READ) != 0;
  const bool write = (flags & PI_FILE_WRITE) != 0;
  if (read && write) {
    mode = O_RDWR | O_CREAT;
  } else if (write) {
    mode = O_WRONLY | O_CREAT;
  }
  if (flags & PI_FILE_TRUNCATE) mode |= O_TRUNC;
  if (flags & PI_FILE_APPEND) mode |= O_APPEND;
  return mode | O_CLOEXEC;
}

// Matters only where off_t has 32 bits: there 3000000000 is refused, since the cast would turn it
// into another offset.
bool FitsOffT(int64_t v) {
  if (sizeof(off_t) >= sizeof(int64_t)) return true;
  return v >= INT32_MIN && v <= INT32_MAX;
}

// Largest single read or write request.
const uint64_t kMaxChunk = 1u << 30;

}  // namespace

cFile::cFile(const char* path, uint32_t flags) : muFlags(flags), mFd(-1), mPath(path) {}

cFile::~cFile() { Close(); }

bool cFile::Open() {
  if (IsOpen()) return true;
  piClearErrno();
  const std::string abs = piAbsPath(mPath.c_str());
  const std::string strParent = piGetDirectory(abs.c_str());
  if (!piDirectoryExists(strParent.c_str())) {
    // A missing parent directory fails the open unless the flags ask for it to be created.
    if ((muFlags & PI_FILE_CREATE_PARENTS) == 0) return false;
    piAssert(piCreateDirectory(strParent.c_str(), muFlags), false);
  }
  int fd = open(abs.c_str(), AccessMode(muFlags), 0755);
  if (fd < 0) return false;
  if (fd <= 2) {
    // Keep the standard stream slots free: move the descriptor above 2.
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // close may change errno, so the reason why fcntl failed is kept across it.
    const int saved = errno;
    close(fd);
    if (high < 0) {
      errno = saved;
      return false;
    }
    fd = high;
  }
  mFd = fd;
  return true;
}

void cFile::Close() {
  if (mFd > 0) {
    close(mFd);
    mFd = -1;
  }
}

int64_t cFile::Read(void* pBuffer, uint64_t size) {
  piAssert(piIsValidFd(mFd), -1);
  piAssert(pBuffer != NULL, -1);
  if (size == 0) return 0;
  piClearErrno();
  // A single read is made, so fewer bytes than requested may come back, and 0 means end of file. A
  // request for 3 GiB is cut to 1 GiB, and the caller has to ask for the rest.
  const ssize_t n = read(mFd, pBuffer, static_cast<size_t>(size < kMaxChunk ? size : kMaxChunk));
  return n < 0 ? -1 : static_cast<int64_t>(n);
}

int64_t cFile::Write(const void* pData1, uint64_t size) {
  piAssert(piIsValidFd(mFd), -1);
  piAssert(pData1 != NULL, -1);
  if (size == 0) return 0;
  piClearErrno();
  const uint8_t* p = static_cast<const uint8_t*>(pData1);
  uint64_t done = 0;
  // A single write may accept only part of the data, so the loop goes on from there; 3 GiB need at
  // least three calls.
  while (done < size) {
    const uint64_t rest = size - done;
    const ssize_t n =
        write(mFd, p + done, static_cast<size_t>(rest < kMaxChunk ? rest : kMaxChunk));
    if (n > 0) {
      done += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // an error (kept in errno) or no progress at all
    }
  }
  // An error after some progress shows as a count below size, not as -1. If 4096 of 10000 bytes
  // went out before the disk filled up, the result is 4096.
  return static_cast<int64_t>(done);
}

int64_t cFile::Seek(int64_t offset, int origin) {
  piAssert(mFd >= 0, -1);
  piClearErrno();
  if (!FitsOffT(offset)) {
    errno = EOVERFLOW;
    return -1;
  }
  // Origin 1 is relative to the current offset and 2 to the end; any other value counts from the
  // start.
  const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
  const off_t r = lseek(mFd, static_cast<off_t>(offset), whence);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

int64_t cFile::GetOffset() {
  piAssert(piIsValidFd(mFd), -1);
  piClearErrno();
  const off_t r = lseek(mFd, 0, SEEK_CUR);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

int64_t cFile::GetSize() {
  piAssert(piIsValidFd(mFd), 0);
  piClearErrno();
  struct stat st;
  if (fstat(mFd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t cFile::GetActualSize() {
  piAssert(piIsValidFd(mFd), 0);
  piClearErrno();
  struct stat st;
  if (fstat(mFd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_blocks) * static_cast<int64_t>(st.st_blksize);
}

bool cFile::Resize(int64_t size) {
  piAssert(piIsValidFd(mFd), false);
  piClearErrno();
  if (!FitsOffT(size)) {
    errno = EOVERFLOW;
    return false;
  }
  // On the descriptor: the stored path may by now name another file.
  return ftruncate(mFd, static_cast<off_t>(size)) == 0;
}

bool cFile::Flush() {
  piAssert(piIsValidFd(mFd), false);
  piClearErrno();
  // fsync waits until data and metadata have been handed to the device, while SyncData leaves out
  // metadata that is not needed to read the data back.
  return fsync(mFd) == 0;
}

bool cFile::SyncData() {
  piAssert(piIsValidFd(mFd), false);
  piClearErrno();
  return fdatasync(mFd) == 0;
}

// Only starts writing dirty pages and does not wait for them to finish, so Flush or SyncData is
// still needed for durability.
bool cFile::StartWriteBack() {
  piAssert(piIsValidFd(mFd), false);
  piClearErrno();
  // Offset and length 0: the whole file.
  return sync_file_range(mFd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0;
}

int cFile::GetType() {
  struct stat st;
  if (mFd < 0 || fstat(mFd, &st) != 0) return PI_FILE_TYPE_OTHER;
  if (S_ISREG(st.st_mode)) return PI_FILE_TYPE_REGULAR;
  if (S_ISDIR(st.st_mode)) return PI_FILE_TYPE_DIRECTORY;
  return PI_FILE_TYPE_OTHER;
}

int64_t cFile::GetDataSizeFromOffset(int64_t offset) {
  const int64_t size = GetSize();
  if (offset < 0) offset = 0;
  // With 100 bytes, offset 30 leaves 70 and offset 100 leaves 0. When GetSize fails with -1, the
  // result is 0 as well, because the offset is at least 0 here.
  return offset < size ? size - offset : 0;
}

int64_t cFile::GetFreeSizeFromOffset(int64_t /*offset*/) { return 0; }

cFile* piCreateFile(const char* pszPath, uint32_t flags) {
  // The constructor builds a std::string from the path, which must not be null.
  piAssert(pszPath != NULL, NULL);
  return piCreateRefObject(new (std::nothrow) cFile(pszPath, flags),
                           [](cFile* f) { return f->Open(); });
}

}  // namespace publiclib
