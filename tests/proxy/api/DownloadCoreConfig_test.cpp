/*
 * Checks how the download settings are parsed, when they fall back to defaults, and which values
 * result for a given time of day, network state and play flags. The settings and the DataCollect
 * flags are static and shared by all tests, so the fixture puts them into a known state before
 * each one. Time comes from a replaceable function pointer, which lets a test choose the local
 * hour instead of depending on the real clock.
 */
#include "proxy/api/DownloadCoreConfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "proxy/api/DataCollect.h"

namespace {

// The time that DownloadCoreConfig sees while the fixture has FixedNow installed; SetLocal moves
// it.
time_t gClock = 0;
time_t FixedNow() { return gClock; }

// Local time h:m of some day.
void SetLocal(int h, int m) {
  struct tm t = {};
  t.tm_year = 126;
  t.tm_mon = 5;
  t.tm_mday = 10;
  t.tm_hour = h;
  t.tm_min = m;
  // -1 lets mktime work out whether daylight saving applies, so the chosen hour is the local hour
  // in any time zone.
  t.tm_isdst = -1;
  gClock = mktime(&t);
}

class CoreConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    DownloadCoreConfig::reset();
    saved = DownloadCoreConfig::Now;
    DownloadCoreConfig::Now = FixedNow;
    // State 1 selects the plain buffer times, state 2 the _NotWifi ones.
    DataCollect::NetWorkState.store(1);
    DataCollect::NetWorkChangeTooOften.store(false);
    DataCollect::BufferedTooOften.store(false);
  }
  void TearDown() override {
    DownloadCoreConfig::reset();
    DownloadCoreConfig::Now = saved;
  }
  time_t (*saved)() = nullptr;
  static std::pair<int, int> Times() {
    // Starting from -1 makes an output that was never written visible in the comparison.
    int a = -1, b = -1;
    DownloadCoreConfig::getHttpControlTimeRange(a, b);
    return {a, b};
  }
};

TEST_F(CoreConfig, ParseAndResetRules) {
  // A pair is kept only if the warn time is above 0 and below the buffer time; otherwise both
  // values return to their defaults. So 300/150 and 2/1 stay, while 100/150 and 1/0 become
  // 240/210. The two pairs are judged separately.
  struct Case {
    const char* json;
    int first, second, firstNotWifi, secondNotWifi;
  } cases[] = {
      {"", 240, 210, 120, 90},
      {"not json", 240, 210, 120, 90},
      {"{\"HttpFirstBufferTime\":100,\"HttpSecondWarnTime\":150}", 240, 210, 120, 90},
      {"{\"HttpFirstBufferTime\":300,\"HttpSecondWarnTime\":150}", 300, 150, 120, 90},
      {"{\"HttpFirstBufferTime_NotWifi\":200,\"HttpSecondWarnTime_NotWifi\":100}", 240, 210, 200,
       100},
      {"{\"HttpFirstBufferTime_NotWifi\":0,\"HttpSecondWarnTime_NotWifi\":100}", 240, 210, 120, 90},
      {"{\"httpfirstbuffertime\":300,\"HttpSecondWarnTime\":\"\"}", 240, 210, 120, 90},
      // The warn time must be below the buffer time: an equal pair is reset.
      {"{\"HttpFirstBufferTime\":150,\"HttpSecondWarnTime\":150}", 240, 210, 120, 90},
      {"{\"HttpFirstBufferTime\":151,\"HttpSecondWarnTime\":150}", 151, 150, 120, 90},
      {"{\"HttpFirstBufferTime\":2,\"HttpSecondWarnTime\":1}", 2, 1, 120, 90},
      {"{\"HttpFirstBufferTime\":1,\"HttpSecondWarnTime\":0}", 240, 210, 120, 90},
      {"{\"HttpFirstBufferTime_NotWifi\":100,\"HttpSecondWarnTime_NotWifi\":100}", 240, 210, 120,
       90},
      {"{\"HttpFirstBufferTime_NotWifi\":101,\"HttpSecondWarnTime_NotWifi\":100}", 240, 210, 101,
       100},
      {"{\"HttpFirstBufferTime_NotWifi\":2,\"HttpSecondWarnTime_NotWifi\":1}", 240, 210, 2, 1},
      {"{\"HttpFirstBufferTime_NotWifi\":1,\"HttpSecondWarnTime_NotWifi\":0}", 240, 210, 120, 90},
  };
  for (const Case& c : cases) {
    // Without this, values accepted in one case would carry over into the next.
    DownloadCoreConfig::reset();
    // Empty or unparsable text also returns 0, so the result does not tell whether any setting was
    // applied.
    EXPECT_EQ(DownloadCoreConfig::initConfig(c.json), 0);
    EXPECT_EQ(DownloadCoreConfig::HttpFirstBufferTime, c.first) << c.json;
    EXPECT_EQ(DownloadCoreConfig::HttpSecondWarnTime, c.second) << c.json;
    EXPECT_EQ(DownloadCoreConfig::HttpFirstBufferTime_NotWifi, c.firstNotWifi) << c.json;
    EXPECT_EQ(DownloadCoreConfig::HttpSecondWarnTime_NotWifi, c.secondNotWifi) << c.json;
  }
  DownloadCoreConfig::initConfig(
      "{\"LocalServerMaxSpeed\":5,\"MaxBufferedLimitOnePlay\":3,\"LinkKeepAlive\":0,"
      "\"AdjustMaxCacheSizeByMin\":\"1:00,2:00,20\"}");
  EXPECT_EQ(DownloadCoreConfig::LocalServerMaxSpeed, 5);
  EXPECT_EQ(DownloadCoreConfig::MaxBufferedLimitOnePlay, 3);
  EXPECT_EQ(DownloadCoreConfig::LinkKeepAlive, 0);
  EXPECT_EQ(DownloadCoreConfig::AdjustMaxCacheSizeByMin, "1:00,2:00,20");
  // A key that the text does not name keeps its default.
  EXPECT_EQ(DownloadCoreConfig::AdjustHttpBufferTimeFrameByMin, "19:00,24:00,60,30,30,15");
}

TEST_F(CoreConfig, BufferTimesFollowNetworkFramesAndPlayFlags) {
  SetLocal(19, 0);
  EXPECT_EQ(Times(), std::make_pair(60, 30));
  SetLocal(23, 59);
  EXPECT_EQ(Times(), std::make_pair(60, 30));
  SetLocal(18, 59);
  EXPECT_EQ(Times(), std::make_pair(240, 210));
  SetLocal(20, 0);
  // At 20:00 the default frame would give 60/30, but this flag takes precedence over it.
  DataCollect::BufferedTooOften.store(true);
  EXPECT_EQ(Times(), std::make_pair(600, 550));
  DataCollect::NetWorkState.store(2);
  EXPECT_EQ(Times(), std::make_pair(120, 90));
  // Six numbers are no entry; the second entry of a list is found.
  DataCollect::NetWorkState.store(1);
  DataCollect::BufferedTooOften.store(false);
  DownloadCoreConfig::resolveConfigKeyValue("AdjustHttpBufferTimeFrameByMin",
                                            "19:00,24:00,60,30 8:00,9:30,50,40,0,0");
  EXPECT_EQ(Times(), std::make_pair(240, 210));
  // The end minute still belongs to the frame: 9:30 matches the entry 8:00 to 9:30.
  SetLocal(9, 30);
  EXPECT_EQ(Times(), std::make_pair(50, 40));
}

TEST_F(CoreConfig, RampAndCacheSize) {
  DownloadCoreConfig::MaxAdpterAdjustMin = 10;
  EXPECT_TRUE(DownloadCoreConfig::adapterAjust(0, 10).first);  // past the ramp
  EXPECT_TRUE(DownloadCoreConfig::adapterAjust(0, 0).first);   // once yes, stays yes
  // At minutesIn 9 of 10 the chance is 10 %: the ramp says no at times, and
  // the process-wide generator is left alone.
  srand(42);
  const int expected = rand();
  srand(42);
  int yes = 0;
  for (int i = 0; i < 200; ++i) {
    // The first argument alternates so that no two calls in a row share it, as a yes can stick.
    // With independent draws at 10 %, 200 refusals in a row have a chance of 0.9^200, below one in
    // a billion.
    if (DownloadCoreConfig::adapterAjust(1 + (i % 2), 9).first) ++yes;
  }
  // After the same seed the first number is unchanged, so the 200 calls drew nothing from rand().
  EXPECT_EQ(rand(), expected);
  EXPECT_GT(yes, 0);
  EXPECT_LT(yes, 200);

  int size = 0;
  // The argument is both input and output: outside any frame it is held between 5 and 50.
  DownloadCoreConfig::getMaxCacheSize(size);
  EXPECT_EQ(size, 5);
  size = 80;
  DownloadCoreConfig::getMaxCacheSize(size);
  EXPECT_EQ(size, 50);
  DownloadCoreConfig::resolveConfigKeyValue("AdjustMaxCacheSizeByMin", "1:00,2:00,20 3:00,4:00");
  SetLocal(1, 30);
  size = 0;
  DownloadCoreConfig::getMaxCacheSize(size);
  EXPECT_EQ(size, 20);
  SetLocal(3, 30);
  size = 30;
  DownloadCoreConfig::getMaxCacheSize(size);
  // The entry 3:00,4:00 lacks a size and is ignored, and 30 already lies within the bounds, so it
  // stays.
  EXPECT_EQ(size, 30);
}

}  // namespace
