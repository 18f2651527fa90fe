/*
 * Runs the report queue singleton against two kinds of receiver: the fixture cases install a stub
 * sender that logs URLs and answers from a script, and the HttpReportDelivery cases use loopback
 * addresses. A case queues reports, starts the worker, waits until they went out and then compares
 * GlobalInfo::Report_Seq_ID with its earlier value, since a delivery moves that number by one. The
 * queue, the number and the stub's globals belong to the process, so checks on the number are
 * relative, while those on the stub's log count from its start.
 */
#include "HttpReport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "GlobalInfo.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/CGIRequester.h"
#include "support/HttpQuery.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackTcpPeer.h"
#include "support/OwnProcess.h"

// These cases need a process of their own: they rely on process-wide state
// (singletons, global figures) that other cases change.
VIDHUB_OWN_PROCESS("HttpReportTest.RefusesNullUrlsAndSkipsEmptyOnes");
VIDHUB_OWN_PROCESS("HttpReportTest.SendsInQueueOrderOneAtATimeIncludingReportsQueuedBeforeStart");
VIDHUB_OWN_PROCESS("HttpReportTest.StopOnAnIdleQueueReturnsAndLeavesLaterReportsQueued");

namespace {

using testsupport::LoopbackHttpServer;

// A sender that records each URL, answers from a script and notes whether
// two deliveries ever overlap.
std::mutex g_lock;
// No case clears this log, so a check such as SentCount() == 0 holds only while nothing was sent
// earlier in the process.
std::vector<std::string> g_sent;
// Entry i answers the i-th send of the process. It is filled before Start, while no worker reads
// it; sends past its end get 0, which counts as delivered.
std::vector<int> g_script;
std::atomic<int> g_active{0};
std::atomic<bool> g_overlap{false};
int g_delayMs = 0;

int StubSender(const char* url) {
  // fetch_add gives the count from before this call, so anything but 0 means another delivery is
  // still inside. The flag is never reset, so even a short overlap stays visible.
  if (g_active.fetch_add(1) != 0) g_overlap = true;
  if (g_delayMs > 0) usleep(g_delayMs * 1000);
  int result;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    result = g_sent.size() < g_script.size() ? g_script[g_sent.size()] : 0;
    g_sent.push_back(url);
  }
  g_active.fetch_sub(1);
  return result;
}

size_t SentCount() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_sent.size();
}

// Waits until the sequence number reaches value, then a little longer so
// that an extra increment would show.
int64_t SettledSeq(int64_t value) {
  for (int i = 0; i < 400 && GlobalInfo::Report_Seq_ID.load() < value; ++i) usleep(5000);
  usleep(50000);
  return GlobalInfo::Report_Seq_ID.load();
}

// Polls every 5 ms, 600 times by default, with one last look when the time is up. The stub logs a
// URL before it returns its result, so true here does not mean that the sequence number has moved;
// SettledSeq covers that.
bool WaitSent(size_t n, int ms = 3000) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (SentCount() >= n) return true;
    usleep(5000);
  }
  return SentCount() >= n;
}

class HttpReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpReport::SetSender(&StubSender);
    report = publiclib::Singleton<HttpReport>::GetInstance();
    ASSERT_NE(report, nullptr);
  }
  void TearDown() override {
    // Stop comes first so that the worker does not change senders in the middle of its queue.
    report->Stop();
    HttpReport::SetSender(nullptr);
  }
  HttpReport* report = nullptr;
};

}  // namespace

TEST_F(HttpReportTest, DeliveredOnlyForSuccessAndTheTwoBufferlessAnswers) {
  // 0, 4618 and 4621 are what a 200/206 answer gives without an answer
  // buffer; every other result is a failed delivery.
  struct Case {
    int result;
    bool delivered;
  } cases[] = {{0, true},
               {publiclib::CGI_ERR_BODY_TOO_LARGE, true},
               {publiclib::CGI_ERR_NO_CONTENT_LENGTH, true},
               {publiclib::CGI_ERR_URL, false},
               {publiclib::CGI_ERR_DNS, false},
               {publiclib::CGI_ERR_CONNECT, false},
               {publiclib::CGI_ERR_RECV, false},
               {publiclib::CGI_ERR_SELECT_TIMEOUT, false},
               {publiclib::CGI_ERR_HTTP_STATUS, false},
               {publiclib::CGI_ERR_CLOSED, false},
               {-1, false}};
  int64_t expected = GlobalInfo::Report_Seq_ID.load();
  for (const Case& c : cases) {
    // Script and queue are filled in the same order, so result i answers URL i. Three of the 11
    // results count as delivered, so the number must rise by exactly 3.
    g_script.push_back(c.result);
    if (c.delivered) ++expected;
  }
  ASSERT_EQ(report->Start(), 0);
  for (size_t i = 0; i < g_script.size(); ++i)
    ASSERT_EQ(report->DoHttpGetReport(("http://h/r" + std::to_string(i)).c_str()), 0);
  ASSERT_TRUE(WaitSent(g_script.size()));
  EXPECT_EQ(SettledSeq(expected), expected);
  EXPECT_EQ(SentCount(), g_script.size()) << "a failed report was retried";
}

TEST_F(HttpReportTest, SendsInQueueOrderOneAtATimeIncludingReportsQueuedBeforeStart) {
  g_delayMs = 20;
  // Queued before the worker runs: they wait.
  ASSERT_EQ(report->DoHttpGetReport("http://h/a"), 0);
  ASSERT_EQ(report->DoHttpPostReport("http://h/b", nullptr, 5), 0);
  usleep(50000);
  EXPECT_EQ(SentCount(), 0u);
  ASSERT_EQ(report->Start(), 0);
  ASSERT_EQ(report->Start(), 0) << "a second start is harmless";
  ASSERT_EQ(report->DoHttpPostReport("http://h/c", "body", 4), 0);
  ASSERT_EQ(report->DoHttpGetReport("http://h/d"), 0);
  ASSERT_TRUE(WaitSent(4));
  // Taken after WaitSent, which locks g_lock itself; std::mutex is not recursive.
  std::lock_guard<std::mutex> lock(g_lock);
  EXPECT_EQ(g_sent,
            (std::vector<std::string>{"http://h/a", "http://h/b", "http://h/c", "http://h/d"}));
  EXPECT_FALSE(g_overlap.load());
}

TEST_F(HttpReportTest, RefusesNullUrlsAndSkipsEmptyOnes) {
  EXPECT_EQ(report->DoHttpGetReport(nullptr), 2);
  EXPECT_EQ(report->DoHttpPostReport(nullptr, "x", 1), 2);
  EXPECT_EQ(report->QueuedCount(), 0u);
  const int64_t before = GlobalInfo::Report_Seq_ID.load();
  // The empty URL is accepted with 0 and comes ahead of the real one. Once the real one is sent
  // the empty one has been passed over, and the number rises by 1, not 2.
  ASSERT_EQ(report->DoHttpGetReport(""), 0);
  ASSERT_EQ(report->DoHttpGetReport("http://h/x"), 0);
  ASSERT_EQ(report->Start(), 0);
  ASSERT_TRUE(WaitSent(1));
  EXPECT_EQ(SettledSeq(before + 1), before + 1);
  EXPECT_EQ(SentCount(), 1u) << "an empty URL is not sent";
}

TEST_F(HttpReportTest, StopOnAnIdleQueueReturnsAndLeavesLaterReportsQueued) {
  ASSERT_EQ(report->Start(), 0);
  // Gives the worker time to find the queue empty, so Stop has to end a worker that is waiting.
  usleep(20000);
  EXPECT_EQ(report->Stop(), 0);
  ASSERT_EQ(report->DoHttpGetReport("http://h/late"), 0);
  usleep(30000);
  EXPECT_EQ(SentCount(), 0u);
  EXPECT_EQ(report->QueuedCount(), 1u);
  // A restart sends what waited.
  ASSERT_EQ(report->Start(), 0);
  EXPECT_TRUE(WaitSent(1));
}

TEST_F(HttpReportTest, CompletionCallbackWithoutUserDoesNothing) {
  EXPECT_EQ(HttpReport::OnHttpReportCompleted(nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(HttpReport::OnHttpReportCompleted(report, 0, nullptr, 0), 0);
  EXPECT_EQ(report->notifyNextReport(), 0);
}

// The real requester against the loopback HTTP fake: every 200 or 206 answer
// moves the sequence number, whatever its body; no other answer does, and
// nothing is retried.
TEST(HttpReportDelivery, MovesTheSequenceOnlyFor200And206) {
  struct Case {
    std::string answer;
    bool delivered;
  } cases[] = {
      {LoopbackHttpServer::Answer(200, "accepted"), true},
      {LoopbackHttpServer::Head(200), true},  // no Content-Length
      {LoopbackHttpServer::Answer(206, "x"), true},
      {LoopbackHttpServer::Answer(404, "no"), false},
      {LoopbackHttpServer::Answer(500, ""), false},
      {LoopbackHttpServer::Answer(204, ""), false},
  };
  HttpReport* report = publiclib::Singleton<HttpReport>::GetInstance();
  ASSERT_EQ(report->Start(), 0);
  for (const Case& c : cases) {
    // A fresh server per answer lets Connections() count this answer alone. The close also marks
    // the end of the reply that has no Content-Length.
    LoopbackHttpServer server({{LoopbackHttpServer::Send(c.answer), LoopbackHttpServer::Close()}});
    ASSERT_TRUE(server.Ok());
    const int64_t before = GlobalInfo::Report_Seq_ID.load();
    ASSERT_EQ(report->DoHttpGetReport(server.Url("/kvcollect?KivaId=1").c_str()), 0);
    ASSERT_TRUE(server.WaitRequests(1, 3000)) << c.answer;
    // A delivery is polled for up to 1 s. A refusal leaves nothing to wait for, so a fixed 150 ms
    // gives a wrong increment time to show.
    if (c.delivered)
      for (int i = 0; i < 200 && GlobalInfo::Report_Seq_ID.load() == before; ++i) usleep(5000);
    else
      usleep(150000);
    EXPECT_EQ(GlobalInfo::Report_Seq_ID.load(), before + (c.delivered ? 1 : 0)) << c.answer;
    EXPECT_EQ(server.Connections(), 1) << "retried: " << c.answer;
    EXPECT_EQ(testsupport::RequestTarget(server.Requests()[0]), "/kvcollect?KivaId=1");
  }
  report->Stop();
}

// Both reports are queued before Start, the dead address first. A rise of exactly 1 then means
// that the second was counted and the first was not, and that a failed connection does not hold up
// the queue.
TEST(HttpReportDelivery, DeadServerDoesNotMoveTheSequence) {
  testsupport::ClosedTcpPort closed;
  LoopbackHttpServer after({{LoopbackHttpServer::Send(LoopbackHttpServer::Answer(200, "ok"))}});
  HttpReport* report = publiclib::Singleton<HttpReport>::GetInstance();
  const int64_t before = GlobalInfo::Report_Seq_ID.load();
  ASSERT_EQ(report->DoHttpGetReport(
                ("http://127.0.0.1:" + std::to_string(closed.Port()) + "/kvcollect?a=1").c_str()),
            0);
  // The next report shows the worker went past the dead one.
  ASSERT_EQ(report->DoHttpGetReport(after.Url("/kvcollect?a=2").c_str()), 0);
  ASSERT_EQ(report->Start(), 0);
  ASSERT_TRUE(after.WaitRequests(1, 5000));
  // WaitRequests sees the request arrive, but the number moves only after the answer has been read
  // back.
  for (int i = 0; i < 200 && GlobalInfo::Report_Seq_ID.load() == before; ++i) usleep(5000);
  EXPECT_EQ(GlobalInfo::Report_Seq_ID.load(), before + 1);
  report->Stop();
}
