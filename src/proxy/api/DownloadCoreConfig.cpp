/*
 * Keeps playback settings, fills them from JSON text and derives buffer times and a cache size
 * from network state and time of day. initConfig passes key and value tokens to
 * resolveConfigKeyValue, then resets inconsistent buffer times. Two settings are texts of daily
 * time frames: changing one only clears gParsed, and the next lookup parses both again under
 * gLock. Buffer frames must also pass adapterAjust, which can hold back a matching frame; cache
 * frames apply at once.
 */
#include "proxy/api/DownloadCoreConfig.h"

#include <ctype.h>
#include <string.h>

#include <random>
#include <vector>

#include "platform/json/JsonTokenizer.h"
#include "proxy/api/DataCollect.h"
#include "publiclib/Mutex.h"
#include "publiclib/common_helper.h"

int DownloadCoreConfig::HttpFirstBufferTime = 240;
int DownloadCoreConfig::HttpSecondWarnTime = 210;
int DownloadCoreConfig::HttpFirstBufferTime_NotWifi = 120;
int DownloadCoreConfig::HttpSecondWarnTime_NotWifi = 90;
std::string DownloadCoreConfig::AdjustHttpBufferTimeFrameByMin = "19:00,24:00,60,30,30,15";
std::string DownloadCoreConfig::AdjustMaxCacheSizeByMin;
int DownloadCoreConfig::MaxAdpterAdjustMin = 0;
int DownloadCoreConfig::MaxNetChangeLimitOnePlay = 1;
int DownloadCoreConfig::MaxBufferedLimitOnePlay = 1;
int DownloadCoreConfig::LocalServerMaxSpeed = 10000;
int DownloadCoreConfig::LinkKeepAlive = 1;

namespace {

// Wraps time(), whose pointer parameter keeps it from fitting the type of Now directly.
time_t SystemNow() { return time(nullptr); }

const size_t kMaxText = 1023;

// One daily period. Cache frames fill only values[0]; the remaining slots stay zero.
struct Frame {
  int start;  // minutes since midnight
  int end;
  int values[4];
};

publiclib::Mutex gLock;  // frames and ramp state
bool gParsed GUARDED_BY(gLock) = false;
// values: first buffer time, second warn time
std::vector<Frame> gBufferFrames GUARDED_BY(gLock);
std::vector<Frame> gCacheFrames GUARDED_BY(gLock);  // values: cache size
// Index adapterAjust last saw, -1 before the first; only buffer frames reach it, so cache lookups
// leave the ramp alone.
int lastConfigIndex GUARDED_BY(gLock) = -1;
// Once true, the frame stays accepted until another index arrives or reset runs.
bool adapterAjustResult GUARDED_BY(gLock) = false;

// Entries separated by spaces, numbers within an entry by any non-digit;
// an entry without all its count numbers is dropped.
std::vector<Frame> ParseFrames(const std::string& text, size_t count) {
  // For example, "19:00,24:00,60,30,30,15" with count 8 gives start 1140, end 1440 and values 60,
  // 30, 30, 15.
  std::vector<Frame> frames;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t stop = text.find(' ', i);
    if (stop == std::string::npos) stop = text.size();
    std::vector<long> numbers;
    // The loop header has no increment because both paths below advance k themselves.
    for (size_t k = i; k < stop;) {
      if (!isdigit(static_cast<unsigned char>(text[k]))) {
        ++k;
        continue;
      }
      // Digits are ignored once v reaches 100000000, so a long run of them cannot overflow.
      long v = 0;
      for (; k < stop && isdigit(static_cast<unsigned char>(text[k])); ++k)
        if (v < 100000000) v = v * 10 + (text[k] - '0');
      numbers.push_back(v);
    }
    if (numbers.size() >= count) {
      Frame f = {};
      f.start = static_cast<int>(numbers[0] * 60 + numbers[1]);
      f.end = static_cast<int>(numbers[2] * 60 + numbers[3]);
      for (size_t v = 4; v < count && v < 8; ++v) f.values[v - 4] = static_cast<int>(numbers[v]);
      frames.push_back(f);
    }
    i = stop;
  }
  return frames;
}

// Parses lazily, so whoever changes either text must clear gParsed or the old frames stay in use.
void ParseOnce() REQUIRES(gLock) {
  if (gParsed) return;
  gBufferFrames = ParseFrames(DownloadCoreConfig::AdjustHttpBufferTimeFrameByMin, 8);
  gCacheFrames = ParseFrames(DownloadCoreConfig::AdjustMaxCacheSizeByMin, 5);
  gParsed = true;
}

// Yields 0 to 1439, so an end of 24:00 (1440) covers the last minute of the day. A period crossing
// midnight needs two entries, since a start above its end matches nothing.
int MinuteOfDay() {
  time_t now = DownloadCoreConfig::Now();
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return -1;
  return local.tm_hour * 60 + local.tm_min;
}

// Index of the first frame holding minute (both ends included), or -1.
int FindFrame(const std::vector<Frame>& frames, int minute) {
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].start <= minute && minute <= frames[i].end) return static_cast<int>(i);
  return -1;
}

}  // namespace

time_t (*DownloadCoreConfig::Now)() = SystemNow;

int DownloadCoreConfig::initConfig(const char* json) {
  if (json == nullptr) return 0;
  JsonToken tokens[100];
  const int n = parse_json(json, static_cast<int>(strnlen(json, 1 << 20)), tokens, 100);
  if (n > 0) {
    // Tokens are read as a flat list: a non-string token, such as the enclosing object, is stepped
    // over, and a string is taken as a key with the next token as its value.
    for (int i = 0; i < 100 && tokens[i].type != JSON_TYPE_EOF;) {
      if (tokens[i].type != JSON_TYPE_STRING || i + 1 >= 100 ||
          tokens[i + 1].type == JSON_TYPE_EOF) {
        ++i;
        continue;
      }
      std::string key(tokens[i].ptr, static_cast<size_t>(tokens[i].len));
      std::string value(tokens[i + 1].ptr, static_cast<size_t>(tokens[i + 1].len));
      if (key.size() > kMaxText) key.resize(kMaxText);
      if (value.size() > kMaxText) value.resize(kMaxText);
      resolveConfigKeyValue(key.c_str(), value.c_str());
      i += 2;
    }
  }
  // The warning time must stay below the first buffer time, and both fall back together. Setting
  // only HttpFirstBufferTime to 200 leaves 210 >= 200, so the pair returns to 240 and 210.
  if (HttpFirstBufferTime < 1 || HttpSecondWarnTime < 1 ||
      HttpSecondWarnTime >= HttpFirstBufferTime) {
    HttpFirstBufferTime = 240;
    HttpSecondWarnTime = 210;
  }
  if (!(HttpFirstBufferTime_NotWifi > 0 && HttpSecondWarnTime_NotWifi > 0 &&
        HttpSecondWarnTime_NotWifi < HttpFirstBufferTime_NotWifi)) {
    HttpFirstBufferTime_NotWifi = 120;
    HttpSecondWarnTime_NotWifi = 90;
  }
  publiclib::AutoLock lock(gLock);
  gParsed = false;  // texts may have changed
  return 0;
}

void DownloadCoreConfig::resolveConfigKeyValue(const char* key, const char* value) {
  if (key == nullptr || value == nullptr) return;
  struct IntKey {
    const char* name;
    int* target;
  } ints[] = {
      {"HttpFirstBufferTime", &HttpFirstBufferTime},
      {"HttpSecondWarnTime", &HttpSecondWarnTime},
      {"HttpFirstBufferTime_NotWifi", &HttpFirstBufferTime_NotWifi},
      {"HttpSecondWarnTime_NotWifi", &HttpSecondWarnTime_NotWifi},
      {"MaxAdpterAdjustMin", &MaxAdpterAdjustMin},
      {"MaxNetChangeLimitOnePlay", &MaxNetChangeLimitOnePlay},
      {"MaxBufferedLimitOnePlay", &MaxBufferedLimitOnePlay},
      {"LocalServerMaxSpeed", &LocalServerMaxSpeed},
      {"LinkKeepAlive", &LinkKeepAlive},
  };
  for (const IntKey& k : ints) {
    if (strcmp(key, k.name) == 0) {
      *k.target = StrToInt32(value, static_cast<int>(strnlen(value, kMaxText + 1)), 10);
      return;
    }
  }
  // ParseOnce reads both texts under this lock, so they must not change outside it.
  publiclib::AutoLock lock(gLock);
  if (strcmp(key, "AdjustHttpBufferTimeFrameByMin") == 0) {
    AdjustHttpBufferTimeFrameByMin.assign(value, strnlen(value, kMaxText));
    gParsed = false;
  } else if (strcmp(key, "AdjustMaxCacheSizeByMin") == 0) {
    AdjustMaxCacheSizeByMin.assign(value, strnlen(value, kMaxText));
    gParsed = false;
  }
}

// State 2 takes the NotWifi pair. State 1 takes 600 and 550 when either trouble flag is set,
// otherwise a matching frame may replace the defaults. Any other state keeps the first pair.
void DownloadCoreConfig::getHttpControlTimeRange(int& first, int& second) {
  first = HttpFirstBufferTime;
  second = HttpSecondWarnTime;
  const int state = DataCollect::NetWorkState.load();
  if (state == 2) {
    first = HttpFirstBufferTime_NotWifi;
    second = HttpSecondWarnTime_NotWifi;
  } else if (state == 1) {
    if (DataCollect::NetWorkChangeTooOften.load() || DataCollect::BufferedTooOften.load()) {
      first = 600;
      second = 550;
    } else {
      // Without an accepted frame both values stay as set above. With the default text at 20:00
      // they become 60 and 30.
      resolveAdjustHttpBufferTimeFrameByMinute(first, second);
    }
  }
}

// The caller's size is also an input: with no matching frame it is kept and only bounded, so 80
// becomes 50 and 0 becomes 5.
void DownloadCoreConfig::getMaxCacheSize(int& size) {
  resolveAdjustMaxCacheSizeByMinute(size);
  if (size > 50) size = 50;
  if (size < 1) size = 5;
}

// Returns whether the outputs were changed, and the frame's index. {false, -1} means no frame
// matched; {false, index} means adapterAjust held the frame back.
std::pair<bool, int> DownloadCoreConfig::resolveAdjustHttpBufferTimeFrameByMinute(int& first,
                                                                                  int& second) {
  const int minute = MinuteOfDay();
  publiclib::AutoLock lock(gLock);
  ParseOnce();
  const int index = FindFrame(gBufferFrames, minute);
  if (index < 0) return {false, -1};
  // The reference stays valid because gLock is held until return, so no other thread can reparse
  // the frames.
  const Frame& f = gBufferFrames[static_cast<size_t>(index)];
  if (!adapterAjust(index, minute - f.start).first) return {false, index};
  first = f.values[0];
  second = f.values[1];
  return {true, index};
}

std::pair<bool, int> DownloadCoreConfig::resolveAdjustMaxCacheSizeByMinute(int& size) {
  const int minute = MinuteOfDay();
  publiclib::AutoLock lock(gLock);
  ParseOnce();
  const int index = FindFrame(gCacheFrames, minute);
  if (index < 0) return {false, -1};
  size = gCacheFrames[static_cast<size_t>(index)].values[0];
  return {true, index};
}

// Locks gLock again while the buffer lookup already holds it, so the mutex must be recursive. A
// limit of 0 or less accepts at once and leaves the ramp state untouched.
std::pair<bool, int> DownloadCoreConfig::adapterAjust(int configIndex, int minutesIn) {
  publiclib::AutoLock lock(gLock);
  const int m = MaxAdpterAdjustMin;
  if (m <= 0) return {true, configIndex};
  if (configIndex == lastConfigIndex) {
    if (adapterAjustResult) return {true, configIndex};
  } else {
    lastConfigIndex = configIndex;
    adapterAjustResult = false;
  }
  if (minutesIn >= m) {
    adapterAjustResult = true;
    return {true, configIndex};
  }
  // Its own generator: re-seeding the process-wide one would disturb every
  // other user of rand().
  static std::minstd_rand generator{std::random_device{}()};
  // Drawing changes the generator's state, so this relies on the lock held above.
  const int r = static_cast<int>(generator() % 100);
  // With m 60 and 15 minutes in, p is 45 * 100 / 60 = 75: draws 0 to 74 accept, 75 to 99 refuse. A
  // refusal is not remembered, so the next call draws again.
  const long long p = static_cast<long long>(m - minutesIn) * 100 / m;
  if (r >= p) return {false, configIndex};
  adapterAjustResult = true;
  return {true, configIndex};
}

void DownloadCoreConfig::reset() {
  HttpFirstBufferTime = 240;
  HttpSecondWarnTime = 210;
  HttpFirstBufferTime_NotWifi = 120;
  HttpSecondWarnTime_NotWifi = 90;
  MaxAdpterAdjustMin = 0;
  MaxNetChangeLimitOnePlay = 1;
  MaxBufferedLimitOnePlay = 1;
  LocalServerMaxSpeed = 10000;
  LinkKeepAlive = 1;
  // The texts, the parsed flag and the ramp state change together under the lock, so a lookup
  // cannot see a mixture.
  publiclib::AutoLock lock(gLock);
  AdjustHttpBufferTimeFrameByMin = "19:00,24:00,60,30,30,15";
  AdjustMaxCacheSizeByMin.clear();
  gParsed = false;
  lastConfigIndex = -1;
  adapterAjustResult = false;
}
