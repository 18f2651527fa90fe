// Counters of the periodic prepush quality report, one block per video type.
// The prepush application counts them on its threads; the report builder
// reads and zeroes them on its own, so every counter is an atomic.
#pragma once

#include <stdint.h>

#include <atomic>

enum {
  VIDEO_TYPE_UNKNOWN = -1,
  VIDEO_TYPE_FREE = 2,
  VIDEO_TYPE_PREPUSH = 5,
  VIDEO_TYPE_PAID = 8,
};

struct PeriodReportData {
  int videoType = VIDEO_TYPE_UNKNOWN;
  std::atomic<int64_t> requestPrepushInfoTimes{0};
  std::atomic<int64_t> requestPrepushInfoFailTimes{0};
  std::atomic<int64_t> requestVinfoTimes{0};
  std::atomic<int64_t> requestVinfoFailTimes{0};
  std::atomic<int64_t> parseVinfoFailTimes{0};
  std::atomic<int64_t> downloadFailTimes{0};

  // Zeroes the counters; the video type stays.
  void ResetCounters() {
    requestPrepushInfoTimes = 0;
    requestPrepushInfoFailTimes = 0;
    requestVinfoTimes = 0;
    requestVinfoFailTimes = 0;
    parseVinfoFailTimes = 0;
    downloadFailTimes = 0;
  }
};
