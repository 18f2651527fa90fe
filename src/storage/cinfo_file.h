// Progress file ".cfg" of a data file that is still being downloaded: the
// data file's size, its block geometry and one bit per block that says the
// block is completely on disk.
//
// Format (every integer big-endian, no padding): a 56-byte header
//   0 tag[16] ("CInfoFileTag" + 4 NUL), 16 version (1), 20 checksum (0),
//   24 filesize u64, 32 downloadsize u64, 40 block_num, 44 block_size,
//   48 last_block_size, 52 bitmap_len = (block_num + 7) / 8
// then the bitmap, block i under mask 0x80 >> (i % 8) of byte i / 8.
//
// Plain functions without locks: a handle is used by one thread at a time and
// its owner serialises the calls. Every change through init and set rewrites
// the whole file from offset 0 and syncs it; mark changes memory only. Writes
// and syncs go through storage::Disk(). Results: 0 success, -1 missing handle (or bitmap or
// descriptor where said), -2 refused (read-only handle, index outside the
// blocks), a positive value is the errno of the failed system call.
//
// A file that is shorter than its header says, or whose geometry does not
// fit (bitmap length, block sizes against the file size, the bitmap against
// downloadsize), opens as a file without progress: zero geometry, no bitmap.
#pragma once

#include <stdint.h>

struct cinfo_file {
  char tag[16];
  uint32_t version;
  uint32_t checksum;  // carried unchanged
  uint64_t filesize;
  uint64_t downloadsize;
  uint32_t block_num;
  uint32_t block_size;
  uint32_t last_block_size;
  uint32_t bitmap_len;
  uint8_t* bitmap;  // bitmap_len bytes, or null
  int fd;           // -1 when none
  int readonly;
};

constexpr uint32_t kCInfoHeaderSize = 56;

// Opens (reading it whole) or, when path does not exist, creates an empty
// file; a created handle is writable whatever readOnly says, has the tag
// "CInfoFileTag", version 1 and zeros elsewhere, and nothing is written until
// the next init, set or close. *out is the handle, or null on failure.
int cinfo_file_open(cinfo_file** out, const char* path, int readOnly);
// New geometry, every bit clear, downloadsize 0; rewrites and syncs. -1 for a
// zero argument or no descriptor, -2 read-only.
int cinfo_file_init(cinfo_file* h, uint64_t filesize, uint32_t block_num, uint32_t block_size,
                    uint32_t last_block_size);
// Sets or clears the bit of a block; returns its previous value (0 or 1). A
// changed bit rewrites and syncs the file (a failed rewrite is not reported).
// -1 no handle or bitmap, -2 read-only or index >= block_num.
int cinfo_file_set(cinfo_file* h, uint32_t index, int value);
// As cinfo_file_set, but in memory only: nothing is written. An owner that
// batches its progress saves later with __write_cinfo_file and
// cinfo_file_flush.
int cinfo_file_mark(cinfo_file* h, uint32_t index, int value);
// The bit of a block (0 or 1); -1 no handle or bitmap, -2 index >= block_num.
int cinfo_file_test(cinfo_file* h, uint32_t index);
// 1 when the bits of every block equal value (non-zero counts as 1), else 0;
// -1 no handle or bitmap, -2 bitmap shorter than the blocks need.
int cinfo_file_all_test(cinfo_file* h, int value);
// Syncs without rewriting; -1 for no handle or descriptor.
int cinfo_file_flush(cinfo_file* h);
// Rewrites (writable handles; result ignored), syncs, closes and frees the
// handle. -1 (nothing freed) for no handle or descriptor.
int cinfo_file_close(cinfo_file* h);

// Rewrites the whole file from offset 0 without syncing.
int __write_cinfo_file(cinfo_file* h);
