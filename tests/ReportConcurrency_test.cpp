// Counters that report builders take while other threads count, and the
// report sequence number that two report paths move at once: no count may
// be lost. Each loop runs until the two sides have provably overlapped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "GlobalInfo.h"
#include "HttpReport.h"
#include "ORBReportHelper.h"
#include "publiclib/Singleton.h"
#include "support/OwnProcess.h"
#include "support/WaitFor.h"

// These cases need a process of their own: they rely on process-wide state
// (singletons, global figures) that other cases change.
VIDHUB_OWN_PROCESS("ReportConcurrency.PeriodObjectLosesNoCountTakenWhileCounting");

namespace {

// The number after "key":" in a flat JSON object of strings.
int64_t JsonNumber(const std::string& json, const std::string& key) {
  const std::string pattern = "\"" + key + "\":\"";
  const size_t at = json.find(pattern);
  if (at == std::string::npos) return -1;
  return std::stoll(json.substr(at + pattern.size()));
}

std::atomic<int64_t> g_delivered{0};
int CountingSender(const char*) {
  g_delivered.fetch_add(1);
  return 0;
}

}  // namespace

// The period object takes the two punch counters and the HTTP download size
// while another thread keeps counting: each count is in exactly one object
// or still in its counter.
TEST(ReportConcurrency, PeriodObjectLosesNoCountTakenWhileCounting) {
  GlobalInfo::ReceivePunchCounter = 0;
  GlobalInfo::RejectPunchCounter = 0;
  GlobalInfo::getAndResetHttpDownloadSize();
  // Two threads count punches and one the HTTP bytes (under the global
  // lock) until enough objects have taken counts, so both sides overlap.
  // A slow tree ends the counting at the count or time bound instead; the
  // punch counters stay within their 32 bits.
  const int64_t kMinCounts = 100000, kMaxCounts = 200000000;
  const int kMinTakes = 20000;  // objects that took a non-zero punch count
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::atomic<int> takes{0};
  std::atomic<int> running{3};
  std::atomic<int64_t> punches{0}, httpCounts{0};
  auto countUntilDone = [&](const std::function<void()>& count, std::atomic<int64_t>& total) {
    int64_t mine = 0;
    while (mine < kMinCounts ||
           (takes.load() < kMinTakes && mine < kMaxCounts &&
            ((mine & 4095) != 0 || std::chrono::steady_clock::now() < deadline))) {
      count();
      ++mine;
    }
    total.fetch_add(mine);
    running.fetch_sub(1);
  };
  auto punch = [] {
    GlobalInfo::ReceivePunchCounter.fetch_add(1);
    GlobalInfo::RejectPunchCounter.fetch_add(2);
  };
  std::vector<std::thread> counters;
  counters.emplace_back(countUntilDone, punch, std::ref(punches));
  counters.emplace_back(countUntilDone, punch, std::ref(punches));
  counters.emplace_back(
      countUntilDone, [] { GlobalInfo::updateHttpDownloadSize(3); }, std::ref(httpCounts));
  int64_t receive = 0, reject = 0, http = 0;
  while (running.load() > 0) {
    // Only this thread takes, so a count seen here is in the next object.
    const bool pending = GlobalInfo::ReceivePunchCounter.load() > 0;
    std::string out;
    ORBReportHelper::genPeriodReportJSONStr(0, 0, 0, 0, out);
    receive += JsonNumber(out, "Receive_Punch_Count");
    reject += JsonNumber(out, "Reject_Punch_Count");
    http += JsonNumber(out, "http_download_size");
    if (pending) takes.fetch_add(1);
  }
  for (std::thread& t : counters) t.join();
  EXPECT_GE(takes.load(), 2) << "counting and taking did not overlap";
  EXPECT_EQ(receive + GlobalInfo::ReceivePunchCounter.load(), punches.load());
  EXPECT_EQ(reject + GlobalInfo::RejectPunchCounter.load(), 2 * punches.load());
  EXPECT_EQ(http + GlobalInfo::getAndResetHttpDownloadSize(), 3 * httpCounts.load());
}

// The upload object moves the sequence number on its caller's thread while
// the report queue moves it for each delivery on its worker: every move
// counts.
TEST(ReportConcurrency, SequenceMovesFromBothReportPathsAreAllKept) {
  GlobalInfo::Report_Seq_ID = 0;
  g_delivered = 0;
  HttpReport::SetSender(&CountingSender);
  HttpReport* queue = publiclib::Singleton<HttpReport>::GetInstance();
  const int kReports = 100000;
  for (int i = 0; i < kReports; ++i) ASSERT_EQ(queue->DoHttpGetReport("http://127.0.0.1:9/r"), 0);

  // Two builders, so the upload path also meets itself.
  const int64_t kMinBuilds = 200000;  // per builder
  std::atomic<int> started{0};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> built{0};
  auto build = [&] {
    std::string out;
    int64_t mine = 0;
    while (!stop.load() || mine < kMinBuilds) {
      ORBReportHelper::genReportJSONStr(1, 1, out);
      if (++mine == 1) started.fetch_add(1);
    }
    built.fetch_add(mine);
  };
  std::thread builders[2] = {std::thread(build), std::thread(build)};
  // Every delivery happens while the builders run.
  const bool running = testsupport::WaitFor([&] { return started.load() == 2; }, 3000);
  const bool all = running && queue->Start() == 0 &&
                   testsupport::WaitFor([&] { return g_delivered.load() == kReports; }, 60000);
  stop = true;
  for (std::thread& t : builders) t.join();
  queue->Stop();
  HttpReport::SetSender(nullptr);
  ASSERT_TRUE(all) << g_delivered.load() << " of " << kReports << " delivered";
  EXPECT_EQ(GlobalInfo::Report_Seq_ID.load(), kReports + built.load());
}
