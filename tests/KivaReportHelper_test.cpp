/*
 * Has KivaReportHelper build its upload, quality and finish reports, and compares what arrives
 * with the expected fields, order and values. The fixture points the helper at a loopback server
 * and starts the shared queue; a report is built in the calling thread, waits in the queue and
 * reaches the server, where Received reads it back by index. The host, key, sequence number and
 * device figures are process-wide, so a case sets those it checks or takes them from the report
 * itself. The last case swaps the network for a recording sender while threads keep counting.
 */
#include "KivaReportHelper.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GlobalInfo.h"
#include "HttpReport.h"
#include "p2p/p2pservice/base/P2PGlobalInfo.h"
#include "publiclib/Singleton.h"
#include "support/HttpQuery.h"
#include "support/LoopbackHttpServer.h"
#include "support/ReportVerify.h"

using testsupport::LoopbackHttpServer;
using testsupport::QueryPairs;

namespace {

std::string DecryptVerify(const std::string& verify, const std::string& key) {
  return testsupport::DecryptReportVerify(verify, key);
}

// Keeps order and repeats, so comparing the result also catches a moved or doubled field.
std::vector<std::string> Keys(const QueryPairs& pairs) {
  std::vector<std::string> keys;
  for (const auto& p : pairs) keys.push_back(p.first);
  return keys;
}

// The marker tells a field that is absent from one that is present but empty.
std::string Value(const QueryPairs& pairs, const std::string& key) {
  return testsupport::QueryValue(pairs, key, "<missing>");
}

// Reports go through the real queue and requester to a loopback server that
// answers every request with 200.
class KivaReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Ok());
    KivaReportHelper::ReportHost = "127.0.0.1";
    KivaReportHelper::ReportPort = server.Port();
    GlobalInfo::MacAddress = "001122AABBCC";
    GlobalInfo::DeviceNodeId = "0";
    queue = publiclib::Singleton<HttpReport>::GetInstance();
    ASSERT_EQ(queue->Start(), 0);
  }
  // The server is a member and is destroyed after this, so the worker is stopped while its peer
  // still exists.
  void TearDown() override { queue->Stop(); }

  // The n-th received request (0-based): its path and decoded query pairs.
  QueryPairs Received(size_t n, std::string* path = nullptr) {
    EXPECT_TRUE(server.WaitRequests(n + 1, 3000));
    const std::vector<std::string> requests = server.Requests();
    // A failed wait is recorded but does not return, so the index is checked before use; callers
    // then get an empty list.
    if (requests.size() <= n) return QueryPairs();
    const std::string target = testsupport::RequestTarget(requests[n]);
    EXPECT_FALSE(target.empty()) << "request line: " << requests[n];
    if (path != nullptr) *path = target.substr(0, target.find('?'));
    return testsupport::ParseQuery(target);
  }

  LoopbackHttpServer server{std::vector<LoopbackHttpServer::Response>{
      LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(200, "ok"))}};
  HttpReport* queue = nullptr;
};

}  // namespace

TEST(KivaReportHelperEncode, UinEncodingTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"0", "0"},
      {"AZaz09", "AZaz09"},
      {"a b.c", "a+b.c"},
      {"1.0.0.0107", "1.0.0.0107"},
      {"00-11_22~33", "00-11_22~33"},
      {"&x=1\r\n", "%26x%3D1%0D%0A"},
      {"*/?#%+:;@!'()", "%2A%2F%3F%23%25%2B%3A%3B%40%21%27%28%29"},
      {"\t\x01\x1f\x7f\x80\xff", "%09%01%1F%7F%80%FF"},
      {"", ""},
  };
  // Letters, digits and - . _ ~ pass through, a blank becomes +, and other bytes become % with two
  // capital hex digits. Bytes above 0x7F must stay at two digits, so 0x80 gives %80 even where
  // char is signed.
  for (const Case& c : cases) EXPECT_EQ(KivaReportHelper::UrlEncode(c.in), c.out) << c.in;
  EXPECT_EQ(KivaReportHelper::UrlEncode(static_cast<const char*>(nullptr)), "");
}

TEST_F(KivaReportTest, UploadInfoCarriesTheTemplateInOrderAndAVerifiableValue) {
  GlobalInfo::Report_Seq_ID = 41;
  // Sizes are set in bytes and sent in whole MiB, rounded down: 3 << 29 is 1536 MiB, and 5 MiB
  // plus 123 bytes is sent as 5.
  GlobalInfo::CacheSpaceSize = 3LL << 29;  // 1.5 GiB
  GlobalInfo::CacheDataSize = (5LL << 20) + 123;
  GlobalInfo::CacheUploadSize = 7LL << 20;
  GlobalInfo::DeviceNodeId = "node 1.x";
  // This and the upload size below need more than 32 bits, so a narrowed value would show in the
  // query.
  zmp2p::P2PGlobalInfo::PeerServerUin = 9876543210LL;
  zmp2p::P2PGlobalInfo::NatType = 3;
  KivaReportHelper::ReportUploadInfo(123456789012LL, 250);

  std::string path;
  const QueryPairs pairs = Received(0, &path);
  EXPECT_EQ(path, "/kvcollect");
  const std::vector<std::string> keys = {"KivaId",
                                         "Pwd",
                                         "router_p2p_ver",
                                         "report_seq_id",
                                         "router_mac",
                                         "uin",
                                         "p2p_content_type",
                                         "report_interval",
                                         "p2p_upload_size",
                                         "p2p_upload_duration",
                                         "p2p_upload_max_speed",
                                         "channel_id",
                                         "p2p_uin",
                                         "nat_type",
                                         "cache_space",
                                         "cache_data",
                                         "upload_data",
                                         "report_verify"};
  ASSERT_EQ(Keys(pairs), keys);
  const std::vector<std::string> values = {"5862",
                                           "517096395",
                                           GlobalInfo::AppVersion,
                                           "41",
                                           "001122AABBCC",
                                           "node 1.x",
                                           "1",
                                           "60",
                                           "123456789012",
                                           "60",
                                           "250",
                                           std::to_string(GlobalInfo::ChannelID),
                                           "9876543210",
                                           "3",
                                           "1536",
                                           "5",
                                           "7"};
  // values has 17 entries for 18 keys: report_verify comes last and is checked by decrypting it.
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(pairs[i].second, values[i]) << keys[i];
  // The decrypted text repeats the MAC, the sequence number, the upload size and a 60, joined by
  // semicolons, so it must agree with the plain fields of the same report.
  EXPECT_EQ(DecryptVerify(Value(pairs, "report_verify"), KivaReportHelper::ReportKey),
            "001122AABBCC;41;123456789012;60");
  // The uin travels encoded: a blank as '+', the dot as it is.
  EXPECT_NE(server.Requests()[0].find("&uin=node+1.x&"), std::string::npos);
  // A normal version goes out byte for byte.
  EXPECT_NE(server.Requests()[0].find("&router_p2p_ver=" + GlobalInfo::AppVersion + "&"),
            std::string::npos);
}

TEST_F(KivaReportTest, SequenceNumberMovesOnlyWithADelivery) {
  // Two reports while nothing was delivered carry the same number; the
  // delivery of the first two moves it for the third.
  queue->Stop();
  // With the queue stopped neither report can be delivered before the second is built, which fixes
  // both numbers at 7: the number is written when a report is built, not when it is sent.
  GlobalInfo::Report_Seq_ID = 7;
  KivaReportHelper::ReportUploadInfo(1, 1);
  KivaReportHelper::ReportUploadInfo(2, 1);
  ASSERT_EQ(queue->Start(), 0);
  EXPECT_EQ(Value(Received(0), "report_seq_id"), "7");
  EXPECT_EQ(Value(Received(1), "report_seq_id"), "7");
  // A request is seen before its answer is counted, so the third report waits up to 1 s for 7 + 2
  // = 9.
  for (int i = 0; i < 200 && GlobalInfo::Report_Seq_ID.load() < 9; ++i) usleep(5000);
  KivaReportHelper::ReportUploadInfo(3, 1);
  const QueryPairs third = Received(2);
  EXPECT_EQ(Value(third, "report_seq_id"), "9");
  EXPECT_EQ(DecryptVerify(Value(third, "report_verify"), KivaReportHelper::ReportKey),
            "001122AABBCC;9;3;60");
}

TEST_F(KivaReportTest, ReportKeySettingIsUsedAndPaddedToSixteenBytes) {
  KivaReportHelper::ReportKey = "0123456789abcdef";
  GlobalInfo::Report_Seq_ID = 0;
  KivaReportHelper::ReportUploadInfo(10, 1);
  EXPECT_EQ(DecryptVerify(Value(Received(0), "report_verify"), "0123456789abcdef"),
            "001122AABBCC;0;10;60");
  KivaReportHelper::ReportKey = "short";
  KivaReportHelper::ReportUploadInfo(11, 1);
  const QueryPairs second = Received(1);  // sent after the first was delivered
  // The number is taken from the report itself, since the first delivery may be counted before or
  // after this one was built.
  EXPECT_EQ(DecryptVerify(Value(second, "report_verify"), "short"),
            "001122AABBCC;" + Value(second, "report_seq_id") + ";11;60");
}

TEST_F(KivaReportTest, QualityReportSendsTheBlockInOrderAndZeroesIt) {
  PeriodReportData block;
  block.videoType = VIDEO_TYPE_PREPUSH;
  block.requestPrepushInfoTimes = 6;
  block.requestPrepushInfoFailTimes = 5;
  block.requestVinfoTimes = 4;
  block.requestVinfoFailTimes = 3;
  block.parseVinfoFailTimes = 2;
  block.downloadFailTimes = 1;
  GlobalInfo::DeviceNodeId = "n 1";
  KivaReportHelper::PrepushQualityPeriodReport(block);
  // Reporting takes the counts out of the block but leaves its type, so the same block can go on
  // counting for the next period.
  EXPECT_TRUE(KivaReportHelper::IsPeriodReportDataEmpty(block));
  EXPECT_EQ(block.videoType, VIDEO_TYPE_PREPUSH);

  const QueryPairs pairs = Received(0);
  const std::vector<std::string> keys = {"KivaId",
                                         "Pwd",
                                         "videoType",
                                         "requestPrepushInfoTimes",
                                         "requestPrepushInfoFailTimes",
                                         "requestVinfoTimes",
                                         "requestVinfoFailTimes",
                                         "parseVinfoFailTimes",
                                         "downloadFailTimes",
                                         "appVer",
                                         "uin",
                                         "_dc"};
  ASSERT_EQ(Keys(pairs), keys);
  const std::vector<std::string> values = {
      "8247", "3049517372", "5", "6", "5", "4", "3", "2", "1", GlobalInfo::AppVersion, "n 1"};
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(pairs[i].second, values[i]) << keys[i];
  // _dc has no fixed value, so its shape is checked: six decimals, as in 0.123456, make 8
  // characters.
  const std::string dc = pairs[11].second;
  ASSERT_EQ(dc.size(), 8u) << dc;  // "%f" of a value in [0, 1]
  EXPECT_TRUE(dc.compare(0, 2, "0.") == 0 || dc == "1.000000") << dc;
}

TEST_F(KivaReportTest, AllZeroQualityBlockSendsNothing) {
  // A running worker could empty the queue before QueuedCount is read.
  queue->Stop();
  PeriodReportData block;
  block.videoType = VIDEO_TYPE_FREE;
  EXPECT_TRUE(KivaReportHelper::IsPeriodReportDataEmpty(block));
  KivaReportHelper::PrepushQualityPeriodReport(block);
  EXPECT_EQ(queue->QueuedCount(), 0u);
  EXPECT_TRUE(KivaReportHelper::IsPeriodReportDataEmpty(block));
  block.downloadFailTimes = 1;
  EXPECT_FALSE(KivaReportHelper::IsPeriodReportDataEmpty(block));
  KivaReportHelper::PrepushQualityPeriodReport(block);
  EXPECT_EQ(queue->QueuedCount(), 1u);
}

TEST_F(KivaReportTest, FinishReportCarriesTheRecordInOrder) {
  PrepushTaskFinishReportData record;
  record.videoType = VIDEO_TYPE_PAID;
  strcpy(record.vid, "abcdefghijk");
  strcpy(record.keyid, "abcdefghijk.10203.hls");
  record.status = 3;
  record.errorCode = -42;
  KivaReportHelper::PrepushTaskFinishReport(&record);
  KivaReportHelper::PrepushTaskFinishReport(nullptr);

  const QueryPairs pairs = Received(0);
  const std::vector<std::string> keys = {"KivaId",    "Pwd",    "vid",       "keyid", "status",
                                         "videoType", "appVer", "errorCode", "uin",   "_dc"};
  ASSERT_EQ(Keys(pairs), keys);
  const std::vector<std::string> values = {
      "8248", "93562019", "abcdefghijk", "abcdefghijk.10203.hls", "3", "8", GlobalInfo::AppVersion,
      "-42",  "0"};
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(pairs[i].second, values[i]) << keys[i];
  // The null call came right after the real one; 100 ms give a second request time to show up.
  usleep(100000);
  EXPECT_EQ(server.Requests().size(), 1u) << "a null record sends nothing";
}

// Outside texts cannot add query fields or header lines: every one arrives
// encoded and decodes back to itself.
TEST_F(KivaReportTest, OutsideTextsArriveEncoded) {
  const std::string evil = "v&x=1\r\nX-Injected: 1";
  GlobalInfo::MacAddress = evil;
  GlobalInfo::DeviceNodeId = evil;
  KivaReportHelper::ReportUploadInfo(1, 1);

  PrepushTaskFinishReportData record;
  // The lengths, 11 and 9, leave out the closing NUL, so the case counts on the bytes that follow
  // in the record being zero.
  memcpy(record.vid, "a&x=1\r\nX: 2", 11);
  memcpy(record.keyid, "k b&y=2\r\n", 9);
  KivaReportHelper::PrepushTaskFinishReport(&record);

  // The queue keeps its order, so request 0 is the upload report and request 1 the finish report.
  for (size_t n = 0; n < 2; ++n) {
    const QueryPairs pairs = Received(n);
    for (const auto& p : pairs) {
      EXPECT_NE(p.first, "x");
      EXPECT_NE(p.first, "y");
    }
    const std::string request = server.Requests()[n];
    EXPECT_EQ(request.find("\r\nX-Injected"), std::string::npos);
    EXPECT_EQ(request.find("\r\nX: 2"), std::string::npos);
    if (n == 0) {
      EXPECT_EQ(Value(pairs, "router_mac"), evil);
      EXPECT_EQ(Value(pairs, "uin"), evil);
      // The verify text holds the MAC as it was set, not its encoded form.
      EXPECT_EQ(DecryptVerify(Value(pairs, "report_verify"), KivaReportHelper::ReportKey),
                evil + ";" + Value(pairs, "report_seq_id") + ";1;60");
    } else {
      EXPECT_EQ(Value(pairs, "vid"), "a&x=1\r\nX: 2");
      EXPECT_EQ(Value(pairs, "keyid"), "k b&y=2\r\n");
    }
  }
}

TEST_F(KivaReportTest, RecordTextsAreReadWithinTheirFields) {
  // A record whose texts fill their fields without a NUL.
  PrepushTaskFinishReportData record;
  // Reading on past either field would make the received text longer than sizeof.
  memset(record.vid, 'v', sizeof(record.vid));
  memset(record.keyid, 'k', sizeof(record.keyid));
  KivaReportHelper::PrepushTaskFinishReport(&record);
  const QueryPairs pairs = Received(0);
  EXPECT_EQ(Value(pairs, "vid"), std::string(sizeof(record.vid), 'v'));
  EXPECT_EQ(Value(pairs, "keyid"), std::string(sizeof(record.keyid), 'k'));
}

TEST_F(KivaReportTest, LongMacIsCutWithinTheUrlCapacity) {
  GlobalInfo::MacAddress = std::string(3000, 'M');
  KivaReportHelper::ReportUploadInfo(1, 1);
  ASSERT_TRUE(server.WaitRequests(1, 3000));
  const std::string target = testsupport::RequestTarget(server.Requests()[0]);
  // The server sees just the path and query, so the origin is added back to get the length of the
  // whole URL. It must be the capacity less 1, which leaves room for the NUL.
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.Port());
  EXPECT_EQ(origin.size() + target.size(), static_cast<size_t>(KivaReportHelper::kUrlCapacity - 1));
  EXPECT_EQ(target.compare(0, 11, "/kvcollect?"), 0);
}

namespace {
std::mutex g_sentLock;
std::vector<std::string> g_sent;
// Called by the queue's worker while the test thread may read the list, hence the lock. 0 counts
// as delivered.
int RecordingSender(const char* url) {
  std::lock_guard<std::mutex> guard(g_sentLock);
  g_sent.push_back(url);
  return 0;
}
}  // namespace

// Counting goes on while reports are built: every count is either in a sent
// report or still in the block.
TEST(KivaReportConcurrency, QualityCountsAreNeverLost) {
  HttpReport::SetSender(&RecordingSender);
  HttpReport* queue = publiclib::Singleton<HttpReport>::GetInstance();
  ASSERT_EQ(queue->Start(), 0);

  PeriodReportData block;
  // Several counters go on until enough reports have taken counts from the
  // block, so counting and reporting always overlap.
  const int kCounters = 3;
  // A slow tree ends the counting at the count or time bound instead.
  const int64_t kMinCounts = 100000, kMaxCounts = 200000000;
  const int kMinReports = 20000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::atomic<int> reports{0};
  // Starts at the full count instead of being raised by the threads, or the reporting loop could
  // see 0 and end before they began.
  std::atomic<int> running{kCounters};
  std::atomic<int64_t> counted{0};
  std::vector<std::thread> counters;
  for (int c = 0; c < kCounters; ++c) {
    counters.emplace_back([&] {
      int64_t mine = 0;
      // A thread does at least 100000 rounds, then goes on until 20000 reports took counts, its
      // own rounds reach 200000000 or the 30 s are over. The mask lets the clock be read on
      // multiples of 4096 alone, such as 102400, so the end can come some 4096 rounds late.
      while (mine < kMinCounts ||
             (reports.load() < kMinReports && mine < kMaxCounts &&
              ((mine & 4095) != 0 || std::chrono::steady_clock::now() < deadline))) {
        block.requestVinfoTimes.fetch_add(1);
        // Two per round, so the download total must come out at twice the vinfo total.
        block.downloadFailTimes.fetch_add(2);
        ++mine;
      }
      counted.fetch_add(mine);
      running.fetch_sub(1);
    });
  }
  while (running.load() > 0) {
    // Only this thread takes, so a count seen here goes into this report.
    const bool pending = block.requestVinfoTimes.load() > 0;
    KivaReportHelper::PrepushQualityPeriodReport(block);
    // Passes that found no count waiting are left out, or empty ones would end the counting too
    // soon.
    if (pending) reports.fetch_add(1);
  }
  for (std::thread& t : counters) t.join();
  // Up to 3 s to drain: a URL left in the queue has its counts out of the block but not in g_sent,
  // and the sums would fall short.
  for (int i = 0; i < 600 && queue->QueuedCount() > 0; ++i) usleep(5000);
  queue->Stop();

  int64_t vinfo = 0, download = 0;
  {
    std::lock_guard<std::mutex> guard(g_sentLock);
    EXPECT_GE(g_sent.size(), 2u) << "counting and reporting did not overlap";
    for (const std::string& url : g_sent) {
      const QueryPairs pairs = testsupport::ParseQuery(url);
      // stoll throws on the marker that Value gives for an absent field, so a report without the
      // field fails the case.
      vinfo += std::stoll(Value(pairs, "requestVinfoTimes"));
      download += std::stoll(Value(pairs, "downloadFailTimes"));
    }
  }
  // Counts added after the last report are still in the block, so they are added to what was sent.
  EXPECT_EQ(vinfo + block.requestVinfoTimes.load(), counted);
  EXPECT_EQ(download + block.downloadFailTimes.load(), 2LL * counted);
  HttpReport::SetSender(nullptr);
}
