/*
 * Keeps one downloaded clip on disk as a partial file plus a progress file with a bit per block,
 * and gives it its final name once every block is there. Init opens what exists, SetFileSize
 * supplies the block layout and creates the pair when needed, Write stores bytes and sets bits,
 * and SetFinish syncs and renames. Data is synced before the bits that vouch for it are saved, so
 * a crash can lose progress but should not invent it. Slow disk work mostly runs outside m_mutex
 * on a duplicated descriptor; m_epoch then tells whether the file was closed, reopened or reset
 * meanwhile. Public methods call one another with m_mutex held, so it has to be recursive. A
 * second group of methods handles the small TPT file kept beside the clip.
 */
#include "storage/DataFile.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <vector>

#include "CachePaths.h"
#include "publiclib/pi/utility/piSystem.h"
#include "storage/DiskOps.h"
#include "storage/StorageOutput.h"

using publiclib::AutoLock;
using storage::Disk;
using storage::Print;

namespace {

// Shared by all DataFile objects, each of which has its own mutex, hence the atomic.
std::atomic<int> g_saveIntervalMs{1000};

constexpr size_t kWriteSlice = 64 * 1024;

int64_t NowMs() { return int64_t(publiclib::piGetUpTimeUS() / 1000); }

// Hands errno back as the result, so a later close or Print cannot change it before the caller
// looks.
int SyncData(int fd) { return Disk().fdatasync(fd) == 0 ? 0 : errno; }

// O_TRUNC is absent on purpose of resuming: opening a partial file must keep the blocks it already
// holds.
constexpr int kOpenFlagsRW = O_RDWR | O_CREAT | O_CLOEXEC;  // 524354

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// One engine per thread needs no lock, and the mask clears the sign bit so the result is never
// negative.
int RandomNumber() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return int(engine() & 0x7FFFFFFF);
}

bool ValidFormat(eFileFormat format) { return format >= 1 && format <= 3; }

// Copies a built path into the caller's buffer; 22 when it is empty (the
// builder refused) or does not fit.
int ToBuffer(const std::string& path, char* buffer, uint32_t size) {
  // The terminating zero counts too: a path of 511 characters fits a buffer of 512, one of 512
  // does not.
  if (path.empty() || path.size() + 1 > size) return vfsError_EINVAL;
  memcpy(buffer, path.c_str(), path.size() + 1);
  return 0;
}

// Opens (creating it when missing) the partial file of a download.
int OpenPartial(const std::string& path, int& fd) {
  fd = open(path.c_str(), kOpenFlagsRW, 0755);
  if (fd >= 0) return 0;
  // Saved before Print, which may itself change errno.
  int err = errno;
  Print("DataFile::openFile for read&write failed! path:%s mode:%d", path.c_str(), kOpenFlagsRW);
  return err;
}

// Opens the partial file and its progress file; on failure nothing stays
// open. `verb` ("Open", "create") and `failure` name a progress file that
// cannot be opened.
int OpenPartialPair(const std::string& tmpPath, const std::string& cfgPath, const char* verb,
                    int failure, int& fd, cinfo_file*& cfg) {
  if (int err = OpenPartial(tmpPath, fd)) return err;
  if (cinfo_file_open(&cfg, cfgPath.c_str(), 0) != 0) {
    // The variable fd still holds the closed number after this, so callers must drop it when an
    // error comes back.
    close(fd);
    Print("%s cfgFile failed! path:%s", verb, cfgPath.c_str());
    return failure;
  }
  return 0;
}

// Creates a single level, so the parent must exist. EEXIST counts as success because another
// thread or process may create the directory between the check and mkdir.
int MakeDirOnce(const std::string& dir) {
  if (Exists(dir)) return 0;
  if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return 0;
  return errno;
}

}  // namespace

// Moves the file to a randomly numbered name first, so the original path is free for a new file as
// soon as the rename succeeds, and then unlinks it. A file that is already gone counts as deleted.
// An unlink error is returned even though the original name is free by then.
int __rename_and_delete(const char* path) {
  if (path == nullptr) return vfsError_EINVAL;
  std::string target = cachepaths::DeleteTarget(path, RandomNumber());
  if (Disk().rename(path, target.c_str()) != 0) {
    int err = errno;
    if (err == ENOENT) return 0;
    Print("__rename_and_delete rename path:%s pathTmp:%s, errno:%d, error:%s", path, target.c_str(),
          err, strerror(err));
    return err;
  }
  if (Disk().unlink(target.c_str()) != 0) {
    int err = errno;
    if (err == ENOENT) return 0;
    Print("__rename_and_delete unlink path:%s, errno:%d, error:%s", path, err, strerror(err));
    return err;
  }
  return 0;
}

// ---- path builders ----

int DataFile::GetClipFilePath(eFileFormat format, const char* resourceId, const char* saveDir,
                              uint32_t clipNo, const char* filename, const char* suffix,
                              char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0 || filename == nullptr || saveDir == nullptr ||
      resourceId == nullptr) {
    Print("getClipFilePath invalid param!");
    return vfsError_EINVAL;
  }
  // An empty or null suffix yields the name of the finished file; the partial and progress files
  // use the same path with a suffix added.
  return ToBuffer(cachepaths::ClipFile(format, saveDir, resourceId, clipNo, filename,
                                       suffix != nullptr ? suffix : ""),
                  buffer, size);
}

// Prefers the finished file and falls back to the partial name. Success only means that a path was
// built: the partial file is not checked for existence.
int DataFile::GetFirstClipFilePath(eFileFormat format, const char* resourceId, const char* saveDir,
                                   uint32_t clipNo, const char* filename, char* buffer,
                                   uint32_t size) {
  int ret = GetClipFilePath(format, resourceId, saveDir, clipNo, filename, "", buffer, size);
  if (ret != 0 || access(buffer, F_OK) == 0) return ret;
  return GetClipFilePath(format, resourceId, saveDir, clipNo, filename, cachepaths::kTmpSuffix,
                         buffer, size);
}

int DataFile::GetClipFileDir(eFileFormat format, const char* resourceId, const char* saveDir,
                             uint32_t clipNo, char* buffer, uint32_t size) {
  if (resourceId == nullptr || saveDir == nullptr || buffer == nullptr) return vfsError_EINVAL;
  return ToBuffer(cachepaths::ClipDir(format, saveDir, resourceId, clipNo), buffer, size);
}

int DataFile::GetGuideFileDir(eFileFormat format, const char* resourceId, const char* saveDir,
                              char* buffer, uint32_t size) {
  if (resourceId == nullptr || saveDir == nullptr || buffer == nullptr) return vfsError_EINVAL;
  return ToBuffer(cachepaths::VideoDir(format, saveDir, resourceId), buffer, size);
}

int DataFile::GetGuideFilePath(eFileFormat format, const char* resourceId, const char* saveDir,
                               char* buffer, uint32_t size) {
  if (resourceId == nullptr || saveDir == nullptr || buffer == nullptr) return vfsError_EINVAL;
  return ToBuffer(cachepaths::GuideFile(format, saveDir, resourceId), buffer, size);
}

int DataFile::GetTPTFileDir(eFileFormat format, const char* resourceId, const char* saveDir,
                            char* buffer, uint32_t size) {
  if (resourceId == nullptr || saveDir == nullptr || buffer == nullptr) return vfsError_EINVAL;
  return ToBuffer(cachepaths::TptDir(format, saveDir, resourceId), buffer, size);
}

int DataFile::GetTPTFilePath(eFileFormat format, const char* resourceId, const char* saveDir,
                             const char* tptName, char* buffer, uint32_t size) {
  if (resourceId == nullptr || saveDir == nullptr || tptName == nullptr || buffer == nullptr)
    return vfsError_EINVAL;
  return ToBuffer(cachepaths::TptFile(format, saveDir, resourceId, tptName), buffer, size);
}

// Removes the finished file if there is one and stops there. Otherwise it removes the partial file
// and then the progress file. Finding none of them is success, and the result of removing the
// progress file is not reported.
int DataFile::DeleteClipFile(eFileFormat format, const char* resourceId, const char* saveDir,
                             uint32_t clipNo, const char* filename) {
  char path[kPathSize];
  int ret = GetClipFilePath(format, resourceId, saveDir, clipNo, filename, "", path, kPathSize);
  if (ret != 0) return ret;
  if (access(path, F_OK) == 0) return __rename_and_delete(path);
  ret = GetClipFilePath(format, resourceId, saveDir, clipNo, filename, cachepaths::kTmpSuffix, path,
                        kPathSize);
  if (ret != 0) return ret;
  if (access(path, F_OK) == 0) ret = __rename_and_delete(path);
  if (GetClipFilePath(format, resourceId, saveDir, clipNo, filename, cachepaths::kCfgSuffix, path,
                      kPathSize) == 0 &&
      access(path, F_OK) == 0)
    __rename_and_delete(path);
  return ret;
}

int DataFile::DeleteTPTFile(eFileFormat format, const char* resourceId, const char* saveDir,
                            const char* tptName) {
  char path[kPathSize];
  int ret = GetTPTFilePath(format, resourceId, saveDir, tptName, path, kPathSize);
  if (ret != 0) return ret;
  return __rename_and_delete(path);
}

// ---- object ----

DataFile::DataFile() = default;

// Takes no lock, so no other thread may still be using the object. Passing false skips the sync
// only when no block is waiting to be saved.
DataFile::~DataFile() { closeFiles(false); }

// Applies the kPathSize limit to strings as well, so every path used here also fits the fixed
// buffers of the static path builders.
int DataFile::clipPath(const char* suffix, std::string& out) const {
  out = cachepaths::ClipFile(m_format, m_saveDir, m_resourceId, m_clipNo, m_fileName, suffix);
  if (out.empty() || out.size() >= kPathSize) return vfsError_EINVAL;
  return 0;
}

std::string DataFile::tptName() const { return m_fileName + cachepaths::kTptSuffix; }

// The last block may be longer than m_blockSize, so positions inside the file are clamped to it.
// With 3 blocks of size 100 and a last one of 150, the file has 350 bytes and position 320 gives
// 3, clamped to 2. Positions past the end are not clamped, which lets callers detect them.
// m_blockSize must not be zero.
uint64_t DataFile::blockOf(uint64_t pos) const {
  uint64_t index = pos / m_blockSize;
  if (pos < uint64_t(m_fileSize) && m_blockNum > 0 && index >= m_blockNum) index = m_blockNum - 1;
  return index;
}

// Expects the caller to hold the mutex, except in the destructor. Moving the epoch makes a Write,
// SaveProgress or SetFinish that is busy outside the mutex discard its result when it returns.
void DataFile::closeFiles(bool sync) {
  ++m_epoch;
  if (m_fd >= 0) {
    // The close rewrites the ".cfg" with every bit in memory: the bytes of
    // unsaved blocks must be on disk first, or their bits leave.
    const bool unsaved = m_cfg != nullptr && !m_unsaved.empty();
    const int err = sync || unsaved ? SyncData(m_fd) : 0;
    // If the sync failed, the unsaved blocks lose their bits before cinfo_file_close runs, so the
    // progress file does not vouch for data that may not have reached the disk.
    if (err != 0 && m_cfg != nullptr)
      for (uint32_t i : m_unsaved) cinfo_file_mark(m_cfg, i, 0);
    close(m_fd);
    m_fd = -1;
  }
  m_unsaved.clear();
  if (m_cfg != nullptr) {
    cinfo_file_close(m_cfg);
    m_cfg = nullptr;
  }
}

// Checks all arguments before touching any state, so a rejected call leaves the currently open
// file as it was. A valid call closes the old file and switches to the new one.
int DataFile::Init(eFileFormat format, const char* resourceId, const char* saveDir, uint32_t clipNo,
                   const char* filename) {
  if (format == 0 || resourceId == nullptr || saveDir == nullptr || filename == nullptr)
    return vfsError_EINVAL;
  // In layouts 2 and 3 the resource id names a directory: it must be a plain
  // name that fits. Layout 1 keeps it only as a label (cut to its field).
  const bool idInPaths = format != eFileFormat_MP4;
  if (!ValidFormat(format) || strlen(filename) > kMaxFileName || strlen(saveDir) > kMaxSaveDir ||
      !cachepaths::IsPlainFileName(filename, strlen(filename)) ||
      (idInPaths && (strlen(resourceId) > kMaxResourceId ||
                     !cachepaths::IsPlainFileName(resourceId, strlen(resourceId)))))
    return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  // Must run before the fields below change, because it still works on the old file and its
  // progress.
  closeFiles(true);
  // A size of zero tells openFile to take the size and block layout from an existing progress
  // file.
  m_fileSize = 0;
  m_blockNum = m_blockSize = m_lastBlockSize = 0;
  m_format = format;
  m_resourceId.assign(resourceId, strnlen(resourceId, kMaxResourceId));
  m_saveDir = saveDir;
  m_clipNo = clipNo;
  m_fileName = filename;
  m_finished = false;
  return openFile();
}

// Call with the mutex held and no file open. Tries the finished file first, then resumes a partial
// pair, then creates a new pair if the size is known. With no size and nothing usable on disk it
// returns 0 and leaves the file closed until SetFileSize supplies the layout.
int DataFile::openFile() {
  if (m_fd >= 0) return vfsError_EINVAL;
  ++m_epoch;
  m_unsaved.clear();
  m_lastSaveMs = NowMs();
  if (m_format == eFileFormat_ClipDir || m_format == eFileFormat_HLSDir) {
    std::string video = cachepaths::VideoDir(m_format, m_saveDir, m_resourceId);
    if (video.empty()) {
      Print("getGuideFileDir failed! ret:%d", int(vfsError_EINVAL));
      return vfsError_EINVAL;
    }
    // The video directory comes before the clip directory inside it, since MakeDirOnce creates one
    // level only.
    if (int err = MakeDirOnce(video)) {
      Print("DataFile::openFile create video dir:%s failed!", video.c_str());
      return err;
    }
    if (m_format == eFileFormat_HLSDir) {
      std::string clipDir = cachepaths::ClipDir(m_format, m_saveDir, m_resourceId, m_clipNo);
      if (clipDir.empty()) return vfsError_EINVAL;
      if (int err = MakeDirOnce(clipDir)) {
        Print("DataFile::openFile create HLS video sub dir:%s failed!", clipDir.c_str());
        return err;
      }
    }
  }
  std::string finalPath, tmpPath, cfgPath;
  if (int ret = clipPath("", finalPath)) return ret;
  // The finished file wins over any partial or progress file still lying beside it. It is opened
  // read-only, and its size comes from the disk; the block layout stays as it was, which is zero
  // right after Init.
  if (Exists(finalPath)) {
    int fd = open(finalPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      Print("DataFile::openFile read only, failed! path:%s, errno:%d error:%s", finalPath.c_str(),
            err, strerror(err));
      return err;
    }
    struct stat st;
    if (fstat(fd, &st) == 0) m_fileSize = st.st_size;
    m_finished = true;
    m_fd = fd;
    return 0;
  }
  m_finished = false;
  if (int ret = clipPath(cachepaths::kTmpSuffix, tmpPath)) return ret;
  if (int ret = clipPath(cachepaths::kCfgSuffix, cfgPath)) return ret;

  // Both files are needed to resume: data without bits, or bits without data, says nothing about
  // which blocks are valid.
  if (Exists(tmpPath) && Exists(cfgPath)) {
    int fd = -1;
    cinfo_file* cfg = nullptr;
    if (int err = OpenPartialPair(tmpPath, cfgPath, "Open", vfsError_OpenCfgFile, fd, cfg))
      return err;
    if (cfg->block_num == 0) {
      // No usable progress (cut or inconsistent): start over below.
      cinfo_file_close(cfg);
      close(fd);
    } else {
      // The size is unknown after Init, so the layout stored with the progress is adopted.
      if (m_fileSize == 0) {
        m_fileSize = int64_t(cfg->filesize);
        m_blockNum = cfg->block_num;
        m_blockSize = cfg->block_size;
        m_lastBlockSize = cfg->last_block_size;
      }
      // A known size that differs from the stored one is refused, leaving both files untouched.
      // SetFileSize deletes the old pair before it comes here, so it normally does not meet this
      // case.
      if (uint64_t(m_fileSize) != cfg->filesize) {
        Print(
            "Data::openFile failed! fileSize not match! this->FileSize:%llu "
            "cfgFile->FileSize:%llu",
            (unsigned long long)m_fileSize, (unsigned long long)cfg->filesize);
        cinfo_file_close(cfg);
        close(fd);
        return vfsError_EINVAL;
      }
      m_fd = fd;
      m_cfg = cfg;
      return 0;
    }
  }
  // Not an error: SetFileSize calls openFile again once the size is known.
  if (m_fileSize <= 0) return 0;
  // OpenPartial does not truncate, so leftovers have to be removed or old bytes would stay in the
  // new partial file.
  Disk().unlink(tmpPath.c_str());
  Disk().unlink(cfgPath.c_str());
  int fd = -1;
  cinfo_file* cfg = nullptr;
  if (int err = OpenPartialPair(tmpPath, cfgPath, "create", vfsError_CreateCfgFile, fd, cfg))
    return err;
  cinfo_file_init(cfg, uint64_t(m_fileSize), m_blockNum, m_blockSize, m_lastBlockSize);
  m_fd = fd;
  m_cfg = cfg;
  return 0;
}

// Sets the block layout. An identical layout changes nothing on disk; a different one deletes the
// stored data, since old bits have no meaning under new block borders.
int DataFile::SetFileSize(int64_t fileSize, uint32_t blockNum, uint32_t blockSize,
                          uint32_t lastBlockSize) {
  if (fileSize <= 0 || blockNum == 0 || blockSize == 0 || lastBlockSize == 0)
    return vfsError_EINVAL;
  // The layout must add up exactly: 3 blocks of 100 with a last one of 50 require a size of 250.
  // The cast makes the product 64 bits wide, so large files do not wrap.
  if (uint64_t(blockNum - 1) * blockSize + lastBlockSize != uint64_t(fileSize))
    return vfsError_EINVAL;
  AutoLock lock(m_mutex);
  // A finished file was opened with no block layout, so it is taken over here without touching the
  // data.
  if (m_finished && fileSize == m_fileSize) {
    m_blockNum = blockNum;
    m_blockSize = blockSize;
    m_lastBlockSize = lastBlockSize;
    return 0;
  }
  if (!m_finished && fileSize == m_fileSize && blockNum == m_blockNum && blockSize == m_blockSize &&
      lastBlockSize == m_lastBlockSize)
    return 0;
  int64_t oldSize = m_fileSize;
  bool wasOpen = m_fd >= 0;
  if (oldSize != 0)
    Print(
        "DataFile::SetFileSize filesize not match, delete old data! old(filesize:%lld "
        "blockNum:%d blockSize:%d lastBlockSize:%d), new(filesize:%lld blockNum:%d "
        "blockSize:%d lastBlockSize:%d)",
        (long long)oldSize, int(m_blockNum), int(m_blockSize), int(m_lastBlockSize),
        (long long)fileSize, int(blockNum), int(blockSize), int(lastBlockSize));
  // The new values must be in place before openFile, which creates the progress file from them.
  // Delete uses only the names, so it still finds the old files.
  m_fileSize = fileSize;
  m_blockNum = blockNum;
  m_blockSize = blockSize;
  m_lastBlockSize = lastBlockSize;
  Delete();
  // Opens on the first known size or when a file was open before. An object that was closed with a
  // known size stays closed.
  if (wasOpen || oldSize == 0) return openFile();
  return 0;
}

// Works in three stages: check the range and duplicate the descriptor under the mutex, write
// without it, then lock again and set the bits. The range must start on a block border and end on
// one or at the end of the file. With 250 bytes in blocks of 100, offset 100 with size 150 is
// accepted, while size 120 is refused because it ends at 220.
int DataFile::Write(uint64_t offset, const void* buffer, uint64_t size, uint64_t& written) {
  written = 0;
  int fd = -1;
  uint64_t epoch = 0;
  {
    AutoLock lock(m_mutex);
    if (buffer == nullptr || size == 0) {
      Print("Write vfsError_EINVAL file:%s offset:%lld buffer:%p ", m_fileName.c_str(),
            (long long)offset, buffer);
      return vfsError_EINVAL;
    }
    if (m_fd < 0) {
      Print("Write file not open filename:%s", m_fileName.c_str());
      return vfsError_FileNotOpen;
    }
    if (m_blockSize == 0) {
      Print("Write file error filename:%s, blockSize:%u", m_fileName.c_str(), m_blockSize);
      return vfsError_EINVAL;
    }
    const uint64_t fileSize = uint64_t(m_fileSize);
    // Compares by subtraction because offset + size could wrap around; end is meaningful only once
    // this holds.
    const bool fits = size <= fileSize && offset <= fileSize - size;
    const uint64_t end = offset + size;
    if (!fits || offset % m_blockSize != 0 || (end != fileSize && end % m_blockSize != 0)) {
      Print("Read invalid offset, file not finish file:%s offset:%lld blockSize:%u buffer_size:%zu",
            m_fileName.c_str(), (long long)offset, m_blockSize, size_t(size));
      return vfsError_EINVAL;
    }
    // The write runs without the mutex (readers of other blocks need not
    // wait for the disk), on a descriptor of its own.
    fd = fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errno;
    epoch = m_epoch;
  }
  // In slices: one large write makes the page cache take large folios,
  // which some kernels fill far more slowly than small ones.
  const char* bytes = static_cast<const char*>(buffer);
  ssize_t w = 0;
  int err = 0;
  while (uint64_t(w) < size) {
    // A write of 150 KiB goes out as 64, 64 and 22 KiB.
    const size_t slice =
        size - uint64_t(w) < kWriteSlice ? size_t(size - uint64_t(w)) : kWriteSlice;
    const ssize_t n = Disk().pwrite(fd, bytes + w, slice, off_t(offset + uint64_t(w)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = errno;
      // Only a failure before the first byte becomes -1 and returns the system error. A later one
      // keeps the count and is handled below as a short write.
      if (w == 0 && n < 0) w = -1;
      break;
    }
    w += n;
  }
  close(fd);
  AutoLock lock(m_mutex);
  if (w < 0) {
    Print("FileDiskSys::WriteFile failed ret:%d fd:%d err:%d error:%s", int(w), m_fd, err,
          strerror(err));
    return err;
  }
  written = uint64_t(w);
  // A short write reports its count but sets no bits, so even the blocks that were written whole
  // must be sent again.
  if (written < size) {
    Print("DataFile::Write %llu buffer_size:%zu, realWriteSize:%zu", (unsigned long long)offset,
          size_t(size), size_t(w));
    return vfsError_EINVAL;
  }
  // Closed or made anew meanwhile: these bytes mark nothing.
  if (epoch != m_epoch) return vfsError_FileNotOpen;
  // Mark only the blocks this write covers whole.
  const uint64_t fileSize = uint64_t(m_fileSize);
  const uint64_t end = offset + size;
  // Ending on a block border does not prove that the last block is whole. With 350 bytes in 3
  // blocks, the last one 150 long from 200, a write of 200 to 300 passes the range check but
  // covers only part of block 2, so no bit is set.
  for (uint64_t i = blockOf(offset); i <= blockOf(end - 1) && i < m_blockNum; ++i) {
    uint64_t start = i * m_blockSize;
    uint64_t stop = i + 1 >= m_blockNum ? fileSize : start + m_blockSize;
    if (start >= offset && stop <= end) SetBlockFinish(uint32_t(i), true);
  }
  // The mutex is already held here, so readers wait for this sync. With m_savesByOwner set, the
  // owner calls SaveProgress itself and the sync can run unlocked.
  if (!m_savesByOwner && !m_unsaved.empty() &&
      NowMs() - m_lastSaveMs >= g_saveIntervalMs.load(std::memory_order_relaxed))
    SaveProgress();  // a failed save leaves the bits for the next one
  return 0;
}

// Holds the mutex for the whole read. In an unfinished file the offset must be on a block border
// and every block touched must be done; a finished file can be read from any offset.
int DataFile::Read(uint64_t offset, void* buffer, uint64_t size, uint64_t& read) {
  AutoLock lock(m_mutex);
  read = 0;
  if (buffer == nullptr || size == 0) {
    Print("Read vfsError_EINVAL file:%s offset:%lld buffer:%p ", m_fileName.c_str(),
          (long long)offset, buffer);
    return vfsError_EINVAL;
  }
  if (m_fd < 0) return vfsError_FileNotOpen;
  if (!m_finished) {
    if (m_blockSize == 0) return vfsError_EINVAL;
    if (offset % m_blockSize != 0) {
      Print("Read invalid offset, file not finish file:%s offset:%lld blockSize:%u ",
            m_fileName.c_str(), (long long)offset, m_blockSize);
      return vfsError_EINVAL;
    }
    // Stops at the largest value instead of wrapping, so a huge size cannot look like a short
    // range.
    uint64_t last = size - 1 > UINT64_MAX - offset ? UINT64_MAX : offset + size - 1;
    uint64_t lastBlock = blockOf(last);
    // With 250 bytes in 3 blocks of 100, reading 100 bytes at 200 ends at 299, still block 2, and
    // returns the 50 that exist. Reading 101 bytes reaches index 3, which CheckBlockFinish
    // rejects.
    for (uint64_t i = blockOf(offset); i <= lastBlock; ++i) {
      bool done = false;
      // Without this check the cast below would turn index 4294967296 into block 0.
      if (i > UINT32_MAX) return vfsError_EINVAL;
      if (int ret = CheckBlockFinish(uint32_t(i), done)) return ret;
      if (!done) return vfsError_BlockNotFinish;
    }
  }
  if (offset > uint64_t(INT64_MAX)) return vfsError_EINVAL;
  // May return fewer bytes than asked. At or past the end of a finished file it reads 0 bytes and
  // still succeeds.
  ssize_t r = pread(m_fd, buffer, size_t(size), off_t(offset));
  if (r < 0) return errno;
  read = uint64_t(r);
  return 0;
}

// Turns the partial file into the finished one: test all bits, sync without the mutex, then lock
// again and rename. Calling it again after success returns 0, and if blocks are missing it logs
// the bitmap and changes nothing.
int DataFile::SetFinish() {
  int fd = -1;
  uint64_t epoch = 0;
  {
    AutoLock lock(m_mutex);
    if (m_finished) return 0;
    if (m_cfg == nullptr) return vfsError_FileNotOpen;
    if (cinfo_file_all_test(m_cfg, 1) != 1) {
      const cinfo_file* c = m_cfg;
      char tag[17];
      // The tag is copied as 16 raw bytes, so a terminator is added before it is printed as a
      // string.
      memcpy(tag, c->tag, 16);
      tag[16] = '\0';
      Print("cinfo_file_all_test faild! not all of it is 1! %s ", m_fileName.c_str());
      Print(
          "tag:%s version:%u checksum:%u filesize:%llu downloadsize:%llu %.2lf%% block_num:%u "
          "block_size:%u last_block_size:%u ",
          tag, c->version, c->checksum, (unsigned long long)c->filesize,
          (unsigned long long)c->downloadsize,
          c->filesize != 0 ? double(c->downloadsize) / double(c->filesize) * 100 : 0.0,
          c->block_num, c->block_size, c->last_block_size);
      std::string bits;
      int set = 0;
      for (uint32_t i = 0; i < c->block_num; ++i) {
        bool on = cinfo_file_test(m_cfg, i) == 1;
        bits.push_back(on ? '1' : '0');
        set += on ? 1 : 0;
      }
      Print("bitmap:%s, %d / %d  %.2lf%%", bits.c_str(), set, int(c->block_num),
            c->block_num != 0 ? double(set) / double(c->block_num) * 100 : 0.0);
      return vfsError_NotFinish;
    }
    if (m_fd >= 0) {
      fd = fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return errno;
    }
    epoch = m_epoch;
  }
  // The final name promises every byte: they reach the disk first (without
  // the mutex, so readers need not wait for the sync).
  if (fd >= 0) {
    const int err = SyncData(fd);
    close(fd);
    if (err != 0) {
      Print("SetFinish, sync failed! system errno:%d error:%s", err, strerror(err));
      return err;
    }
  }
  AutoLock lock(m_mutex);
  if (m_finished) return 0;
  // Clearing a bit moves the epoch as well, so an equal epoch means that the test of all bits
  // above still holds.
  if (epoch != m_epoch) return vfsError_FileNotOpen;  // closed or made anew meanwhile
  std::string tmpPath, finalPath, cfgPath;
  if (int ret = clipPath(cachepaths::kTmpSuffix, tmpPath)) return ret;
  if (int ret = clipPath("", finalPath)) return ret;
  if (int ret = clipPath(cachepaths::kCfgSuffix, cfgPath)) return ret;
  bool reopen = false;
  if (m_fd >= 0) {
    close(m_fd);
    m_fd = -1;
    reopen = true;
  }
  // Makes a save or write still running outside the mutex drop its result; the progress file is
  // about to go.
  ++m_epoch;
  m_unsaved.clear();
  // The rename comes before the progress file is removed. If the process stops in between,
  // openFile finds the finished file first; in the other order it would find a partial file
  // without progress and start over.
  if (Disk().rename(tmpPath.c_str(), finalPath.c_str()) != 0) {
    int err = errno;
    Print("RenameFile failed! system errno:%d error:%s", err, strerror(err));
    return err;
  }
  m_finished = true;
  cinfo_file_close(m_cfg);
  m_cfg = nullptr;
  Disk().unlink(cfgPath.c_str());
  if (reopen) {
    int fd = open(finalPath.c_str(), kOpenFlagsRW, 0755);
    if (fd < 0) {
      int err = errno;
      Print("SetFinish, reOpen file failed! system errno:%d error:%s", err, strerror(err));
      return err;
    }
    m_fd = fd;
  }
  return 0;
}

bool DataFile::IsFinishDownload() {
  AutoLock lock(m_mutex);
  if (m_finished) return true;
  if (m_fileSize <= 0 || m_cfg == nullptr) return false;
  return cinfo_file_all_test(m_cfg, 1) == 1;
}

// An index beyond the layout gives false even for a finished file. After Init opens a finished
// file the block count is zero, so this holds for every index until SetFileSize is called.
bool DataFile::IsFinishDownloadBlock(uint32_t index) {
  AutoLock lock(m_mutex);
  if (index >= m_blockNum) return false;
  if (m_finished) return true;
  return cinfo_file_test(m_cfg, index) == 1;
}

// Unlike IsFinishDownloadBlock, reports an index outside the layout as an error, so Read can tell
// it from a block that is still missing.
int DataFile::CheckBlockFinish(uint32_t index, bool& done) {
  AutoLock lock(m_mutex);
  done = false;
  if (index >= m_blockNum) return vfsError_EINVAL;
  done = m_finished || cinfo_file_test(m_cfg, index) == 1;
  return 0;
}

// Acts only when the bit really changes. A newly set bit waits in m_unsaved, where each index
// therefore appears once; setting it again adds nothing.
int DataFile::SetBlockFinish(uint32_t index, bool value) {
  AutoLock lock(m_mutex);
  if (index >= m_blockNum) return vfsError_EINVAL;
  if (m_finished) return 0;
  const int previous = cinfo_file_mark(m_cfg, index, value ? 1 : 0);
  if (previous < 0) return vfsError_EINVAL;
  if (value && previous == 0) {
    m_unsaved.push_back(index);
  } else if (!value && previous == 1) {
    // A cleared bit reaches the disk at once (a save under way is dropped).
    ++m_epoch;
    for (auto it = m_unsaved.begin(); it != m_unsaved.end(); ++it)
      if (*it == index) {
        m_unsaved.erase(it);
        break;
      }
    // Zero means that no waiting block is known to be synced: the cleared bit is written now, and
    // the waiting ones stay out of the file.
    writeProgress(0);
  }
  return 0;
}

// Writes the bitmap with only those new bits whose data is on disk, the first durable entries of
// m_unsaved. With {4, 7, 9} and durable 2, bit 9 is cleared, the file is written, bit 9 is set
// again and {9} remains. The caller must hold the mutex, or others could see the bits while they
// are cleared.
int DataFile::writeProgress(size_t durable) {
  if (m_cfg == nullptr) return vfsError_FileNotOpen;
  if (durable > m_unsaved.size()) durable = m_unsaved.size();
  for (size_t i = durable; i < m_unsaved.size(); ++i) cinfo_file_mark(m_cfg, m_unsaved[i], 0);
  int ret = __write_cinfo_file(m_cfg);
  if (ret == 0) ret = cinfo_file_flush(m_cfg);
  for (size_t i = durable; i < m_unsaved.size(); ++i) cinfo_file_mark(m_cfg, m_unsaved[i], 1);
  // On failure the list stays whole, so the next save tries the same blocks again.
  if (ret == 0) m_unsaved.erase(m_unsaved.begin(), m_unsaved.begin() + ptrdiff_t(durable));
  return ret;
}

// Syncs the data first and writes the bits after it. Returns 0 when there is nothing to save or
// another save is running.
int DataFile::SaveProgress() {
  int fd = -1;
  size_t durable = 0;
  uint64_t epoch = 0;
  {
    AutoLock lock(m_mutex);
    if (m_cfg == nullptr || m_fd < 0 || m_finished || m_unsaved.empty() || m_saving) return 0;
    // A descriptor of its own: the file may be closed while the sync runs.
    fd = fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errno;
    // Blocks finished during the sync are appended behind this count, so they wait for the next
    // save.
    durable = m_unsaved.size();
    epoch = m_epoch;
    m_saving = true;
    // Taken at the start, so a failed save also waits a full interval before Write tries again.
    m_lastSaveMs = NowMs();
  }
  // Every unsaved block counted above was written before this sync starts.
  const int err = SyncData(fd);
  close(fd);
  AutoLock lock(m_mutex);
  m_saving = false;
  if (err != 0) return err;
  // Closed, finished or restarted meanwhile: that step saved what it had.
  if (epoch != m_epoch) return 0;
  // The first durable entries are still the ones counted before the sync: new ones go to the end,
  // and each removal elsewhere moves the epoch.
  return writeProgress(durable);
}

// Returns -1 when nothing waits and 0 when a save is overdue. With the last save at 5000, an
// interval of 1000 and the time now 5400, the result is 600.
int64_t DataFile::ProgressDueInMs() {
  AutoLock lock(m_mutex);
  if (m_cfg == nullptr || m_unsaved.empty()) return -1;
  const int64_t due = m_lastSaveMs + g_saveIntervalMs.load(std::memory_order_relaxed) - NowMs();
  return due > 0 ? due : 0;
}

void DataFile::SetSavesByOwner(bool byOwner) {
  AutoLock lock(m_mutex);
  m_savesByOwner = byOwner;
}

// Applies to every object. Zero or less makes each Write that leaves unsaved blocks save at once,
// unless the owner does the saving.
void DataFile::SetSaveIntervalMs(int ms) { g_saveIntervalMs.store(ms > 0 ? ms : 0); }

int DataFile::GetFileSize(int64_t& fileSize, int64_t& downloadedSize) {
  AutoLock lock(m_mutex);
  if (m_finished) {
    fileSize = downloadedSize = m_fileSize;
    return 0;
  }
  if (m_cfg != nullptr) {
    fileSize = int64_t(m_cfg->filesize);
    downloadedSize = int64_t(m_cfg->downloadsize);
    return 0;
  }
  // Set beforehand because GetProgressSizes leaves both values alone when it fails.
  fileSize = m_fileSize;
  downloadedSize = 0;
  return GetProgressSizes(m_format, m_resourceId.c_str(), m_saveDir.c_str(), m_clipNo,
                          m_fileName.c_str(), fileSize, downloadedSize, nullptr);
}

// Reads the sizes from the progress file on disk without needing an open object. It requires the
// partial file to exist too, since progress without data means nothing.
int DataFile::GetProgressSizes(eFileFormat format, const char* resourceId, const char* saveDir,
                               uint32_t clipNo, const char* filename, int64_t& fileSize,
                               int64_t& downloadedSize, std::string* cfgPathOut) {
  char tmpPath[kPathSize], cfgPath[kPathSize];
  if (int ret = GetClipFilePath(format, resourceId, saveDir, clipNo, filename,
                                cachepaths::kTmpSuffix, tmpPath, kPathSize))
    return ret;
  if (int ret = GetClipFilePath(format, resourceId, saveDir, clipNo, filename,
                                cachepaths::kCfgSuffix, cfgPath, kPathSize))
    return ret;
  // Filled before the files are checked, so the caller gets the path even when the call then
  // fails.
  if (cfgPathOut != nullptr) *cfgPathOut = cfgPath;
  if (access(tmpPath, F_OK) != 0 || access(cfgPath, F_OK) != 0) return errno;
  cinfo_file* cfg = nullptr;
  if (cinfo_file_open(&cfg, cfgPath, 1) != 0) return vfsError_OpenCfgFile;
  fileSize = int64_t(cfg->filesize);
  downloadedSize = int64_t(cfg->downloadsize);
  cinfo_file_close(cfg);
  return 0;
}

// Gives the length of the file, not the amount downloaded. If the first write puts 100 bytes at
// offset 200, the partial file is already 300 long.
int DataFile::GetDiskFileSize(int64_t& size) {
  AutoLock lock(m_mutex);
  struct stat st;
  if (m_fd >= 0) {
    if (fstat(m_fd, &st) != 0) return errno;
  } else {
    char path[kPathSize];
    if (int ret = GetFirstClipFilePath(m_format, m_resourceId.c_str(), m_saveDir.c_str(), m_clipNo,
                                       m_fileName.c_str(), path, kPathSize))
      return ret;
    if (stat(path, &st) != 0) return errno;
  }
  size = st.st_size;
  return 0;
}

// Builds the finished name for the clip number passed in, not for m_clipNo, and does not check
// that the file exists.
int DataFile::GetFilePath(uint32_t clipNo, char* buffer, uint32_t size) {
  AutoLock lock(m_mutex);
  return GetClipFilePath(m_format, m_resourceId.c_str(), m_saveDir.c_str(), clipNo,
                         m_fileName.c_str(), "", buffer, size);
}

bool DataFile::IsOpen() {
  AutoLock lock(m_mutex);
  return m_fd >= 0;
}

bool DataFile::isDataFileOpen() { return IsOpen(); }

namespace {
bool CopyField(const std::string& field, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return false;
  size_t n = field.size() + 1 < size ? field.size() + 1 : size;
  memcpy(buffer, field.c_str(), n);
  return true;
}
}  // namespace

bool DataFile::GetFilename(char* buffer, uint32_t size) {
  AutoLock lock(m_mutex);
  return CopyField(m_fileName, buffer, size);
}

bool DataFile::GetResourceID(char* buffer, uint32_t size) {
  AutoLock lock(m_mutex);
  return CopyField(m_resourceId, buffer, size);
}

uint32_t DataFile::GetClipNo() {
  AutoLock lock(m_mutex);
  return m_clipNo;
}

eFileFormat DataFile::GetFormat() {
  AutoLock lock(m_mutex);
  return m_format;
}

int DataFile::GetRefCount() {
  AutoLock lock(m_mutex);
  return m_refCount;
}

// Returns the count before the increment, so 0 marks the first reference.
int DataFile::IncRefCount() {
  AutoLock lock(m_mutex);
  return m_refCount++;
}

// Also returns the earlier count: 1 means the last reference was just dropped, 0 that none was
// held. The count never goes below zero, and the object is not destroyed here.
int DataFile::DecRefCount() {
  AutoLock lock(m_mutex);
  int before = m_refCount;
  if (m_refCount > 0) --m_refCount;
  return before;
}

int DataFile::GetTPTFileSize(eFileFormat format, const char* resourceId, const char* saveDir,
                             const char* tptName, int64_t& size) {
  if (resourceId == nullptr || saveDir == nullptr || tptName == nullptr) return vfsError_EINVAL;
  std::string path = cachepaths::TptFile(format, saveDir, resourceId, tptName);
  if (path.empty()) return vfsError_EINVAL;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  size = st.st_size;
  return 0;
}

int DataFile::WriteTPTFile(eFileFormat format, const char* resourceId, const char* saveDir,
                           const char* tptName, const void* data, uint64_t length) {
  if (resourceId == nullptr || saveDir == nullptr || tptName == nullptr || data == nullptr ||
      length == 0 || length > uint64_t(SSIZE_MAX))
    return vfsError_EINVAL;
  std::string dir = cachepaths::TptDir(format, saveDir, resourceId);
  std::string path = cachepaths::TptFile(format, saveDir, resourceId, tptName);
  if (dir.empty() || path.empty()) return vfsError_EINVAL;
  if (!Exists(dir) && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    int err = errno;
    Print("Create TPT dir failed! dir:%s err:%d, %s", dir.c_str(), err, strerror(err));
    return err;
  }
  // Truncated on open: a shorter blob keeps no tail of the old one.
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int fd = open(path.c_str(), flags, 0755);
  // An existing file may refuse writing through its permissions. Removing it needs rights on the
  // directory only, so a fresh file is then created in its place.
  if (fd < 0 && errno == EACCES) {
    unlink(path.c_str());
    fd = open(path.c_str(), flags, 0755);
  }
  if (fd < 0) return errno;
  int ret = 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t done = 0;
  while (done < length) {
    // A write that returns 0 does not set errno; clearing it first lets that case be reported as
    // EIO instead of an old error.
    errno = 0;
    ssize_t w = write(fd, p + done, size_t(length - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ret = errno != 0 ? errno : EIO;
      break;
    }
    done += uint64_t(w);
  }
  close(fd);
  return ret;
}

// Reads once from the start of the file, up to size bytes, and reports the count in read. An empty
// file is an error: pread returns 0 with errno still clear, which gives EIO. On failure read is
// not changed.
int DataFile::ReadTPTFile(eFileFormat format, const char* resourceId, const char* saveDir,
                          const char* tptName, void* buffer, uint64_t size, uint64_t& read) {
  if (resourceId == nullptr || saveDir == nullptr || tptName == nullptr || buffer == nullptr ||
      size == 0)
    return vfsError_EINVAL;
  std::string path = cachepaths::TptFile(format, saveDir, resourceId, tptName);
  if (path.empty()) return vfsError_EINVAL;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  size_t want = size > uint64_t(SSIZE_MAX) ? size_t(SSIZE_MAX) : size_t(size);
  errno = 0;
  ssize_t r = pread(fd, buffer, want, 0);
  int err = errno;
  close(fd);
  if (r > 0) {
    read = uint64_t(r);
    return 0;
  }
  return err != 0 ? err : EIO;
}

int DataFile::GetTPTSize(int64_t& size) {
  AutoLock lock(m_mutex);
  // Without a file name, tptName would be the bare suffix and point to a file that belongs to no
  // clip. The TPT methods below check the same.
  if (m_fileName.empty()) return vfsError_EINVAL;
  return GetTPTFileSize(m_format, m_resourceId.c_str(), m_saveDir.c_str(), tptName().c_str(), size);
}

int DataFile::WriteTPT(const void* data, uint64_t length) {
  AutoLock lock(m_mutex);
  if (m_fileName.empty()) return vfsError_EINVAL;
  return WriteTPTFile(m_format, m_resourceId.c_str(), m_saveDir.c_str(), tptName().c_str(), data,
                      length);
}

int DataFile::ReadTPT(void* buffer, uint64_t size, uint64_t& read) {
  AutoLock lock(m_mutex);
  if (m_fileName.empty()) return vfsError_EINVAL;
  return ReadTPTFile(m_format, m_resourceId.c_str(), m_saveDir.c_str(), tptName().c_str(), buffer,
                     size, read);
}

int DataFile::DeleteTPT() {
  AutoLock lock(m_mutex);
  if (m_fileName.empty()) return vfsError_EINVAL;
  return DeleteTPTFile(m_format, m_resourceId.c_str(), m_saveDir.c_str(), tptName().c_str());
}

// Syncs and closes but keeps the names, the size and the finished flag, so size queries still work
// afterwards.
int DataFile::Close() {
  AutoLock lock(m_mutex);
  closeFiles(true);
  return 0;
}

// Closes first, because closing writes the progress file, which must not happen after the removal.
// Size and block layout are kept: SetFileSize has just set them when it calls this.
int DataFile::Delete() {
  AutoLock lock(m_mutex);
  closeFiles(true);
  m_finished = false;
  return DeleteClipFile(m_format, m_resourceId.c_str(), m_saveDir.c_str(), m_clipNo,
                        m_fileName.c_str());
}

// Moves a finished file by rename, so both directories must be on the same file system and the
// target folder must exist already; nothing is created or copied here.
int DataFile::MoveTo(const char* toDir) {
  AutoLock lock(m_mutex);
  Print("DataFile::MoveTo, save_dir:%s => to_dir:%s", m_saveDir.c_str(),
        toDir != nullptr ? toDir : "");
  if (toDir == nullptr || strlen(toDir) > kMaxSaveDir) return vfsError_EINVAL;
  if (!m_finished) return vfsError_NotFinish;
  if (m_saveDir == toDir) return 0;
  std::string from, to;
  if (int ret = clipPath("", from)) return ret;
  to = cachepaths::ClipFile(m_format, toDir, m_resourceId, m_clipNo, m_fileName, "");
  if (to.empty()) return vfsError_EINVAL;
  bool wasOpen = m_fd >= 0;
  closeFiles(true);
  int ret = 0;
  if (rename(from.c_str(), to.c_str()) != 0) {
    ret = errno;
    Print("DataFile::MoveTo failed! %s => %s, save_dir:%s => to_dir:%s", from.c_str(), to.c_str(),
          m_saveDir.c_str(), toDir);
  } else {
    // Changed only after the rename worked. openFile builds its path from m_saveDir, so it looks
    // in the directory where the file really is.
    m_saveDir = toDir;
  }
  if (wasOpen) return openFile();
  return ret;
}

// Checks that a buffer is exactly one block long. With 3 blocks of 100 and a last one of 50, index
// 2 accepts only 50 and the others only 100.
bool DataFile::checkWriteBlockData(uint32_t index, uint32_t size) {
  AutoLock lock(m_mutex);
  if (index >= m_blockNum) return false;
  return size == (index + 1 >= m_blockNum ? m_lastBlockSize : m_blockSize);
}
