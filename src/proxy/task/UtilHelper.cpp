/*
 * Turns the counters of a speed window into averages and sorts request ranges into size classes,
 * working only on the caller's variables.
 */
#include "proxy/task/UtilHelper.h"

void UtilHelper::CountSpeed(SpeedCount& s) {
  P2PUtilHelper::CountSpeed(s);
  // Until five slots are filled the divisor is the number filled so far: 200 KB after 2 calls
  // average 100 KB, not 40.
  if (s.filledSlots < 5) ++s.filledSlots;
  s.avgSpeed = s.windowBytes / s.filledSlots;
  if (s.activeTicks != 0) s.activeAvgSpeed = s.activeBytes / (s.filledSlots * s.activeTicks);
}

void UtilHelper::StaHttpRequestRange(int64_t start, int64_t end, unsigned& total, unsigned& b1,
                                     unsigned& b2, unsigned& b3, unsigned& b4, unsigned& b5,
                                     unsigned& b6) {
  // An open end of -1 makes this negative, which falls into b6 together with 0 and lengths from
  // 1024000 up.
  const int64_t len = end - start;
  unsigned* bucket = &b6;
  if (len >= 1 && len < 10240)
    bucket = &b1;
  else if (len >= 10240 && len < 102400)
    bucket = &b2;
  else if (len >= 102400 && len < 262144)
    bucket = &b3;
  else if (len >= 262144 && len < 716800)
    bucket = &b4;
  else if (len >= 716800 && len < 1024000)
    bucket = &b5;
  ++*bucket;
  ++total;
}
