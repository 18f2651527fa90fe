/*
 * Checks the crash handler by letting forked children die and reading the crashinfo.log they leave
 * behind. CrashChild installs the handler in the child, runs the crash there and hands the exit
 * status to the parent, which expects 255 and then looks at the file's text. The last two cases
 * also call the handler's functions in the test process: one consumes a report left by a child,
 * the other checks how the path is set. That path is process-wide state, so it has to be installed
 * before a report is read back.
 */
#include "CrashHandler.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/FileBytes.h"
#include "support/OwnProcess.h"
#include "support/TempDir.h"

// These cases need a process of their own: they rely on process-wide state
// (singletons, global figures) that other cases change.
VIDHUB_OWN_PROCESS("CrashHandler.PathDefaultsAndTooLongDirectoryIsRefused");

#if defined(__SANITIZE_ADDRESS__)
#define VIDHUB_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define VIDHUB_SANITIZED 1
#endif
#endif

namespace {

using testsupport::ReadFile;

using testsupport::Exists;

// Runs crash in a child that installed the handler for dir; answers the
// child's exit status, or -1 when it did not exit normally.
template <class F>
int CrashChild(const std::string& dir, F crash) {
  // The fork keeps the fatal signal out of the test runner, and the path installed in the child
  // does not reach the parent.
  pid_t pid = fork();
  if (pid == 0) {
    crash_handler_install(dir.c_str());
    crash();
    // _exit skips exit handlers and stdio flushing, which could repeat output the parent had
    // buffered; 3 cannot be confused with the 255 expected from the handler.
    _exit(3);  // the handler did not run
  }
  int status = 0;
  // -2 sets a failed wait apart from -1, which stands for a child killed by a signal.
  if (waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CrashHandler, WritesThreeLinesForEachSignalAndEndsWith255) {
  testsupport::TempDir dir;
  const struct {
    int sig;
    const char* name;
  } cases[] = {{SIGSEGV, "SIGSEGV"}, {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"},
               {SIGFPE, "SIGFPE"},   {SIGBUS, "SIGBUS"}, {SIGTRAP, "SIGTRAP"}};
  const std::string file = dir / "crashinfo.log";
  for (const auto& c : cases) {
    const long before = static_cast<long>(time(nullptr));
    // The signals share one file. Since the match below must cover the whole text, a report
    // appended to the previous one would fail.
    ASSERT_EQ(CrashChild(dir.path(), [&] { raise(c.sig); }), 255) << c.name;
    // time() may read a coarse clock that lags the handler's by a tick.
    const long after = static_cast<long>(time(nullptr)) + 1;
    const std::string text = ReadFile(file);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(text, m,
                         std::regex(std::string(R"(tid:\d+ time (\d+)\nsignal )") + c.name + " " +
                                    std::to_string(c.sig) + R"(\naddr (\(nil\)|0x[0-9a-f]+)\n)")))
        << text;
    const long stamp = std::stol(m[1].str());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
}

TEST(CrashHandler, ThreadsFaultingTogetherLeaveOneWholeFile) {
  testsupport::TempDir dir;
  ASSERT_EQ(CrashChild(dir.path(),
                       [] {
                         std::atomic<bool> go{false};
                         std::vector<std::thread> threads;
                         for (int i = 0; i < 4; ++i)
                           threads.emplace_back([&go] {
                             // The threads spin until go is set so that their signals come close
                             // together. If the handler let them continue, the joins would finish
                             // and CrashChild would give 3.
                             while (!go.load()) {
                             }
                             raise(SIGBUS);
                           });
                         go = true;
                         for (std::thread& t : threads) t.join();
                       }),
            255);
  // A second report, or lines mixed from two threads, would not fit this whole-text match.
  EXPECT_TRUE(std::regex_match(ReadFile(dir / "crashinfo.log"),
                               std::regex(R"(tid:\d+ time \d+\nsignal SIGBUS 7\naddr \S+\n)")));
}

#if !defined(VIDHUB_SANITIZED)
TEST(CrashHandler, RealFaultRecordsTheFaultAddress) {
  testsupport::TempDir dir;
  ASSERT_EQ(CrashChild(dir.path(),
                       [] {
                         // Address 0x10 lies in the first page, which is normally unmapped, so the
                         // write raises SIGSEGV and the report must show that address.
                         volatile uintptr_t where = 0x10;  // opaque to the compiler
                         *reinterpret_cast<volatile int*>(where) = 1;
                       }),
            255);
  const std::string text = ReadFile(dir / "crashinfo.log");
  EXPECT_NE(text.find("\nsignal SIGSEGV 11\naddr 0x10\n"), std::string::npos) << text;
}
#endif

TEST(CrashHandler, CrashTextIsConsumedOnce) {
  testsupport::TempDir dir;
  ASSERT_EQ(CrashChild(dir.path(), [] { abort(); }), 255);
  // The child's install ended with the child, so the parent must set the same directory before it
  // can read the report.
  ASSERT_EQ(crash_handler_install(dir.path().c_str()), 0);
  char buffer[2048] = {};
  const char* text = crash_handler_get_last_crash_once(buffer, sizeof(buffer));
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find("signal SIGABRT 6\n"), std::string::npos);
  EXPECT_FALSE(Exists(dir / "crashinfo.log"));
  EXPECT_EQ(crash_handler_get_last_crash_once(buffer, sizeof(buffer)), nullptr);

  // A small buffer gets a NUL-terminated prefix; an empty file gives null.
  std::ofstream(dir / "crashinfo.log") << "tid:1 time 2\nsignal SIGSEGV 11\naddr (nil)\n";
  // Eight bytes leave room for seven characters and the NUL, hence "tid:1 t".
  char small[8];
  ASSERT_EQ(crash_handler_get_last_crash_once(small, sizeof(small)), small);
  EXPECT_STREQ(small, "tid:1 t");
  std::ofstream(dir / "crashinfo.log").flush();
  // Shows that the null below comes from an empty file and not from a missing one; the empty file
  // must be removed as well.
  ASSERT_TRUE(Exists(dir / "crashinfo.log"));
  EXPECT_EQ(crash_handler_get_last_crash_once(buffer, sizeof(buffer)), nullptr);
  EXPECT_FALSE(Exists(dir / "crashinfo.log"));
}

TEST(CrashHandler, PathDefaultsAndTooLongDirectoryIsRefused) {
  EXPECT_STREQ(crash_handler_path(), "crashinfo.log");
  EXPECT_EQ(crash_handler_install(nullptr), 0);
  EXPECT_STREQ(crash_handler_path(), "crashinfo.log");

  // 497 characters, the '/', 13 for the file name and the NUL fill 512 exactly; the 498 used
  // further down would need 513.
  const std::string fits(512 - 1 - 14, 'd');  // dir + "/" + "crashinfo.log" + NUL == 512
  crash_handler_install(fits.c_str());
  EXPECT_EQ(std::string(crash_handler_path()), fits + "/crashinfo.log");

  // A known path is set first so that the refused install can be seen to leave it unchanged.
  crash_handler_install("/tmp");
  testing::internal::CaptureStderr();
  crash_handler_install(std::string(498, 'e').c_str());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(crash_handler_path(), "/tmp/crashinfo.log");
  EXPECT_NE(err.find("too long"), std::string::npos);
}

}  // namespace
