// Statistics helpers of the download tasks. Plain functions without state;
// a SpeedCount has no lock, its owner serialises access.
#pragma once

#include <stdint.h>

#include "p2p/p2pvfs/P2PUtilHelper.h"

class UtilHelper {
 public:
  // The virtual files' five-tick counter, averaged over the ticks seen so
  // far (filledSlots, 1 .. 5) instead of always five.
  struct SpeedCount : P2PUtilHelper::SpeedCount {
    uint32_t filledSlots = 0;
  };
  static void CountSpeed(SpeedCount& s);
  // Request-size histogram: end - start falls into b1 (1 .. 10239 bytes),
  // b2 (.. 102399), b3 (.. 262143), b4 (.. 716799), b5 (.. 1023999) or b6
  // (everything else, including an open end); that counter and total + 1.
  static void StaHttpRequestRange(int64_t start, int64_t end, unsigned& total, unsigned& b1,
                                  unsigned& b2, unsigned& b3, unsigned& b4, unsigned& b5,
                                  unsigned& b6);
};
