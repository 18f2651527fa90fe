/*
 * Converts between a video's size table and its big-endian file form. The writer builds the
 * complete image in memory and then writes it out in a loop. The reader checks the header first,
 * and replaces the stored total by the sum of the clip sizes once it has read the complete table.
 */
#include "storage/PropertyFile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kMagic[] = "Property";
constexpr uint32_t kVersion = 1;

// Fills from the last byte backwards: 0x0102 in 4 bytes becomes 00 00 01 02.
void PutBE(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = uint8_t(v);
    v >>= 8;
  }
}

uint64_t GetBE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Reads n bytes at off; false when fewer are there or the read fails.
bool ReadExact(int fd, void* buf, size_t n, off_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, static_cast<uint8_t*>(buf) + done, n - done, off + off_t(done));
    if (r < 0 && errno == EINTR) continue;
    // A result of 0 means end of file, which counts as failure because n bytes were asked for.
    if (r <= 0) return false;
    done += size_t(r);
  }
  return true;
}

}  // namespace

int __write_property_file(const char* path, int64_t allDataSize, int64_t accessTime,
                          const std::vector<int64_t>& clipSizes) {
  if (path == nullptr || allDataSize < 0 || accessTime < 0) return EINVAL;
  if (clipSizes.size() > UINT32_MAX) return EINVAL;
  std::vector<uint8_t> out(kPropertyHeaderSize + clipSizes.size() * 8, 0);
  // Copies the 8 letters without the terminating NUL; the other 8 magic bytes are already zero
  // from the vector's initial fill.
  memcpy(out.data(), kMagic, 8);
  PutBE(&out[16], kVersion, 4);
  PutBE(&out[20], uint64_t(allDataSize), 8);
  PutBE(&out[28], uint64_t(accessTime), 8);
  PutBE(&out[36], clipSizes.size(), 4);
  for (size_t i = 0; i < clipSizes.size(); ++i)
    PutBE(&out[kPropertyHeaderSize + i * 8], uint64_t(clipSizes[i]), 8);

  const int flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
  int fd = open(path, flags, 0755);
  if (fd < 0) {
    // A file that cannot be opened for writing is removed and created afresh; the errno reported
    // is that of the second attempt.
    unlink(path);
    fd = open(path, flags, 0755);
    if (fd < 0) return errno;
  }
  int ret = 0;
  size_t done = 0;
  while (done < out.size()) {
    // Cleared so that a write of 0 bytes, which sets no errno, is reported as EIO and not as an
    // older error.
    errno = 0;
    ssize_t w = write(fd, out.data() + done, out.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ret = errno != 0 ? errno : EIO;
      break;
    }
    done += size_t(w);
  }
  if (close(fd) != 0 && ret == 0) ret = errno;
  return ret;
}

int resource_read_property_file(const char* path, int64_t& allDataSize, int64_t& accessTime,
                                std::vector<int64_t>* clipSizes) {
  if (path == nullptr) return EINVAL;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  uint8_t head[kPropertyHeaderSize];
  struct stat st;
  // The 36 bytes end just before the count, so a file cut inside the count still yields its total
  // and time.
  if (fstat(fd, &st) != 0 || !ReadExact(fd, head, 36, 0) || memcmp(head, kMagic, 8) != 0 ||
      GetBE(head + 16, 4) != kVersion) {
    close(fd);
    return 0;
  }
  allDataSize = int64_t(GetBE(head + 20, 8));
  accessTime = int64_t(GetBE(head + 28, 8));
  if (clipSizes != nullptr && ReadExact(fd, head + 36, 4, 36)) {
    uint64_t count = GetBE(head + 36, 4);
    uint64_t remaining =
        uint64_t(st.st_size) > kPropertyHeaderSize ? uint64_t(st.st_size) - kPropertyHeaderSize : 0;
    std::vector<uint8_t> raw;
    // The count must agree with the file's length before memory is reserved for it. A 59-byte file
    // has 19 bytes behind the header, and 19 / 8 = 2 matches a count of 2.
    if (remaining / 8 == count) {
      raw.resize(count * 8);
      if (count == 0 || ReadExact(fd, raw.data(), raw.size(), kPropertyHeaderSize)) {
        clipSizes->resize(count);
        // Summed unsigned, because overflow then wraps instead of being undefined.
        uint64_t sum = 0;
        for (uint64_t i = 0; i < count; ++i) {
          (*clipSizes)[i] = int64_t(GetBE(&raw[i * 8], 8));
          sum += uint64_t((*clipSizes)[i]);
        }
        allDataSize = int64_t(sum);
      }
    }
  }
  close(fd);
  return 0;
}
