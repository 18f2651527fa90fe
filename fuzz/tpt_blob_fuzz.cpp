// TPT blob parser on arbitrary bytes, and the block geometry derived from
// the size it yields.
#include <stddef.h>
#include <stdint.h>

#include "p2p/p2pvfs/P2PTPTManager.h"
#include "p2p/p2pvfs/P2PUtilHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  TPTInfo info;
  if (P2PTPTManager::resloveTPTInfo(data, static_cast<int>(size), info) != 0) return 0;
  int num = 0, blockSize = 0, last = 0;
  P2PUtilHelper::CalcP2PBlockInfo(info.fileSize, 1, num, blockSize, last);
  return 0;
}
