/*
 * Keeps one TPT record per file key and turns raw blobs into such records. A caller looks a key
 * up, asks for it when it is unknown, and finds the record after the answer has come in through
 * addFileTPTInfo. The map and the requester pointer share one mutex; the parser touches neither.
 */
#include "p2p/p2pvfs/P2PTPTManager.h"

#include "p2p/p2pservice/base/P2PByteOrder.h"

using publiclib::AutoLock;

using p2pbytes::LoadLE16;
using p2pbytes::LoadLE32;

P2PTPTManager::P2PTPTManager() : requester(nullptr) {}

int P2PTPTManager::resloveTPTInfo(const unsigned char* blob, int len, TPTInfo& info) {
  if (blob == nullptr || len < kTPTBlobMinLen) return 2;
  const uint32_t fileId = LoadLE32(blob + 5);
  const uint32_t blockCount = LoadLE32(blob + 9);
  const uint32_t blockKiB = LoadLE16(blob + 13);
  const int32_t lastBlock = static_cast<int32_t>(LoadLE32(blob + 15));
  if (blockCount == 0 || blockKiB == 0 || lastBlock <= 0 ||
      static_cast<uint32_t>(lastBlock) > blockKiB * 1024u)
    return 2;
  // 32-bit arithmetic, stored without sign extension.
  const uint32_t size = (blockCount - 1) * blockKiB * 1024u + static_cast<uint32_t>(lastBlock);
  info.tptFileId = fileId;
  // For example 3 blocks of 1024 KiB with a last block of 500 bytes give 2 * 1048576 + 500 =
  // 2097652.
  info.fileSize = static_cast<int64_t>(size);
  return 0;
}

int P2PTPTManager::getFileTPTInfo(const std::string& key, TPTInfo& info) {
  AutoLock lock(mutex);
  auto it = tptInfoMap.find(key);
  if (it == tptInfoMap.end()) return 1;
  info = it->second;
  return 0;
}

int P2PTPTManager::requestTPTInfo(const std::string& key) {
  TPTRequester ask = nullptr;
  {
    AutoLock lock(mutex);
    if (tptInfoMap.count(key) != 0) return 0;
    ask = requester;
  }
  // Runs on the copy taken under the lock, so a slow callback does not hold up other callers. No
  // request is remembered: asking again before the answer arrives sends another one.
  if (ask != nullptr) ask(key);
  return 0;
}

int P2PTPTManager::addFileTPTInfo(const std::string& key, const unsigned char* blob, int len) {
  TPTInfo info;
  if (resloveTPTInfo(blob, len, info) != 0) return 0;
  return addFileTPTInfo(key, info);
}

int P2PTPTManager::addFileTPTInfo(const std::string& key, TPTInfo& info) {
  AutoLock lock(mutex);
  // emplace leaves an existing entry alone; replacing a record takes releaseFileTPTInfo first.
  tptInfoMap.emplace(key, info);
  return 0;
}

int P2PTPTManager::releaseFileTPTInfo(const std::string& key) {
  AutoLock lock(mutex);
  tptInfoMap.erase(key);
  return 0;
}

int P2PTPTManager::checkBlockDataUseTPT(const std::string& key, int, const char*, int) {
  AutoLock lock(mutex);
  return tptInfoMap.count(key) != 0 ? 0 : 2;
}

void P2PTPTManager::setTPTRequester(TPTRequester fn) {
  AutoLock lock(mutex);
  requester = fn;
}
