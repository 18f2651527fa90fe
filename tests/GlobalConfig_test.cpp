#include "GlobalConfig.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "GlobalInfo.h"
#include "app/prepush/PrepushSettings.h"
#include "log/LogService.h"
#include "p2p/p2pservice/base/P2PConfig.h"
#include "p2p/p2pupload/P2PUploadManager.h"
#include "p2p/p2pvfs/P2PVirtualFileManager.h"
#include "publiclib/Singleton.h"
#include "support/OwnProcess.h"

// These cases need a process of their own: they rely on process-wide state
// (singletons, global figures) that other cases change.
VIDHUB_OWN_PROCESS("GlobalConfigCompletion.FailureChangesNothingButTheFlag");
VIDHUB_OWN_PROCESS("GlobalConfigResolve.UploadModeRuleFollowsTheAnswer");

using publiclib::Singleton;

namespace {

P2PVirtualFileManager* Vfm() { return Singleton<P2PVirtualFileManager>::GetInstance(); }
P2PUploadManager* Upload() { return Singleton<P2PUploadManager>::GetInstance(); }

// Compiled-in defaults of every setting the answer touches; upload mode 2
// (balance) leaves the punch rate as the answer sets it.
void ResetSettings() {
  GlobalInfo::UploadMode = eUploadMode_Balance;
  P2PConfig::P2PUploadSpeedMaxLimit = 1000;
  P2PConfig::P2PUploadSpeedNormalLimit = 500;
  P2PConfig::P2PUploadSpeedMinLimit = 50;
  P2PConfig::PunchMaxRecvTimesPerSecond = 2;
  GlobalConfig::GlobalConfigSyncInterval = 600;
  GlobalConfig::ProfileConfigSyncInterval = 60;
  GlobalConfig::MinLogLevel = 6;
  LogService_SetLogLevel(6);
  GlobalConfig::IsVinfoEncrypt = 0;
  GlobalConfig::PeriodReportInterval = 600;
  GlobalConfig::MemoryCacheLimit = 20;
  GlobalConfig::P2PMinUploadSpeedForOnePeer = 10;
  GlobalConfig::MaxNoP2PUploadHour = 2;
  g_nQueryInterval = 300;
  g_iOverTimes = 4;
  g_iRetryTimes = 1;
  Vfm()->setMaxMemorySize(10 << 20);
  Vfm()->setMaxVirtualFileNumInMemory(100);
  Upload()->setMinUploadSpeed(50);
}

void Apply(const std::string& json) {
  const std::string answer = "WROutputJson=" + json;
  GlobalConfig::resolveConfig(answer.data(), answer.size());
}

}  // namespace

// One member per row; the reader shows the setting the row is about.
TEST(GlobalConfigResolve, KeyRules) {
  struct Row {
    const char* member;
    std::function<int64_t()> read;
    int64_t expected;
  };
  const auto syncInterval = [] { return GlobalConfig::GlobalConfigSyncInterval.load(); };
  const auto reportInterval = [] { return GlobalConfig::PeriodReportInterval.load(); };
  const auto queryInterval = [] { return g_nQueryInterval.load(); };
  const auto maxLimit = [] { return P2PConfig::P2PUploadSpeedMaxLimit.load(); };
  const auto memLimit = [] { return GlobalConfig::MemoryCacheLimit.load(); };
  const auto memBytes = [] { return Vfm()->getMaxMemorySize(); };
  const auto overTimes = [] { return g_iOverTimes.load(); };
  const auto retryTimes = [] { return g_iRetryTimes.load(); };
  const auto profileInterval = [] { return GlobalConfig::ProfileConfigSyncInterval.load(); };
  const auto minLog = [] { return GlobalConfig::MinLogLevel.load(); };
  const auto logLevel = [] { return LogService_LogLevel.load(); };
  const std::vector<Row> rows = {
      // Auto base reads hexadecimal; base 10 stops at the 'x'.
      {"\"GlobalConfigSyncInterval\":\"0x12c\"", syncInterval, 300},
      {"\"PeriodReportInterval\":\"0x12c\"", reportInterval, 0},
      {"\"PeriodReportInterval\":900", reportInterval, 900},
      // The configuration interval never drops to 0 or below.
      {"\"GlobalConfigSyncInterval\":0", syncInterval, 600},
      {"\"GlobalConfigSyncInterval\":-5", syncInterval, 600},
      {"\"GlobalConfigSyncInterval\":\"off\"", syncInterval, 600},
      {"\"GlobalConfigSyncInterval\":\" 010\"", syncInterval, 8},
      // At most a day: a value no tick count reaches would stop the sync.
      {"\"GlobalConfigSyncInterval\":86400", syncInterval, 86400},
      {"\"GlobalConfigSyncInterval\":86401", syncInterval, 86400},
      {"\"GlobalConfigSyncInterval\":99999999999", syncInterval, 86400},
      // Minutes to seconds, stored only above 59 and when it fits.
      {"\"PrePushQueryInterval\":1", queryInterval, 60},
      {"\"PrePushQueryInterval\":0", queryInterval, 300},
      {"\"PrePushQueryInterval\":-2", queryInterval, 300},
      {"\"PrePushQueryInterval\":35791394", queryInterval, 2147483640},
      {"\"PrePushQueryInterval\":35791395", queryInterval, 300},
      {"\"PrePushQueryInterval\":99999999999", queryInterval, 300},
      {"\"P2PUploadSpeedMaxLimit\":-5", maxLimit, 1000},
      {"\"P2PUploadSpeedMaxLimit\":\"fast\"", maxLimit, 1000},
      {"\"P2PUploadSpeedMaxLimit\":800", maxLimit, 800},
      {"\"P2PUploadSpeedMaxLimit\":99999999999", maxLimit, INT_MAX},
      {"\"P2PUploadSpeedNormalLimit\":300",
       [] { return P2PConfig::P2PUploadSpeedNormalLimit.load(); }, 300},
      {"\"P2PUploadSpeedMinLimit\":20", [] { return P2PConfig::P2PUploadSpeedMinLimit.load(); },
       20},
      {"\"P2PUploadSpeedMinLimit\":20", [] { return Upload()->getMinUploadSpeed(); }, 20},
      {"\"P2PMaxRecvPunchTimesPerSecond\":5",
       [] { return P2PConfig::PunchMaxRecvTimesPerSecond.load(); }, 5},
      {"\"P2PMaxRecvPunchTimesPerSecond\":0",
       [] { return P2PConfig::PunchMaxRecvTimesPerSecond.load(); }, 2},
      // MB to bytes in 64 bits: 4096 MB is 4 GiB, not 0.
      {"\"P2PMemoryCacheSize\":4096", memBytes, 4294967296LL},
      {"\"P2PMemoryCacheSize\":4096", memLimit, 4096},
      {"\"P2PMemoryCacheSize\":\"lots\"", memLimit, 0},
      {"\"P2PMemoryCacheSize\":\"lots\"", memBytes, 0},
      {"\"P2PMemoryCacheSize\":-1", memLimit, -1},
      {"\"P2PMemoryCacheSize\":-1", memBytes, 10 << 20},
      {"\"MaxVirtualFileNumInMemory\":50", [] { return Vfm()->getMaxVirtualFileNumInMemory(); },
       50},
      {"\"MaxVirtualFileNumInMemory\":0", [] { return Vfm()->getMaxVirtualFileNumInMemory(); },
       100},
      {"\"P2PMinUploadSpeedForOnePeer\":25",
       [] { return GlobalConfig::P2PMinUploadSpeedForOnePeer.load(); }, 25},
      {"\"MaxNoP2PUploadHour\":5", [] { return GlobalConfig::MaxNoP2PUploadHour.load(); }, 5},
      {"\"PrePushOverTimes\":2", overTimes, 2},
      {"\"PrePushOverTimes\":0", overTimes, 4},
      {"\"PrePushOverTimes\":\"x\"", overTimes, 4},
      {"\"PrePushDownloadRetryTimes\":\"010\"", retryTimes, 8},
      {"\"PrePushDownloadRetryTimes\":0", retryTimes, 0},
      {"\"PrePushDownloadRetryTimes\":-1", retryTimes, 1},
      {"\"ProfileConfigSyncInterval\":0", profileInterval, 0},
      {"\"ProfileConfigSyncInterval\":\"0x3c\"", profileInterval, 60},
      {"\"MinLogLevel\":2", minLog, 2},
      {"\"MinLogLevel\":2", logLevel, 2},
      {"\"MinLogLevel\":9", minLog, 9},
      {"\"MinLogLevel\":9", logLevel, 6},
      {"\"IsVinfoEncrypt\":1", [] { return GlobalConfig::IsVinfoEncrypt.load(); }, 1},
      // Keys are compared exactly.
      {"\"minloglevel\":2", minLog, 6},
      {"\"Unknown\":2,\"PeriodReportInterval\":\"700\"", reportInterval, 700},
  };
  for (const Row& row : rows) {
    ResetSettings();
    Apply(std::string("{") + row.member + "}");
    EXPECT_EQ(row.read(), row.expected) << row.member;
  }
}

// Answers that must be ignored whole, and those that must be accepted.
TEST(GlobalConfigResolve, AnswerShapes) {
  struct Row {
    std::string answer;
    int expected;  // PeriodReportInterval afterwards
  };
  std::string many = "WROutputJson={\"PeriodReportInterval\":1";
  for (int i = 0; i < 49; ++i) many += ",\"k" + std::to_string(i) + "\":0";
  many += "}";  // 1 + 2 * 50 + 1 tokens: one too many
  std::string fits = "WROutputJson={\"PeriodReportInterval\":1";
  for (int i = 0; i < 48; ++i) fits += ",\"k" + std::to_string(i) + "\":0";
  fits += "}";
  const std::vector<Row> rows = {
      {"WROutputJson={\"PeriodReportInterval\":1}", 1},
      {"wroutputjson={\"PeriodReportInterval\":1}", 1},
      {"WROutputJson= {\"PeriodReportInterval\":1});\n", 1},
      {"{\"PeriodReportInterval\":1}", 600},
      {"callback({\"PeriodReportInterval\":1})", 600},
      {"WROutputJson={\"PeriodReportInterval\":1", 600},
      {"WROutputJson={\"PeriodReportInterval\" 1}", 600},
      {"WROutputJson=[\"PeriodReportInterval\",1]", 600},
      {"WROutputJson=", 600},
      {"WROutput", 600},
      {"", 600},
      {many, 600},
      {fits, 1},
      // A nested object's strings pair up as keys and values too.
      {"WROutputJson={\"x\":{\"PeriodReportInterval\":\"2\"}}", 2},
  };
  for (const Row& row : rows) {
    ResetSettings();
    // An exact-size copy: nothing may be read past the answer's length.
    std::vector<char> copy(row.answer.begin(), row.answer.end());
    GlobalConfig::resolveConfig(copy.data(), copy.size());
    EXPECT_EQ(GlobalConfig::PeriodReportInterval.load(), row.expected) << row.answer;
  }
  EXPECT_EQ(GlobalConfig::resolveConfig(nullptr, 5), 0);
}

TEST(GlobalConfigResolve, LengthBoundsTheAnswer) {
  ResetSettings();
  const std::string answer = "WROutputJson={\"PeriodReportInterval\":1}";
  // The closing brace lies past the given length.
  GlobalConfig::resolveConfig(answer.data(), answer.size() - 1);
  EXPECT_EQ(GlobalConfig::PeriodReportInterval.load(), 600);
  GlobalConfig::resolveConfig(answer.data(), 12);  // a cut prefix
  EXPECT_EQ(GlobalConfig::PeriodReportInterval.load(), 600);
}

TEST(GlobalConfigResolve, LongTextsAreCut) {
  ResetSettings();
  // A value of 2000 digits is cut to 1023 characters; it still reads as a
  // number held at the 32-bit end.
  Apply("{\"P2PUploadSpeedMaxLimit\":\"" + std::string(2000, '9') + "\"}");
  EXPECT_EQ(P2PConfig::P2PUploadSpeedMaxLimit.load(), INT_MAX);
  Apply("{\"" + std::string(1500, 'K') + "\":1}");
  EXPECT_EQ(P2PConfig::P2PUploadSpeedMaxLimit.load(), INT_MAX);
}

// The upload-mode rule runs after the answer, so new limits act at once.
TEST(GlobalConfigResolve, UploadModeRuleFollowsTheAnswer) {
  ResetSettings();
  GlobalInfo::UploadMode = eUploadMode_Limit;
  Apply("{\"P2PUploadSpeedMinLimit\":30,\"P2PMaxRecvPunchTimesPerSecond\":7}");
  EXPECT_EQ(Upload()->getMaxUploadSpeedLimit(), 30);
  EXPECT_EQ(GlobalInfo::P2PUploadSpeedLimit.load(), 30);
  // Limit mode sets its own punch rate after the answer's.
  EXPECT_EQ(P2PConfig::PunchMaxRecvTimesPerSecond.load(), 1);

  // An ignored answer does not re-apply the limits.
  GlobalInfo::UploadMode = eUploadMode_UnLimit;
  Apply("{\"P2PUploadSpeedMinLimit\":30");
  EXPECT_EQ(Upload()->getMaxUploadSpeedLimit(), 30);
  Apply("{}");
  EXPECT_EQ(Upload()->getMaxUploadSpeedLimit(), 1000);
}

TEST(GlobalConfigResolve, UploadModeSchedule) {
  typedef std::map<int, std::vector<std::pair<int, int>>> Schedule;
  const auto current = [] {
    Schedule s;
    for (const auto& kv : GlobalInfo::getModeItems()) {
      s[kv.first];
      for (const ModeTimeRange& r : kv.second.ranges) s[kv.first].push_back({r.from, r.to});
    }
    return s;
  };
  const Schedule marker = {{9, {{1, 2}}}};
  struct Row {
    const char* text;
    Schedule expected;  // marker: unchanged
  };
  const std::vector<Row> rows = {
      {"1,1000-1400,1800-2400;3,0000-0800", {{1, {{1000, 1400}, {1800, 2400}}}, {3, {{0, 800}}}}},
      // A last item ending with ',' is lost; the items before it remain.
      {"1,1000-1400;3,0000-0800,", {{1, {{1000, 1400}}}}},
      // The first item of a mode wins.
      {"2,0100-0200;2,0300-0400", {{2, {{100, 200}}}}},
      // A pair without its second number is skipped.
      {"2,0100-;", {{2, {}}}},
      {"no digits", marker},
      {"3,", marker},
      {"", marker},
  };
  for (const Row& row : rows) {
    GlobalInfo::setModeItems({{9, ModeItem{9, {{1, 2}}}}});
    GlobalConfig::resolveUploadModeRange(row.text);
    EXPECT_EQ(current(), row.expected) << row.text;
  }
  ResetSettings();
  Apply("{\"UploadModeTimeRange\":\"1,0900-1000\"}");
  EXPECT_EQ(current(), (Schedule{{1, {{900, 1000}}}}));
}

TEST(GlobalConfigUrl, RequestAddress) {
  EXPECT_EQ(GlobalConfig::constructGlobalCGIURL(),
            GlobalConfig::GlobalConfigURL + "&version=" + GlobalInfo::AppVersion +
                "&channel_id=" + std::to_string(GlobalInfo::ChannelID) +
                "&platform=" + std::to_string(GlobalInfo::Platform));
  EXPECT_EQ(GlobalConfig::GlobalConfigURL.find("/commdatav2?cmd=54"),
            GlobalConfig::GlobalConfigURL.size() - 18);
  GlobalConfig::GlobalConfigURL = "http://h/" + std::string(3000, 'a');
  EXPECT_EQ(GlobalConfig::constructGlobalCGIURL().size(), 2047u);
  EXPECT_EQ(GlobalConfig::constructProfileCGIURL(),
            GlobalConfig::ProfileConfigDomain + "?mac=xxx?token=xxx");
}

TEST(GlobalConfigCompletion, FailureChangesNothingButTheFlag) {
  ResetSettings();
  const std::string body = "WROutputJson={\"PeriodReportInterval\":5}";
  GlobalConfig::mbCGIWorking = true;
  GlobalConfig::OnGetConfigCompleted(reinterpret_cast<void*>(1), 4612, nullptr, 0);
  EXPECT_FALSE(GlobalConfig::mbCGIWorking.load());
  EXPECT_EQ(GlobalConfig::CGIGetConfigNew.load(), 0);
  GlobalConfig::mbCGIWorking = true;
  GlobalConfig::OnGetConfigCompleted(reinterpret_cast<void*>(1), 0, body.data(),
                                     static_cast<int>(body.size()));
  EXPECT_FALSE(GlobalConfig::mbCGIWorking.load());
  EXPECT_EQ(GlobalConfig::CGIGetConfigNew.load(), 1);
  EXPECT_EQ(GlobalConfig::PeriodReportInterval.load(), 5);
}
