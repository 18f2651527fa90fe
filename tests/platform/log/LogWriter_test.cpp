#include "platform/log/LogWriter.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "support/TempDir.h"

namespace {

TEST(LogWriter, LevelNamesAndCutRecordKeepsLineEnd) {
  const char* names[] = {"LOG_TRACE", "LOG_DEBUG", "LOG_INFO ", "LOG_WARN ",
                         "LOG_ERROR", "LOG_ALARM", "LOG_FATAL"};
  for (int level = 0; level <= 6; ++level)
    EXPECT_STREQ(platform::LogWriter::LevelName(level), names[level]);

  char out[platform::LogWriter::kRecordMax];
  const std::string longText(2100, 'z');
  int n = platform::LogWriter::FormatRecord(out, 1, 0, longText.c_str(), "a/b.cpp", 12);
  ASSERT_EQ(n, 2047);
  EXPECT_EQ(std::string(out + 2045), "\r\n");
  // A record of up to 2047 characters is kept whole; one of 2048 is cut to
  // 2047 and still ends with the line end. 24 characters for the time, 10 for the
  // level, 14 for " (b.cpp):12 \r\n".
  for (int whole : {2046, 2047, 2048}) {
    SCOPED_TRACE(whole);
    const std::string text(static_cast<size_t>(whole - 24 - 10 - 14), 'z');
    n = platform::LogWriter::FormatRecord(out, 1, 0, text.c_str(), "b.cpp", 12);
    ASSERT_EQ(n, std::min(whole, 2047));
    EXPECT_EQ(std::string(out).size(), static_cast<size_t>(n));
    const std::string tail = whole <= 2047 ? " (b.cpp):12 \r\n" : " (b.cpp):12\r\n";
    EXPECT_EQ(std::string(out).substr(static_cast<size_t>(n) - tail.size()), tail);
  }
}

TEST(LogWriter, FullQueueDropsNewRecordsAndSaysSo) {
  testsupport::TempDir dir;
  platform::LogWriter writer;
  writer.SetPath(dir.path());
  writer.SetFileSizeLimitBytes(0);  // one file
  writer.SetWriteDelayUs(2000);     // a stalled disk
  ASSERT_TRUE(writer.Start());
  const std::string text(1900, 'q');
  // Three queues' worth: the queue and the writer's batch hold at most two.
  const uint64_t kPushes = 3 * platform::LogWriter::kMaxQueuedBytes / 1900;
  for (uint64_t i = 0; i < kPushes; ++i) writer.PushLog(2, text.c_str(), "f.cpp", 1);
  EXPECT_GT(writer.DroppedCount(), kPushes / 10);
  writer.SetWriteDelayUs(0);
  writer.Stop();
  std::ifstream in(writer.CurrentFile(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  EXPECT_NE(all.find("log records dropped: queue full"), std::string::npos);
  uint64_t written = 0;
  for (size_t pos = 0; (pos = all.find(" (f.cpp):1 \r\n", pos)) != std::string::npos; ++pos)
    ++written;
  EXPECT_EQ(written + writer.DroppedCount(), kPushes);
  // Refused after Stop.
  EXPECT_FALSE(writer.PrePushLog(6));
}

}  // namespace
