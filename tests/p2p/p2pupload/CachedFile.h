// Writes a finished data file and its TPT side file through the disk cache
// (P2PCacheManager::Init must have run), the way a completed download leaves
// them, and records it in the profile list; nothing stays in memory.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "p2p/p2pvfs/FakeP2PCache.h"
#include "p2p/p2pvfs/P2PCacheManager.h"
#include "p2p/p2pvfs/P2PVirtualFile.h"

namespace p2ptest {

inline void WriteCachedFile(const std::string& key, const std::vector<char>& data, uint32_t tpt) {
  const int64_t size = int64_t(data.size());
  P2PVirtualFile file;
  P2PVirtualFileConfig c;
  c.key = key;
  c.fileSize = size;
  c.p2pCache = P2PCacheManager::createP2PCache(size, key.c_str(), 0);
  ASSERT_NE(nullptr, c.p2pCache);
  ASSERT_EQ(0, file.init(c));
  file.notifyFileSize(size);
  int dup = 0;
  file.writeData(1, 0, data.data(), int(size), dup);
  ASSERT_TRUE(file.isDownloadFinish());
  const std::string blob = TptBlob(tpt);
  file.setFileTPTInfo(reinterpret_cast<const unsigned char*>(blob.data()), 35, false);
  file.reportSelfToPS(false);
  P2PCacheProfile p;
  ASSERT_EQ(0, P2PCacheManager::getP2PCacheProfile(uint64_t(tpt), p));
}

}  // namespace p2ptest
