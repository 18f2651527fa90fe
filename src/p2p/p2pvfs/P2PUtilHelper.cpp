/*
 * Computes how a file divides into blocks and advances the speed counters by one tick, working
 * only on the arguments it is given.
 */
#include "p2p/p2pvfs/P2PUtilHelper.h"

#include <limits>

#include "p2p/p2pservice/base/P2PCommon.h"

int P2PUtilHelper::CalcP2PBlockPiceNum(int64_t fileSize) { return CalcBlockPiceNum(fileSize); }

int P2PUtilHelper::CalcP2PBlockInfo(int64_t fileSize, int mode, int& blockNum, int& blockSize,
                                    int& lastBlockSize) {
  if (fileSize <= 0) return 2;
  const int64_t intMax = std::numeric_limits<int>::max();
  if (mode == 1) {
    const int64_t size = static_cast<int64_t>(CalcP2PBlockPiceNum(fileSize)) * kP2PPieceSize;
    const int64_t num = fileSize / size + (fileSize % size != 0 ? 1 : 0);
    if (num > intMax) return 2;
    blockSize = static_cast<int>(size);
    blockNum = static_cast<int>(num);
    lastBlockSize = static_cast<int>(fileSize % size != 0 ? fileSize % size : size);
    return 0;
  }
  if (mode == 2) {
    if (blockNum <= 0) return 2;
    // Rounds down to whole KiB and leaves the rest to the last block, which can so be the largest:
    // 10000 bytes in 3 blocks give 3072, 3072 and 3856.
    const int64_t size = (fileSize / blockNum) & ~static_cast<int64_t>(kP2PPieceSize - 1);
    if (size <= 0 || size > intMax) return 2;
    const int64_t last = fileSize - size * (blockNum - 1);
    if (last > intMax) return 2;
    blockSize = static_cast<int>(size);
    lastBlockSize = static_cast<int>(last);
    return 0;
  }
  return 2;
}

void P2PUtilHelper::CountSpeed(SpeedCount& s) {
  // This slot holds the tick of five calls ago, which leaves the sum as the current one enters.
  const uint32_t old = s.ring[s.ringIndex];
  s.ring[s.ringIndex] = s.curBytes;
  s.windowBytes = s.windowBytes + s.curBytes - old;
  s.avgSpeed = s.windowBytes / 5;
  if (s.windowBytes != 0) {
    s.activeBytes += s.windowBytes;
    s.activeTicks += 1;
    // Each window spans five ticks, hence the 5: one tick of 5000 bytes fills five windows, 25000
    // / (5 * 5) = 1000.
    if (s.activeTicks != 0) s.activeAvgSpeed = s.activeBytes / (s.activeTicks * 5);
  }
  s.curBytes = 0;
  s.ringIndex = (s.ringIndex + 1) % 5;
}
