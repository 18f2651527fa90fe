// Tunable settings of the download core's playback side, set from a JSON
// object of "key":value pairs at the core's start (an empty text keeps the
// defaults). initConfig runs under the core's start mutex; the getters may
// run on any thread and take the settings' own mutex.
#pragma once

#include <time.h>

#include <string>
#include <utility>

class DownloadCoreConfig {
 public:
  static int HttpFirstBufferTime;                     // 240
  static int HttpSecondWarnTime;                      // 210
  static int HttpFirstBufferTime_NotWifi;             // 120
  static int HttpSecondWarnTime_NotWifi;              // 90
  static std::string AdjustHttpBufferTimeFrameByMin;  // "19:00,24:00,60,30,30,15"
  static std::string AdjustMaxCacheSizeByMin;         // empty
  static int MaxAdpterAdjustMin;                      // 0
  static int MaxNetChangeLimitOnePlay;                // 1
  static int MaxBufferedLimitOnePlay;                 // 1
  static int LocalServerMaxSpeed;                     // 10000 requests per second
  static int LinkKeepAlive;                           // 1

  // Local time of day used by the getters; time(nullptr) unless a test
  // replaces it.
  static time_t (*Now)();

  // Applies the pairs of a JSON object (null changes nothing), then resets
  // inconsistent buffer-time pairs to their defaults. 0.
  static int initConfig(const char* json);
  // Applies one pair; unknown keys are ignored.
  static void resolveConfigKeyValue(const char* key, const char* value);
  // Buffer times for the current network state and time of day.
  static void getHttpControlTimeRange(int& firstBufferTime, int& secondWarnTime);
  // The cache size for the current time of day, bounded to 5 (for below 1)
  // .. 50.
  static void getMaxCacheSize(int& size);
  static std::pair<bool, int> resolveAdjustHttpBufferTimeFrameByMinute(int& first, int& second);
  static std::pair<bool, int> resolveAdjustMaxCacheSizeByMinute(int& size);
  static std::pair<bool, int> adapterAjust(int configIndex, int minutesIn);
  // Back to the defaults, frames parsed again at next use (tests).
  static void reset();
};
