// Counters that report builders take while other threads count, and the
// report sequence number that two report paths move at once: no count may
// be lost. Each loop runs until the two sides have provably overlapped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "GlobalInfo.h"
#include "HttpReport.h"
#include "ORBReportHelper.h"
#include "publiclib/Singleton.h"
#include "support/WaitFor.h"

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
  const int64_t kMinCounts = 200000, kMaxCounts = 20000000;
  const int kMinTakes = 50;  // objects that took a non-zero count
  std::atomic<int> takes{0};
  std::atomic<bool> done{false};
  int64_t counted = 0;
  std::thread counter([&] {
    while (counted < kMaxCounts && (counted < kMinCounts || takes.load() < kMinTakes)) {
      GlobalInfo::ReceivePunchCounter.fetch_add(1);
      GlobalInfo::RejectPunchCounter.fetch_add(2);
      GlobalInfo::updateHttpDownloadSize(3);
      ++counted;
    }
    done = true;
  });
  int64_t receive = 0, reject = 0, http = 0;
  while (!done.load()) {
    // Only this thread takes, so a count seen here is in the next object.
    const bool pending = GlobalInfo::ReceivePunchCounter.load() > 0;
    std::string out;
    ORBReportHelper::genPeriodReportJSONStr(0, 0, 0, 0, out);
    receive += JsonNumber(out, "Receive_Punch_Count");
    reject += JsonNumber(out, "Reject_Punch_Count");
    http += JsonNumber(out, "http_download_size");
    if (pending) takes.fetch_add(1);
  }
  counter.join();
  EXPECT_GE(takes.load(), kMinTakes);
  EXPECT_EQ(receive + GlobalInfo::ReceivePunchCounter.load(), counted);
  EXPECT_EQ(reject + GlobalInfo::RejectPunchCounter.load(), 2 * counted);
  EXPECT_EQ(http + GlobalInfo::getAndResetHttpDownloadSize(), 3 * counted);
}

// The upload object moves the sequence number on its caller's thread while
// the report queue moves it for each delivery on its worker: every move
// counts.
TEST(ReportConcurrency, SequenceMovesFromBothReportPathsAreAllKept) {
  GlobalInfo::Report_Seq_ID = 0;
  g_delivered = 0;
  HttpReport::SetSender(&CountingSender);
  HttpReport* queue = publiclib::Singleton<HttpReport>::GetInstance();
  const int kReports = 30000;
  for (int i = 0; i < kReports; ++i) ASSERT_EQ(queue->DoHttpGetReport("http://127.0.0.1:9/r"), 0);

  std::atomic<bool> started{false}, stop{false};
  int64_t built = 0;
  std::thread builder([&] {
    std::string out;
    while (!stop.load()) {
      ORBReportHelper::genReportJSONStr(1, 1, out);
      ++built;
      started = true;
    }
  });
  // Every delivery happens while the builder runs.
  ASSERT_TRUE(testsupport::WaitFor([&] { return started.load(); }, 3000));
  ASSERT_EQ(queue->Start(), 0);
  const bool all = testsupport::WaitFor([&] { return g_delivered.load() == kReports; }, 60000);
  stop = true;
  builder.join();
  queue->Stop();
  HttpReport::SetSender(nullptr);
  ASSERT_TRUE(all) << g_delivered.load() << " of " << kReports << " delivered";
  EXPECT_GT(built, 0);
  EXPECT_EQ(GlobalInfo::Report_Seq_ID.load(), kReports + built);
}
