// The ".property" file of a video directory (layouts 2 and 3): the video's
// total data size, the time of its last use and the size of every clip.
//
// Format (every integer big-endian, no padding):
//   0 magic[16] ("Property" + 8 NUL), 16 version u32 (1), 20 allDataSize i64,
//   28 accessTime i64 (seconds since 1970), 36 count u32, 40 count x i64
//   (entry i for clip number i).
//
// Plain functions, no lock: the owning Resource serialises the writes.
#pragma once

#include <stdint.h>

#include <vector>

constexpr uint32_t kPropertyHeaderSize = 40;

// Writes the whole file and leaves exactly those bytes (the file is
// truncated). 22 for a missing path or a negative number; the errno of the
// first failed open or write otherwise; 0.
int __write_property_file(const char* path, int64_t allDataSize, int64_t accessTime,
                          const std::vector<int64_t>& clipSizes);

// Reads a property file. 22 for a missing path, errno when it cannot be
// opened, else 0 whatever the content. A file that is cut inside its header,
// has a foreign magic or another version leaves every output untouched. With
// clipSizes, the sizes are taken only when all count entries are in the file
// (at most a partial eighth byte group behind them); allDataSize then becomes
// their sum. Otherwise clipSizes is left as it was.
int resource_read_property_file(const char* path, int64_t& allDataSize, int64_t& accessTime,
                                std::vector<int64_t>* clipSizes);
