/*
 * Drives the log service through its logging calls and checks either what a capturing sink
 * receives or what the writer leaves under a temporary directory. The filter cases set memory
 * mode, threshold and sink, then compare the captured text. The cases that write files call
 * LogService_Init, lower the threshold, log, and read the directory only after LogService_DeInit,
 * when the writer has finished with its records. The clear cases log nothing: they plant files
 * with chosen names and check which ones LogService_LogClear leaves. Threshold, memory mode, sink
 * and g_captured outlive a case, so what a case depends on has to be set before it logs.
 */
#include "log/LogService.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/LogWriter.h"
#include "support/FileBytes.h"
#include "support/OwnProcess.h"
#include "support/TempDir.h"

// These cases need a process of their own: the log writer and the level threshold are process-wide.
VIDHUB_OWN_PROCESS("LogServiceFile.RecordFormatAndFileName");
VIDHUB_OWN_PROCESS("LogServiceFile.RollsToNextFileAtSizeLimit");
VIDHUB_OWN_PROCESS("LogServiceFile.UnusableLogDirectoryDropsRecordsQuietly");
// This case begins by expecting the threshold to be 6, the value before any call to
// LogService_SetLogLevel, so a case run earlier in the same process could break it.
VIDHUB_OWN_PROCESS("LogServiceFilter.SetLogLevelIgnoresValuesOutsideRange");

namespace {

struct Captured {
  int level;
  std::string text;
  std::string file;
  int line;
};
// Filled by Capture in call order. It keeps growing until a case clears it.
std::vector<Captured> g_captured;

// A null file is stored as an empty string, because building a std::string from a null pointer is
// undefined.
void Capture(int level, const char* text, const char* file, int line) {
  g_captured.push_back({level, text, file != nullptr ? file : "", line});
}

// Names that start with a dot are skipped, which covers "." and "..". A directory that cannot be
// opened gives an empty list, so callers cannot tell a missing directory from an empty one. The
// sort is needed because readdir promises no order; with zero-padded names it also puts the files
// of one run in index order.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

using testsupport::ReadFile;

// Splits on "\r\n", which ends every record.
std::vector<std::string> Records(const std::string& text) {
  std::vector<std::string> out;
  // After the loop start is just past the last record end. "a\r\nb\r\n" gives two records and
  // start 6, the full size; "a\r\nb" gives one record and start 3 of 4, which fails the check
  // below. The records keep their "\r\n".
  size_t start = 0;
  for (size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2)
    out.push_back(text.substr(start, pos + 2 - start));
  EXPECT_EQ(start, text.size()) << "trailing bytes without a record end";
  return out;
}

// All records of all log files of dir, in file index order.
std::vector<std::string> AllRecords(const std::string& logDir) {
  std::vector<std::string> all;
  for (const std::string& name : ListDir(logDir)) {
    // The name is appended directly, so logDir has to end in a slash.
    std::vector<std::string> r = Records(ReadFile(logDir + name));
    all.insert(all.end(), r.begin(), r.end());
  }
  return all;
}

const std::regex kFileName(R"(log_\d{12}_\d{6}_(\d{3})\.log)");
// Matches 24 characters with the trailing space. The level name padded to ten follows at offset
// 24, and the text starts at offset 34; the record checks below use both offsets.
const char kStamp[] = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )";

TEST(LogServiceFilter, ThresholdMemoryModeAndLevelRange) {
  // The rows show an inclusive threshold (at 4, level 3 is dropped and 4 passes), memory mode
  // dropping levels 0 and 1 even at threshold 0, and levels outside 0 to 6 being dropped whatever
  // the threshold.
  struct Case {
    int threshold;
    bool memoryMode;
    int level;
    bool passes;
  } cases[] = {
      {6, false, 4, false}, {4, false, 4, true},   {4, false, 3, false},    {4, false, 6, true},
      {0, true, 1, false},  {0, true, 0, false},   {0, true, 2, true},      {0, false, 1, true},
      {0, false, 7, false}, {0, false, -1, false}, {0, false, 1000, false},
  };
  LogService_SetSink(Capture);
  for (const Case& c : cases) {
    LogService_SetMemoryMode(c.memoryMode);
    LogService_SetLogLevel(c.threshold);
    // Stops here if the setter did not take effect, so that a wrong threshold is not reported as a
    // filter error.
    ASSERT_EQ(LogService_LogLevel.load(), c.threshold);
    g_captured.clear();
    LogService_Proxy_Log(c.level, __FILE__, __LINE__, "msg %d", c.level);
    EXPECT_EQ(g_captured.size(), c.passes ? 1u : 0u)
        << "threshold " << c.threshold << " memory " << c.memoryMode << " level " << c.level;
    // A failed size check above does not end the case, so the emptiness test keeps g_captured[0]
    // from reading an empty vector.
    if (c.passes && !g_captured.empty()) {
      EXPECT_EQ(g_captured[0].level, c.level);
      EXPECT_EQ(g_captured[0].text, "msg " + std::to_string(c.level));
    }
  }
  LogService_SetSink(nullptr);
}

TEST(LogServiceFilter, SetLogLevelIgnoresValuesOutsideRange) {
  EXPECT_EQ(LogService_LogLevel.load(), 6);
  LogService_SetLogLevel(3);
  // 3 differs from the starting value and from both ends of the range, so ignoring a bad value can
  // be told from resetting to 6 or clamping 7 to 6 and -1 to 0.
  for (int bad : {7, -1, 100, -100}) {
    LogService_SetLogLevel(bad);
    EXPECT_EQ(LogService_LogLevel.load(), 3) << bad;
  }
}

TEST(LogServiceFilter, TextIsCutTo2047Characters) {
  LogService_SetMemoryMode(false);
  LogService_SetLogLevel(0);
  LogService_SetSink(Capture);
  std::string big(5000, 'x');
  LogService_Proxy_Log(2, __FILE__, __LINE__, "%s", big.c_str());
  LogService_SetSink(nullptr);
  // Nothing is cleared in this case, so the count of 1 relies on g_captured being empty on entry.
  // The threshold case leaves it so, since its last row is dropped after a clear.
  ASSERT_EQ(g_captured.size(), 1u);
  EXPECT_EQ(g_captured[0].text, std::string(2047, 'x'));
}

TEST(LogServiceFile, NothingIsWrittenBeforeInitOrBelowThreshold) {
  testsupport::TempDir dir;
  LogService_SetMemoryMode(false);
  LogService_Proxy_Log(4, __FILE__, __LINE__, "before init");  // threshold 6
  LogService_SetLogLevel(4);
  LogService_Proxy_Log(4, __FILE__, __LINE__, "before init");  // writer not started
  // Back at 6 before Init, so the record after it is stopped by the threshold alone and
  // LogService_DeInit leaves no closing record. The log directory then stays empty or is not
  // created at all; ListDir treats both alike.
  LogService_SetLogLevel(6);
  ASSERT_EQ(LogService_Init(dir.path().c_str()), 0);
  LogService_Proxy_Log(4, __FILE__, __LINE__, "below threshold");
  LogService_DeInit();
  EXPECT_TRUE(ListDir(dir / "log").empty());
  EXPECT_EQ(LogService_Init(nullptr), 2);
}

TEST(LogServiceFile, UnusableLogDirectoryDropsRecordsQuietly) {
  testsupport::TempDir dir;
  // A regular file stands where the base directory should be, so no log directory can be made
  // below it. Init still returns 0: the caller learns nothing of the failure, and it shows only in
  // the empty CurrentFile.
  const std::string notDir = dir / "plainfile";
  std::ofstream(notDir) << "x";
  LogService_SetMemoryMode(false);
  ASSERT_EQ(LogService_Init(notDir.c_str()), 0);
  LogService_SetLogLevel(2);
  for (int i = 0; i < 100; ++i) LogService_Proxy_Log(3, __FILE__, __LINE__, "lost %d", i);
  LogService_DeInit();
  EXPECT_EQ(platform::LogWriter::Instance()->CurrentFile(), "");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"plainfile"});
}

TEST(LogServiceFile, RecordFormatAndFileName) {
  testsupport::TempDir dir;
  LogService_SetMemoryMode(false);
  ASSERT_EQ(LogService_Init(dir.path().c_str()), 0);
  LogService_SetLogLevel(2);
  const int line = __LINE__ + 1;
  // The three calls cover a path that is reduced to its base name, a null file that leaves out the
  // "(file):line" part, and a text too long for one record.
  LogService_Proxy_Log(4, "/some/dir/Source.cpp", line, "hello %d", 42);
  LogService_Proxy_Log(2, nullptr, 7, "no file");
  LogService_Proxy_Log(3, "plain.cpp", 9, "%s", std::string(3000, 'y').c_str());
  LogService_DeInit();

  std::vector<std::string> files = ListDir(dir / "log");
  ASSERT_EQ(files.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(files[0], m, kFileName)) << files[0];
  EXPECT_EQ(m[1].str(), "001");

  std::vector<std::string> recs = Records(ReadFile(dir / "log" + "/" + files[0]));
  // Three records from the calls above and the closing one that LogService_DeInit writes at this
  // threshold.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_TRUE(std::regex_match(
      recs[0], std::regex(std::string("^") + kStamp + "LOG_ERROR hello 42 \\(Source\\.cpp\\):" +
                          std::to_string(line) + " \r\n$")))
      << recs[0];
  EXPECT_TRUE(
      std::regex_match(recs[1], std::regex(std::string("^") + kStamp + "LOG_INFO  no file \r\n$")))
      << recs[1];
  // Cut to 2047 characters, still ending the record.
  EXPECT_EQ(recs[2].size(), 2047u);
  // Here 2047 counts the whole record, not just the message as in the sink case. With 24
  // characters of stamp, 10 of level and 2 of record end, at most 2011 of the 3000 'y' characters
  // remain.
  EXPECT_EQ(recs[2].compare(24, 10, "LOG_WARN  "), 0) << recs[2].substr(0, 40);
  EXPECT_EQ(recs[3].find("log service stop"), 34u) << recs[3];
}

TEST(LogServiceFile, RollsToNextFileAtSizeLimit) {
  testsupport::TempDir dir;
  LogService_SetMemoryMode(false);
  ASSERT_EQ(LogService_Init(dir.path().c_str()), 0);
  // Set after Init, because Init configures a limit of its own.
  platform::LogWriter::Instance()->SetFileSizeLimitBytes(4096);
  LogService_SetLogLevel(2);
  // A record comes to about 115 bytes, so 35 fit in 4096 and 300 need about nine files. The checks
  // below ask for at least five files and more than 3500 bytes in a full one, which leaves room
  // for small changes in the format.
  const int kCount = 300;
  for (int i = 0; i < kCount; ++i)
    LogService_Proxy_Log(2, __FILE__, __LINE__, "record %04d %s", i, std::string(40, 'r').c_str());
  // Keeps the closing record out of the last file. Records already accepted are still written, as
  // the final count shows.
  LogService_SetLogLevel(6);
  LogService_DeInit();

  std::vector<std::string> files = ListDir(dir / "log");
  ASSERT_GE(files.size(), 5u);
  int seq = 0;
  for (size_t f = 0; f < files.size(); ++f) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(files[f], m, kFileName)) << files[f];
    EXPECT_EQ(std::stoi(m[1].str()), static_cast<int>(f + 1));
    const std::string text = ReadFile(dir / "log" + "/" + files[f]);
    EXPECT_LE(text.size(), 4096u);
    // The comparison is used as 0 or 1: for the last file the bound becomes 0, so that file only
    // has to be non-empty.
    EXPECT_GT(text.size(), 3500u * (f + 1 < files.size()));  // every file but the last is full
    for (const std::string& r : Records(text)) {
      char expect[32];
      snprintf(expect, sizeof(expect), "record %04d ", seq);
      // seq moves on only when the expected number turns up. If record 7 were lost or came late,
      // seq would stay at 7 and the final count would fail, so one counter checks both
      // completeness and order across files.
      if (r.find(expect) != std::string::npos) ++seq;
    }
  }
  EXPECT_EQ(seq, kCount);
}

TEST(LogServiceFile, ManyThreadsLoseAndInterleaveNothing) {
  testsupport::TempDir dir;
  LogService_SetMemoryMode(false);
  ASSERT_EQ(LogService_Init(dir.path().c_str()), 0);
  LogService_SetLogLevel(2);
  const int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        LogService_Proxy_Log(3, __FILE__, __LINE__, "thread %d seq %d end", t, i);
    });
  // The threads are joined before DeInit, so no logging call can still be running when the service
  // stops.
  for (std::thread& th : threads) th.join();
  LogService_DeInit();

  // The whole record has to match, so two records mixed into one would fail here.
  const std::regex rec(
      std::string("^") + kStamp +
      R"(LOG_WARN  thread (\d+) seq (\d+) end \(LogService_test\.cpp\):\d+ \r\n$)");
  // The sequence number due next for each thread. Order is checked within a thread only, since the
  // threads may interleave freely.
  std::vector<int> next(kThreads, 0);
  int matched = 0;
  for (const std::string& r : AllRecords(dir / "log" + "/")) {
    std::smatch m;
    // Skips the service's own records, such as the closing one.
    if (r.find("log service") != std::string::npos) continue;
    ASSERT_TRUE(std::regex_match(r, m, rec)) << r;
    const int t = std::stoi(m[1].str()), i = std::stoi(m[2].str());
    // Has to stop the case, because t is used as an index into next.
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]) << "thread " << t;  // in order and none lost
    // Continues from the number actually seen, so a single gap is reported once and not again for
    // the records after it.
    next[t] = i + 1;
    ++matched;
  }
  EXPECT_EQ(matched, kThreads * kEach);
}

// Builds a log file name for a given time, in local time and to the minute. tm_year counts from
// 1900 and tm_mon from 0, hence the additions; index 3 ends the name in "_003.log".
std::string NameAt(time_t when, int index) {
  struct tm tm;
  localtime_r(&when, &tm);
  char name[64];
  snprintf(name, sizeof(name), "log_%04d%02d%02d%02d%02d_000001_%03d.log", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, index);
  return name;
}

// The content does not matter. Files made here have a current modification time, so the age that
// LogClear acts on in these cases can come only from the name.
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(LogServiceClear, KeepsOldFilesUntilANewerOneExists) {
  testsupport::TempDir dir;
  // No record, so the writer opens no file of its own in the directory.
  LogService_SetLogLevel(LOG_FATAL);
  ASSERT_EQ(LogService_Init(dir.path().c_str()), 0);
  const std::string logDir = dir / "log";
  // With no record written the directory may not exist yet. The result is ignored because it may
  // also be there already.
  mkdir(logDir.c_str(), 0755);
  const std::vector<std::string> old = {"log_202001010000_000001_001.log",
                                        "log_202001010000_000001_002.log"};
  // Near misses of the name pattern: a wrong prefix, something after ".log", junk behind the
  // index, a missing index. They have to survive even though several carry an old date.
  const std::vector<std::string> foreign = {"log_x.log",
                                            "mylog_202001010000_000001_001.log",
                                            "log_202001010000_000001_001.log.bak",
                                            "log_202001010000_000001_001junk.log",
                                            "log_202001010000_000001.log",
                                            "notes.txt"};
  for (const std::string& n : old) Touch(logDir + "/" + n);
  for (const std::string& n : foreign) Touch(logDir + "/" + n);
  mkdir((logDir + "/log_201901010000_000001_001.log").c_str(), 0755);  // a directory

  // 10080 minutes are seven days. Both matching files are older, but with no newer one beside them
  // they stay, so the last logs are not lost.
  LogService_LogClear(10080);
  EXPECT_EQ(ListDir(logDir).size(), old.size() + foreign.size() + 1) << "all old: none deleted";

  const std::string fresh = NameAt(time(nullptr), 3);
  const std::string eightDays = NameAt(time(nullptr) - 8 * 24 * 3600, 4);
  const std::string sixDays = NameAt(time(nullptr) - 6 * 24 * 3600, 5);
  Touch(logDir + "/" + fresh);
  Touch(logDir + "/" + eightDays);
  Touch(logDir + "/" + sixDays);
  LogService_LogClear(-1);
  LogService_LogClear(2000000000);  // older than the epoch: nothing to do
  // The 4 are the directory with a log name and the three files just made.
  EXPECT_EQ(ListDir(logDir).size(), old.size() + foreign.size() + 4);

  LogService_LogClear(10080);
  // What goes is the two files from 2020 and the one of eight days ago, now that a newer file
  // exists. The directory stays although its name is old enough.
  std::vector<std::string> expect = foreign;
  expect.push_back("log_201901010000_000001_001.log");
  expect.push_back(fresh);
  expect.push_back(sixDays);
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(ListDir(logDir), expect);
  LogService_DeInit();
}

// Files opened in the minute seven days ago are kept; those of the minute
// before are removed.
TEST(LogServiceClear, CutoffIsSevenDaysToTheMinute) {
  testsupport::TempDir dir;
  LogService_SetLogLevel(LOG_FATAL);
  ASSERT_EQ(LogService_Init(dir.path().c_str()), 0);
  const std::string logDir = dir / "log";
  mkdir(logDir.c_str(), 0755);
  bool sameMinute = false;
  for (int attempt = 0; attempt < 3 && !sameMinute; ++attempt) {
    // Removes what an earlier attempt left, since its names belong to another minute and would
    // upset the comparison.
    for (const std::string& n : ListDir(logDir)) unlink((logDir + "/" + n).c_str());
    const time_t now = time(nullptr);
    const time_t cutoff = now - 10080 * 60;
    // The two names lie one minute apart, the smallest step a name can show, on either side of the
    // cutoff.
    const std::string atCutoff = NameAt(cutoff, 1), before = NameAt(cutoff - 60, 2);
    const std::string fresh = NameAt(now, 3);
    for (const std::string& n : {atCutoff, before, fresh}) Touch(logDir + "/" + n);
    LogService_LogClear(10080);
    // The cutoff moves with the clock: only a run within one minute counts.
    sameMinute = time(nullptr) / 60 == now / 60;
    if (!sameMinute) continue;
    std::vector<std::string> expect = {atCutoff, fresh};
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(ListDir(logDir), expect);
  }
  // Fails if all three attempts ran across a minute change, so the case cannot pass without having
  // compared anything.
  EXPECT_TRUE(sameMinute);
  LogService_DeInit();
}

}  // namespace
