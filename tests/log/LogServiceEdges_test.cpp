// The log service at its two limits: the record text cut, and the file size
// at which LogService_Init's own configuration opens the next file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log/LogService.h"
#include "platform/log/LogWriter.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

std::vector<std::string> g_texts;
void Capture(int, const char* text, const char*, int) { g_texts.push_back(text); }

// Names and sizes of the files in dir, in name order.
std::vector<std::pair<std::string, uint64_t>> Files(const std::string& dir) {
  std::vector<std::pair<std::string, uint64_t>> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      struct stat st;
      const std::string path = dir + "/" + e->d_name;
      out.emplace_back(e->d_name, stat(path.c_str(), &st) == 0 ? st.st_size : 0);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

uint64_t TotalBytes(const std::string& dir) {
  uint64_t n = 0;
  for (const auto& f : Files(dir)) n += f.second;
  return n;
}

}  // namespace

TEST(LogServiceEdges, TextsAroundTheCut) {
  LogService_SetLogLevel(LOG_INFO);
  LogService_SetSink(Capture);
  for (size_t len : {2046u, 2047u, 2048u, 2049u}) {
    g_texts.clear();
    LogService_Proxy_Log(LOG_INFO, __FILE__, __LINE__, "%s", std::string(len, 'x').c_str());
    ASSERT_EQ(g_texts.size(), 1u) << len;
    EXPECT_EQ(g_texts[0], std::string(std::min<size_t>(len, 2047), 'x')) << len;
  }
  LogService_SetSink(nullptr);
  LogService_SetLogLevel(LOG_FATAL);
}

// Without any test seam the first file fills up to 16 MB and the next
// record opens the second one; nothing is dropped on the way.
TEST(LogServiceEdges, InitConfiguresTheSixteenMegabyteRoll) {
  testsupport::TempDir dir;
  ASSERT_EQ(LogService_Init(dir.path().c_str()), 0);
  LogService_SetLogLevel(LOG_INFO);
  const uint64_t kLimit = 16u << 20;
  const std::string text(1900, 'r');
  const std::string logDir = dir / "log";
  // About 1950 bytes a record; written in steps the writer can keep up with.
  const int kRecords = 8700, kStep = 500;
  int queued = 0;
  while (queued < kRecords) {
    for (int i = 0; i < kStep && queued < kRecords; ++i, ++queued)
      LogService_Proxy_Log(LOG_INFO, __FILE__, __LINE__, "%05d %s", queued, text.c_str());
    const uint64_t want = static_cast<uint64_t>(queued) * 1900;
    ASSERT_TRUE(testsupport::WaitFor([&] { return TotalBytes(logDir) >= want; }, 20000))
        << TotalBytes(logDir) << " bytes after " << queued << " records";
  }
  LogService_SetLogLevel(LOG_FATAL);
  LogService_DeInit();
  EXPECT_EQ(platform::LogWriter::Instance()->DroppedCount(), 0u);

  const auto files = Files(logDir);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_LE(files[0].second, kLimit);
  EXPECT_GT(files[0].second, kLimit - 2048) << "the first file is full";
  EXPECT_GT(files[1].second, 0u);
  EXPECT_NE(files[0].first.find("_001.log"), std::string::npos) << files[0].first;
  EXPECT_NE(files[1].first.find("_002.log"), std::string::npos) << files[1].first;
}
