/*
 * Sends records through the log service into a capturing sink and checks that the threshold,
 * memory mode and level range are applied before the sink is called.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/LogService.h"
#include "support/OwnProcess.h"

// These cases need a process of their own: the level threshold is process-wide.
VIDHUB_OWN_PROCESS("LogSink.ThresholdAndMemoryModeFilterBeforeTheSink");

namespace {
std::vector<std::string> g_records;
// Joins level and text, so one string comparison covers both.
void Capture(int level, const char* text, const char*, int) {
  g_records.push_back(std::to_string(level) + ":" + text);
}
}  // namespace

TEST(LogSink, ThresholdAndMemoryModeFilterBeforeTheSink) {
  LogService_SetSink(&Capture);
  LogService_SetMemoryMode(true);
  EXPECT_EQ(LogService_LogLevel.load(), 6);
  LogService_Proxy_Log(4, __FILE__, __LINE__, "dropped %d", 1);
  LogService_SetLogLevel(0);
  LogService_Proxy_Log(1, __FILE__, __LINE__, "memory mode drops %d", 1);
  LogService_Proxy_Log(2, __FILE__, __LINE__, "kept %d", 2);
  // With memory mode off and the threshold still 0, level 0 now passes, while 7 and -1 are still
  // dropped as outside the range.
  LogService_SetMemoryMode(false);
  LogService_Proxy_Log(0, __FILE__, __LINE__, "kept %s", "trace");
  LogService_Proxy_Log(7, __FILE__, __LINE__, "bad level");
  LogService_Proxy_Log(-1, __FILE__, __LINE__, "bad level");
  LogService_SetSink(nullptr);
  LogService_SetLogLevel(6);
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0], "2:kept 2");
  EXPECT_EQ(g_records[1], "0:kept trace");
}
