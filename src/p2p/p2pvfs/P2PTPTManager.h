// Parsed TPT records (TPT file id and file size) by file key, and the
// parser of the TPT blob that the TPT service delivers and the disk copy
// keeps in its ".tpt" side file. Process-wide singleton through
// publiclib::Singleton<P2PTPTManager>; the download thread and the TPT
// service's callback thread call it, every member but the static parser
// under the manager's recursive mutex.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

#include "publiclib/Mutex.h"

// TPT blob fields (little-endian) used by this system.
const int kTPTBlobMinLen = 35;

struct TPTInfo {
  int64_t fileSize = 0;
  uint32_t tptFileId = 0;
};

class P2PTPTManager {
 public:
  // Asks the TPT service for the blob of a key (installed by the P2P base
  // service, which queues the request); called without the manager's lock.
  typedef void (*TPTRequester)(const std::string& key);

  P2PTPTManager();

  // 0 with info filled; 2 for a null blob, fewer than 35 bytes, or a
  // geometry that describes no file (no blocks, blocks of 0 KiB, a last
  // block that is empty or larger than a block).
  static int resloveTPTInfo(const unsigned char* blob, int len, TPTInfo& info);

  // 0 with the record copied, 1 for an unknown key.
  int getFileTPTInfo(const std::string& key, TPTInfo& info);
  // Asks for the record of an unknown key; a known key sends nothing. 0.
  int requestTPTInfo(const std::string& key);
  // Stores the record of a new key when the blob parses; the first record
  // of a key stays. 0.
  int addFileTPTInfo(const std::string& key, const unsigned char* blob, int len);
  int addFileTPTInfo(const std::string& key, TPTInfo& info);
  int releaseFileTPTInfo(const std::string& key);
  // 0 when a record for key exists, 2 otherwise (the data is not examined).
  int checkBlockDataUseTPT(const std::string& key, int blockId, const char* data, int len);

  void setTPTRequester(TPTRequester requester);

 private:
  std::map<std::string, TPTInfo> tptInfoMap GUARDED_BY(mutex);
  publiclib::Mutex mutex;
  TPTRequester requester GUARDED_BY(mutex);
};
