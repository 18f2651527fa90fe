// A disk copy held in memory for the block and virtual-file tests: writes
// and reads can be made to fail or come up short, every write offset is
// logged, and a flag tells when the object was destroyed.
#pragma once

#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "p2p/p2pvfs/iP2PCache.h"

namespace p2ptest {

// A TPT blob naming file id `id` (one block of 64 KiB, a last block of 1000).
inline std::string TptBlob(uint32_t id) {
  std::string blob(35, '\0');
  for (int i = 0; i < 4; ++i) blob[5 + i] = char((id >> (8 * i)) & 0xFF);
  blob[9] = 1;
  blob[13] = 64;
  blob[15] = char(0xE8), blob[16] = 0x03;
  return blob;
}

class FakeCache : public iP2PCache {
 public:
  explicit FakeCache(int64_t size, bool* destroyed = nullptr)
      : bytes(static_cast<size_t>(size), 0), destroyedFlag(destroyed) {}
  ~FakeCache() override {
    if (destroyedFlag != nullptr) *destroyedFlag = true;
  }
  int setFileSize(int64_t size) override {
    sizes.push_back(size);
    return 0;
  }
  int writeData(int64_t offset, const char* buf, int len, int& written) override {
    ++writes;
    writeOffsets.push_back(offset);
    if (failWrites) return 1;
    const int n = shortWrites ? len - 1 : len;
    memcpy(bytes.data() + offset, buf, static_cast<size_t>(n));
    written = n;
    return 0;
  }
  int readData(int64_t offset, char* buf, int len, int& read) override {
    if (failReads) return 1;
    memcpy(buf, bytes.data() + offset, static_cast<size_t>(len));
    read = len;
    return 0;
  }
  bool isBlockCompleteOnCache(int blockId) override { return complete.count(blockId) != 0; }
  int getTPT(char* buf, int size, int& len) override {
    if (tpt.empty() || int(tpt.size()) > size) return 1;
    memcpy(buf, tpt.data(), tpt.size());
    len = int(tpt.size());
    return 0;
  }
  int setTPT(const char* blob, int len) override {
    ++tptWrites;
    tpt.assign(blob, blob + len);
    return 0;
  }
  int getUnFinishBlockOffset(int64_t&) override { return 1; }
  bool isFileFinishDownloadOnCache() override { return false; }
  int64_t getCacheFileSize() override { return static_cast<int64_t>(bytes.size()); }

  std::vector<char> bytes;
  std::set<int> complete;
  std::string tpt;
  bool failWrites = false, shortWrites = false, failReads = false;
  int writes = 0, tptWrites = 0;
  std::vector<int64_t> writeOffsets;
  std::vector<int64_t> sizes;
  bool* destroyedFlag;
};

}  // namespace p2ptest
