/*
 * Keeps the download progress of a data file in memory as a bitmap plus a running byte count, and
 * stores both on disk as one big-endian image. Opening reads the header, checks its geometry
 * before using its lengths, then loads the bitmap and checks it against the byte count; a mismatch
 * leaves an empty handle that cinfo_file_init must fill before bits can be marked. cinfo_file_set
 * saves a changed bit at once, while bits changed by cinfo_file_mark reach the disk with the next
 * rewrite, such as the one in cinfo_file_close.
 */
#include "storage/cinfo_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "storage/DiskOps.h"

namespace {

const char kTag[] = "CInfoFileTag";

uint32_t GetBE32(const uint8_t* p) {
  // Each byte is widened before the shift; as a promoted int, a first byte of 0x80 or more would
  // shift into the sign bit.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t GetBE64(const uint8_t* p) { return (uint64_t(GetBE32(p)) << 32) | GetBE32(p + 4); }
void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void PutBE64(uint8_t* p, uint64_t v) {
  PutBE32(p, uint32_t(v >> 32));
  PutBE32(p + 4, uint32_t(v));
}

// Reads up to n bytes at off; the count read (short only at the end of the
// file), or -1 with errno set.
ssize_t ReadAt(int fd, void* buf, size_t n, off_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, static_cast<uint8_t*>(buf) + done, n - done, off + off_t(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += size_t(r);
  }
  return ssize_t(done);
}

int Sync(int fd) { return storage::Disk().fdatasync(fd) == 0 ? 0 : errno; }

uint32_t BlockBytes(const cinfo_file* h, uint32_t index) {
  // The last block has its own size. The sum is 64-bit so that index 0xFFFFFFFF does not wrap to 0
  // and pass for an early block.
  return uint64_t(index) + 1 >= h->block_num ? h->last_block_size : h->block_size;
}

bool BitOf(const uint8_t* bitmap, uint32_t index) {
  return (bitmap[index / 8] & (0x80u >> (index % 8))) != 0;
}

// True when the geometry read from a file describes a consistent file whose
// bitmap is all there and agrees with downloadsize.
bool GeometryFits(const cinfo_file* h, uint64_t fileBytes) {
  if (h->block_num == 0 || h->block_size == 0 || h->last_block_size == 0) return false;
  if (uint64_t(h->bitmap_len) != (uint64_t(h->block_num) + 7) / 8) return false;
  // Extra bytes after the bitmap are accepted, since a rewrite with a shorter bitmap does not
  // truncate the file. The check also bounds the length ReadWhole passes to malloc.
  if (fileBytes < kCInfoHeaderSize + uint64_t(h->bitmap_len)) return false;
  // Ten blocks of 1024 with a last one of 100 need a filesize of 9 * 1024 + 100 = 9316. block_num
  // is non-zero here, so the subtraction cannot wrap.
  if (uint64_t(h->block_num - 1) * h->block_size + h->last_block_size != h->filesize) return false;
  return true;
}

bool BitmapFits(const cinfo_file* h) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < h->block_num; ++i)
    if (BitOf(h->bitmap, i)) sum += BlockBytes(h, i);
  // Bits after the last block must be 0. Ten blocks in two bytes leave 6 spare bits, mask 0x3F.
  // GeometryFits has already limited spare to 0..7.
  uint32_t spare = h->bitmap_len * 8 - h->block_num;
  uint8_t spareMask = uint8_t((1u << spare) - 1);
  if (spare != 0 && (h->bitmap[h->bitmap_len - 1] & spareMask) != 0) return false;
  return sum == h->downloadsize;
}

void DropGeometry(cinfo_file* h) {
  h->filesize = h->downloadsize = 0;
  h->block_num = h->block_size = h->last_block_size = h->bitmap_len = 0;
  free(h->bitmap);
  h->bitmap = nullptr;
}

// Reads the file into the handle; 0, or the errno of a failed read.
int ReadWhole(cinfo_file* h) {
  struct stat st;
  if (fstat(h->fd, &st) != 0) return errno;
  uint64_t fileBytes = st.st_size > 0 ? uint64_t(st.st_size) : 0;
  uint8_t head[kCInfoHeaderSize] = {};
  ssize_t got = ReadAt(h->fd, head, sizeof(head), 0);
  if (got < 0) return errno;
  // The tag bytes land in place as they are read: a file cut inside the tag
  // keeps the bytes it has (the rest stay 0).
  memcpy(h->tag, head, got < 16 ? size_t(got) : 16);
  if (got >= 24) {
    h->version = GetBE32(head + 16);
    h->checksum = GetBE32(head + 20);
  }
  if (got < ssize_t(kCInfoHeaderSize)) return 0;  // no geometry: no progress
  h->filesize = GetBE64(head + 24);
  h->downloadsize = GetBE64(head + 32);
  h->block_num = GetBE32(head + 40);
  h->block_size = GetBE32(head + 44);
  h->last_block_size = GetBE32(head + 48);
  h->bitmap_len = GetBE32(head + 52);
  if (!GeometryFits(h, fileBytes)) {
    DropGeometry(h);
    return 0;
  }
  h->bitmap = static_cast<uint8_t*>(malloc(h->bitmap_len));
  if (h->bitmap == nullptr) return ENOMEM;
  got = ReadAt(h->fd, h->bitmap, h->bitmap_len, kCInfoHeaderSize);
  // On failure the bitmap stays in the handle for cinfo_file_open to free.
  if (got < 0) return errno;
  if (uint64_t(got) != h->bitmap_len || !BitmapFits(h)) DropGeometry(h);
  return 0;
}

}  // namespace

int __write_cinfo_file(cinfo_file* h) {
  if (h == nullptr || h->fd < 0) return -1;
  // Clears everything after the first NUL, each zero carrying over to the next byte, so no stray
  // bytes after the tag text reach the file.
  for (int i = 0; i < 15; ++i)
    if (h->tag[i] == '\0') h->tag[i + 1] = '\0';
  uint32_t bitmapLen = h->bitmap != nullptr ? h->bitmap_len : 0;
  std::vector<uint8_t> out(kCInfoHeaderSize + size_t(bitmapLen));
  memcpy(out.data(), h->tag, 16);
  PutBE32(&out[16], h->version);
  PutBE32(&out[20], h->checksum);
  PutBE64(&out[24], h->filesize);
  PutBE64(&out[32], h->downloadsize);
  PutBE32(&out[40], h->block_num);
  PutBE32(&out[44], h->block_size);
  PutBE32(&out[48], h->last_block_size);
  PutBE32(&out[52], h->bitmap_len);
  if (bitmapLen > 0) memcpy(&out[kCInfoHeaderSize], h->bitmap, bitmapLen);
  size_t done = 0;
  while (done < out.size()) {
    // A write that returns 0 need not set errno; clearing it first makes that case EIO rather than
    // a stale error.
    errno = 0;
    ssize_t w = storage::Disk().pwrite(h->fd, out.data() + done, out.size() - done, off_t(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return errno != 0 ? errno : EIO;
    done += size_t(w);
  }
  return 0;
}

int cinfo_file_open(cinfo_file** out, const char* path, int readOnly) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (path == nullptr) return -1;
  cinfo_file* h = static_cast<cinfo_file*>(calloc(1, sizeof(cinfo_file)));
  if (h == nullptr) return ENOMEM;
  h->fd = -1;
  h->fd = open(path, (readOnly != 0 ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (h->fd < 0 && errno == ENOENT) {
    h->fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0755);
    if (h->fd < 0) {
      int err = errno;
      free(h);
      return err;
    }
    // Copies 13 bytes including the NUL; calloc has zeroed the other three.
    memcpy(h->tag, kTag, sizeof(kTag));
    h->version = 1;
    *out = h;
    return 0;
  }
  if (h->fd < 0) {
    int err = errno;
    free(h);
    return err;
  }
  h->readonly = readOnly != 0 ? 1 : 0;
  int err = ReadWhole(h);
  if (err != 0) {
    close(h->fd);
    free(h->bitmap);
    free(h);
    return err;
  }
  *out = h;
  return 0;
}

int cinfo_file_init(cinfo_file* h, uint64_t filesize, uint32_t block_num, uint32_t block_size,
                    uint32_t last_block_size) {
  if (h == nullptr || h->fd < 0) return -1;
  // Callers must pass sizes that add up, (block_num - 1) * block_size + last_block_size ==
  // filesize, or the next open drops the progress.
  if (filesize == 0 || block_num == 0 || block_size == 0 || last_block_size == 0) return -1;
  if (h->readonly != 0) return -2;
  uint32_t len = uint32_t((uint64_t(block_num) + 7) / 8);
  // Allocated before the old bitmap is freed, so ENOMEM leaves the handle as it was. A later write
  // or sync error is returned with the new geometry already in memory.
  uint8_t* bitmap = static_cast<uint8_t*>(calloc(len, 1));
  if (bitmap == nullptr) return ENOMEM;
  free(h->bitmap);
  h->bitmap = bitmap;
  h->filesize = filesize;
  h->downloadsize = 0;
  h->block_num = block_num;
  h->block_size = block_size;
  h->last_block_size = last_block_size;
  h->bitmap_len = len;
  int ret = __write_cinfo_file(h);
  if (ret == 0) ret = Sync(h->fd);
  return ret;
}

int cinfo_file_mark(cinfo_file* h, uint32_t index, int value) {
  if (h == nullptr) return -1;
  if (h->readonly != 0) return -2;
  if (h->bitmap == nullptr) return -1;
  if (index / 8 >= h->bitmap_len || index >= h->block_num) return -2;
  uint8_t mask = uint8_t(0x80u >> (index % 8));
  int previous = (h->bitmap[index / 8] & mask) != 0 ? 1 : 0;
  int next = value != 0 ? 1 : 0;
  // Returning early on an unchanged bit keeps a repeated mark from counting a block twice.
  if (previous == next) return previous;
  if (next != 0) {
    h->bitmap[index / 8] |= mask;
    // downloadsize moves with the bit by that block's own size, keeping the equality BitmapFits
    // demands at the next open.
    h->downloadsize += BlockBytes(h, index);
  } else {
    h->bitmap[index / 8] &= uint8_t(~mask);
    h->downloadsize -= BlockBytes(h, index);
  }
  return previous;
}

int cinfo_file_set(cinfo_file* h, uint32_t index, int value) {
  int previous = cinfo_file_mark(h, index, value);
  if (previous < 0 || previous == (value != 0 ? 1 : 0)) return previous;
  if (__write_cinfo_file(h) == 0) Sync(h->fd);
  return previous;
}

int cinfo_file_test(cinfo_file* h, uint32_t index) {
  if (h == nullptr || h->bitmap == nullptr) return -1;
  if (index / 8 >= h->bitmap_len || index >= h->block_num) return -2;
  return BitOf(h->bitmap, index) ? 1 : 0;
}

int cinfo_file_all_test(cinfo_file* h, int value) {
  if (h == nullptr || h->bitmap == nullptr) return -1;
  if (uint64_t(h->bitmap_len) < (uint64_t(h->block_num) + 7) / 8) return -2;
  uint8_t full = value != 0 ? 0xFF : 0x00;
  uint32_t whole = h->block_num / 8;
  // Whole bytes are compared at once, then the leftover bits singly, so spare bits are ignored.
  // With 10 blocks, byte 0 is compared with full, then blocks 8 and 9 are tested.
  for (uint32_t i = 0; i < whole; ++i)
    if (h->bitmap[i] != full) return 0;
  for (uint32_t i = whole * 8; i < h->block_num; ++i)
    if (BitOf(h->bitmap, i) != (value != 0)) return 0;
  return 1;
}

int cinfo_file_flush(cinfo_file* h) {
  if (h == nullptr || h->fd < 0) return -1;
  return Sync(h->fd);
}

int cinfo_file_close(cinfo_file* h) {
  if (h == nullptr || h->fd < 0) return -1;
  if (h->readonly == 0) {
    // Saves bits changed by cinfo_file_mark, and gives a created file its first image if nothing
    // was written before.
    __write_cinfo_file(h);
    Sync(h->fd);
  }
  close(h->fd);
  free(h->bitmap);
  free(h);
  return 0;
}
