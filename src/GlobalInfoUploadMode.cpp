// The upload-mode rule of the global state: mode to upload limit and punch
// rate, the values persisted in the key-value store, the upload-mode time
// ranges and the HTTP download cap.
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include "GlobalConfig.h"
#include "GlobalInfo.h"
#include "KVConfig.h"
#include "log/LogService.h"
#include "p2p/p2pservice/base/P2PCommon.h"
#include "p2p/p2pservice/base/P2PConfig.h"

namespace {

// While this is null, the rule still sets UploadForbid and the punch rate, but the computed limit
// goes nowhere.
std::atomic<GlobalInfo::UploadLimitSink> g_uploadLimitSink{nullptr};

// Persisted upload values: decimal text under their keys in the key-value
// store. A write to a store that is not open fails there and is not
// reported; the in-memory value stands either way.
void SaveUploadValue(const char* key, long long value) {
  // The longest value, -9223372036854775808, needs 20 characters and the terminating zero.
  char text[24];
  snprintf(text, sizeof(text), "%lld", value);
  KVConfig::SetValue(key, text);
}

// True when the key is stored as a whole decimal number within [min, max];
// any other stored text is logged and left.
bool LoadUploadValue(const char* key, long long min, long long max, long long& value) {
  std::string text;
  // A missing key or an empty text is no error and is not logged.
  if (!KVConfig::GetValue(key, text) || text.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long parsed = strtoll(text.c_str(), &end, 10);
  // Rejects overflow, text without digits, anything after the number, such as "12 KB", and values
  // outside the range. The caller's value is untouched in these cases.
  if (errno != 0 || end == text.c_str() || *end != '\0' || parsed < min || parsed > max) {
    LOG_AT(LOG_WARN, "stored upload value %s is not a number in range, not taken", key);
    return false;
  }
  value = parsed;
  return true;
}

}  // namespace

// Each key is handled on its own, so one bad text does not keep the others from loading. The range
// passed for each key is that of its field, so the casts lose nothing. The upload limit is not
// recomputed here; Init runs the rule afterwards.
void GlobalInfo::loadUploadValues() {
  long long value = 0;
  if (LoadUploadValue("UploadMode", INT_MIN, INT_MAX, value)) UploadMode = static_cast<int>(value);
  if (LoadUploadValue("UploadProfitMode", INT_MIN, INT_MAX, value))
    UploadProfitMode = static_cast<int>(value);
  if (LoadUploadValue("LastUploadTestIP", 0, UINT32_MAX, value))
    LastUploadTestIP = static_cast<uint32_t>(value);
  if (LoadUploadValue("LastUploadTestTime", LLONG_MIN, LLONG_MAX, value))
    LastUploadTestTime = value;
  if (LoadUploadValue("LastUploadTestResult", INT_MIN, INT_MAX, value))
    LastUploadTestResult = static_cast<int>(value);
  if (LoadUploadValue("LastUploadAdjustResult", INT_MIN, INT_MAX, value))
    LastUploadAdjustResult = static_cast<int>(value);
}

// ---- Upload-mode control ----

int GlobalInfo::adjustUploadControlByUploadMode(int mode) {
  // Cleared for every mode, so leaving eUploadMode_Forbid lifts the ban; only that case sets it
  // again.
  UploadForbid = false;
  // Stays in force for an unknown mode, and for eUploadMode_Balance when its measured speeds are
  // not usable.
  int limit = P2PConfig::P2PUploadSpeedNormalLimit.load();
  switch (mode) {
    case eUploadMode_Forbid:
      limit = GlobalConfig::P2PMinUploadSpeedForOnePeer.load();
      UploadForbid = true;
      break;
    case eUploadMode_UnLimit:
      limit = P2PConfig::P2PUploadSpeedMaxLimit.load();
      // Only this case and eUploadMode_Limit set the punch rate; the other modes leave the last
      // value standing.
      P2PConfig::PunchMaxRecvTimesPerSecond = 2;
      break;
    case eUploadMode_Balance: {
      const int test = LastUploadTestResult.load();
      const int adjust = LastUploadAdjustResult.load();
      // Both figures must be known. With a normal limit of 1000, a test of 500 and an adjust
      // result of 300, the better one is 500 and the limit becomes 400. A best speed of 50 or
      // less, or one not below the normal limit, changes nothing.
      if (test > 0 && adjust > 0) {
        const int best = test > adjust ? test : adjust;
        if (best < limit && best > 50)
          limit = static_cast<int>(static_cast<int64_t>(best) * 80 / 100);
      }
      break;
    }
    case eUploadMode_Limit:
      limit = P2PConfig::P2PUploadSpeedMinLimit.load();
      P2PConfig::PunchMaxRecvTimesPerSecond = 1;
      break;
    default:
      break;
  }
  // Loaded once, so the pointer that is tested is also the one called.
  if (UploadLimitSink sink = g_uploadLimitSink.load()) sink(limit);
  return 0;
}

void GlobalInfo::setUploadLimitSink(UploadLimitSink sink) { g_uploadLimitSink = sink; }

void GlobalInfo::setUploadMode(int mode, int profitMode) {
  UploadProfitMode = profitMode;
  // The memory values are set before the save and stay valid if the store is closed.
  UploadMode = mode;
  SaveUploadValue("UploadMode", mode);
  SaveUploadValue("UploadProfitMode", profitMode);
  adjustUploadControlByUploadMode(mode);
}

void GlobalInfo::setUploadTestResult(uint32_t serverIp, int speedKBps) {
  LastUploadTestIP = serverIp;
  LastUploadTestTime = static_cast<int64_t>(time(nullptr));
  // Must be stored before the rule runs below, because eUploadMode_Balance reads it there.
  LastUploadTestResult = speedKBps;
  SaveUploadValue("LastUploadTestIP", serverIp);
  SaveUploadValue("LastUploadTestTime", LastUploadTestTime.load());
  SaveUploadValue("LastUploadTestResult", speedKBps);
  adjustUploadControlByUploadMode(UploadMode.load());
}

// Does not run the rule itself; the new figure counts from the next call of
// adjustUploadControlByUploadMode.
void GlobalInfo::setUploadAdjustResult(int speedKBps) {
  LastUploadAdjustResult = speedKBps;
  SaveUploadValue("LastUploadAdjustResult", speedKBps);
}

ModeItem GlobalInfo::InitModeItem(int mode) {
  ModeItem item;
  item.mode = mode;
  if (mode == 1) {
    item.ranges.push_back({1000, 1400});
    // 2400 lies above the last possible time, 2359, so the range lasts until midnight. Modes
    // outside 1 to 3 get no range, and judgeModeTime then returns false.
    item.ranges.push_back({1800, 2400});
  } else if (mode == 2 || mode == 3) {
    item.ranges.push_back({1800, 2400});
  }
  return item;
}

void GlobalInfo::InitModeItems() {
  publiclib::AutoLock lock(mMutex);
  // Only missing modes are filled in, so entries set earlier through setModeItems survive.
  for (int mode = 1; mode <= 3; ++mode)
    if (mUploadModeItems.find(mode) == mUploadModeItems.end())
      mUploadModeItems[mode] = InitModeItem(mode);
}

void GlobalInfo::setModeItems(std::map<int, ModeItem> items) {
  publiclib::AutoLock lock(mMutex);
  // Replaces the whole table: a mode absent from items has no entry afterwards. The old table
  // leaves with the parameter, after the lock is released.
  mUploadModeItems.swap(items);
}

std::map<int, ModeItem> GlobalInfo::getModeItems() {
  publiclib::AutoLock lock(mMutex);
  return mUploadModeItems;
}

bool GlobalInfo::judgeModeTime(int mode, struct tm now) {
  std::vector<ModeTimeRange> ranges;
  {
    publiclib::AutoLock lock(mMutex);
    std::map<int, ModeItem>::const_iterator it = mUploadModeItems.find(mode);
    if (it == mUploadModeItems.end()) return false;
    ranges = it->second.ranges;
  }
  // 18:30 becomes 1830. Both ends count, so a range to 1400 still holds during the minute 14:00. A
  // span across midnight has to be given as two ranges, since from must not exceed to.
  const int hhmm = now.tm_hour * 100 + now.tm_min;
  for (const ModeTimeRange& r : ranges)
    if (r.from <= hhmm && hhmm <= r.to) return true;
  return false;
}

int GlobalInfo::getHttpSpeedLimit() {
  struct tm local;
  const bool known = getLocalTime(&local) == 0;
  return getHttpSpeedLimitAt(known ? &local : nullptr);
}

int GlobalInfo::getHttpSpeedLimitAt(const struct tm* localNow) {
  publiclib::AutoLock lock(mMutex);
  // Guarded by mMutex. The count runs across hours 3 and 4 together, so the first three calls in
  // that span return 0, no cap. A call at another known hour resets it; an unknown time leaves it
  // alone.
  static int updateSpeedCounter = 0;
  // Without a local time the daytime rule applies.
  int hour = 12;
  if (localNow != nullptr) {
    hour = localNow->tm_hour;
    if (hour == 3 || hour == 4) {
      ++updateSpeedCounter;
      if (updateSpeedCounter <= 3) return 0;
    } else {
      updateSpeedCounter = 0;
    }
  }
  const int64_t fastest = MaxHttpDownloadSpeed.load();
  // With a fastest speed of 2000 KB/s the cap is 800 from hour 2 through 7 and 400 otherwise. The
  // 64-bit type keeps the multiplication by 40 from overflowing.
  int64_t cap = (hour >= 2 && hour <= 7) ? fastest * 40 / 100 : fastest / 5;
  // Small caps are raised to 200: a fastest speed of 500 gives 100 at noon, so 200 is returned. A
  // result of 0 stays 0 and means no cap, as when no speed has been measured.
  if (cap >= 1 && cap <= 199) cap = 200;
  return static_cast<int>(cap);
}
