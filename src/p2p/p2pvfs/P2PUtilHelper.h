// Layout of a file in 1 KB pieces and blocks, and the five-tick speed
// counter of the virtual files and the upload manager. Plain functions
// without state; a SpeedCount has no lock, its owner serialises access.
#pragma once

#include <stdint.h>

// Piece size of every block, in memory and on disk.
const int kP2PPieceSize = 1024;

class P2PUtilHelper {
 public:
  // Moving sum over the last five ticks (one tick per second). Users add
  // the bytes of the current tick to curBytes.
  struct SpeedCount {
    uint32_t windowBytes = 0;
    uint32_t curBytes = 0;
    uint32_t avgSpeed = 0;  // windowBytes / 5
    uint32_t activeBytes = 0;
    uint32_t activeTicks = 0;
    uint32_t activeAvgSpeed = 0;  // over the ticks with a non-zero window
    uint32_t ring[5] = {0, 0, 0, 0, 0};
    uint32_t ringIndex = 0;
  };

  // Pieces per block for a file of fileSize bytes (the disk cache's table).
  static int CalcP2PBlockPiceNum(int64_t fileSize);
  // Geometry of a file: mode 1 by size (blockNum is an output), mode 2 by
  // count (blockNum is an input). 0, or 2 for a size <= 0, an unknown mode,
  // or a mode-2 geometry without a whole KiB per block or beyond int range.
  static int CalcP2PBlockInfo(int64_t fileSize, int mode, int& blockNum, int& blockSize,
                              int& lastBlockSize);
  // One tick of s (unsigned 32-bit arithmetic).
  static void CountSpeed(SpeedCount& s);
};
