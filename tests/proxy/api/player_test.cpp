/*
 * Exercises the player side of the download core: data ids, player and network states, and a play
 * from start to its closing report. Reports arrive through the Report callback and pile up in
 * gReports, which a case clears before it registers the callback. The PlayerEngine cases run with
 * the core started in a private network, while the plain ones call the player functions without
 * starting it.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "proxy/api/DataCollect.h"
#include "proxy/api/DownloadCoreConfig.h"
#include "proxy/api/downloader.h"
#include "proxy/localserver/PlayData.h"
#include "support/NetNamespace.h"
#include "support/OwnProcess.h"
#include "support/Subprocess.h"

// These cases need a process of their own: the local server singleton keeps the port an earlier
// case bound.
VIDHUB_OWN_PROCESS("PlayerEngine.OffsetsUrlAndQosReportAtStop");

namespace {

std::vector<std::string> gReports;
void Report(const char* text) { gReports.push_back(text); }

TEST(DataId, RoundTripsWithDifferingTexts) {
  std::set<std::string> texts;
  // Six ids encoded 20 times each give 120 texts; a fixed encoding would give at most 6, so asking
  // for more than 100 proves that repeated calls differ.
  for (int id : {100001, 100002, 0, 7, 0x7fffffff, -5}) {
    for (int i = 0; i < 20; ++i) {
      char buf[129];
      ASSERT_NE(downloader::dmEncodeDataId(id, buf, sizeof(buf)), nullptr);
      EXPECT_EQ(downloader::dmDecodeDataId(buf), id) << buf;
      texts.insert(buf);
    }
  }
  EXPECT_GT(texts.size(), 100u);
  char small[8];
  EXPECT_EQ(downloader::dmEncodeDataId(1, small, sizeof(small)), nullptr);
  // The cast lets the list deduce const char*, which a bare nullptr would prevent. Bad text
  // decodes to 0, the same result as for the valid id 0.
  for (const char* bad : {static_cast<const char*>(nullptr), "", "0123456789a", "0123zz789abc"})
    EXPECT_EQ(downloader::dmDecodeDataId(bad), 0) << (bad ? bad : "<null>");
}

TEST(PlayerState, NamesLimitsAndOutOfRangeStates) {
  DownloadCoreConfig::reset();
  // Sets the baseline for the network checks below: 1 again is no change, 2 is one.
  DataCollect::NetWorkState.store(1);
  // Values outside the names are stored without a lookup.
  for (int s : {-1, 9, 1000, -2147483647 - 1}) {
    downloader::dmSetAppState(s);
    EXPECT_EQ(DataCollect::AppState.load(), s);
    downloader::dmSetPlayerState(s);
    EXPECT_EQ(DataCollect::PlayerState.load(), s);
  }
  DataCollect::BufferedTooOften.store(false);
  downloader::dmSetPlayerState(downloader::PlayBuffered);
  EXPECT_TRUE(DataCollect::BufferedTooOften.load());
  DataCollect::NetWorkChangeTooOften.store(false);
  downloader::dmSetNetworkState(1);  // unchanged: no count
  EXPECT_FALSE(DataCollect::NetWorkChangeTooOften.load());
  downloader::dmSetNetworkState(2);
  EXPECT_TRUE(DataCollect::NetWorkChangeTooOften.load());
  downloader::dmSetNetworkState(1);
  EXPECT_STREQ(downloader::StateArray[8], "PlayError");
}

TEST(Player, StartWithoutPlayDataStartsNothing) {
  gReports.clear();
  downloader::dmSetReportFunc(Report);
  EXPECT_EQ(downloader::dmStartPlay(nullptr, 0, "f", 10, 5), -1);
  EXPECT_FALSE(downloader::dmPlayRunning());
  downloader::doPlayQosReport(4);
  EXPECT_TRUE(gReports.empty());
  downloader::dmSetReportFunc(nullptr);
}

class PlayerEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
    ASSERT_EQ(downloader::Init(""), 0);
    gReports.clear();
    downloader::dmSetReportFunc(Report);
  }
  // Runs even when SetUp skipped, so DeInit may come without an Init. The callback is removed
  // last, so reports sent during shutdown still reach gReports.
  void TearDown() override {
    downloader::DeInit();
    downloader::dmSetReportFunc(nullptr);
  }
};

TEST_F(PlayerEngine, OffsetsUrlAndQosReportAtStop) {
  const int id = downloader::dmStartPlay("http://cdn.vidhub.invalid/v.mp4", 1, "vid\"1", 1000, 90);
  EXPECT_EQ(id, 100001);
  // An odd starting value shows that a successful open leaves fileId alone.
  int fileId = -7;
  EXPECT_EQ(downloader::dmOpenFile(id, 0, 0, fileId), 0);
  EXPECT_EQ(fileId, -7);
  EXPECT_EQ(downloader::dmOpenFile(id + 50, 0, 0, fileId), 1);
  // The size passed in becomes the play's total offset, so the argument is an input here despite
  // the function's name.
  int64_t size = 1234;
  EXPECT_EQ(downloader::dmGetFileSize(id, size), 0);
  EXPECT_EQ(downloader::dmGetTotalOffset(id), 1234);
  char buf[16];
  // The count passed in moves the position, not the buffer size: 500 + 10 = 510.
  int got = 10;
  EXPECT_EQ(downloader::dmReadData(id, 500, buf, 16, got), 0);
  EXPECT_EQ(downloader::dmGetCurrentOffset(id), 510);
  EXPECT_EQ(downloader::dmGetCurrentOffset(id + 50), 0);

  char url[256];
  ASSERT_EQ(downloader::dmBuildPlayURL(id, url, sizeof(url)), 0);
  const std::string prefix = "http://127.0.0.1:11596/playmp4?data_id=";
  ASSERT_EQ(std::string(url).compare(0, prefix.size(), prefix), 0) << url;
  // The id's text differs at each call, so it is decoded rather than compared.
  EXPECT_EQ(downloader::dmDecodeDataId(url + prefix.size()), id);
  // The prefix alone has 39 characters, so 20 bytes cannot hold the URL.
  EXPECT_EQ(downloader::dmBuildPlayURL(id, url, 20), -1);
  EXPECT_EQ(downloader::dmBuildPlayURL(id, nullptr, 20), -1);

  downloader::dmSetRemainTime(0, 33);
  downloader::dmSetPlayerState(downloader::PlayBuffered);
  EXPECT_EQ(downloader::dmStopPlay(id), 0);
  ASSERT_EQ(gReports.size(), 1u);
  const std::string& r = gReports[0];
  const std::string head = "{\"report_type\":\"4\",\"file_id\":\"vid\\\"1\",\"video_len\":\"90\",";
  EXPECT_EQ(r.compare(0, head.size(), head), 0) << r;
  // Only the head and the part from remain_time on are compared; fields between them may vary.
  const size_t at = r.find("\"remain_time\"");
  ASSERT_NE(at, std::string::npos) << r;
  EXPECT_EQ(r.substr(at),
            "\"remain_time\":\"33\",\"network_change_counter\":\"0\",\"play_buffered_counter\":"
            "\"1\",\"step\":\"4\"}");
  EXPECT_FALSE(dm_get_play_data_info(id, nullptr));
  EXPECT_EQ(downloader::dmStopPlay(id), 0);  // no play: no second report
  EXPECT_EQ(gReports.size(), 1u);
}

TEST_F(PlayerEngine, ShutDownReportsARunningPlay) {
  ASSERT_GT(downloader::dmStartPlayForAndroid("u", 0, "f", 10, 5, 77), 0);
  ASSERT_EQ(downloader::Init(""), 0);  // a second user keeps the engine
  // The count only falls from 2 to 1, yet the running play is reported at once, with step 5 where
  // dmStopPlay gives 4. Its data under id 77 stays, unlike after dmStopPlay.
  downloader::DeInit();
  ASSERT_EQ(gReports.size(), 1u);
  EXPECT_NE(gReports[0].find("\"step\":\"5\"}"), std::string::npos) << gReports[0];
  EXPECT_TRUE(dm_get_play_data_info(77, nullptr));
}

TEST_F(PlayerEngine, PlayRequestToTheRunningServerIs404) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl";
  char url[256];
  // Building the URL needs no started play; the 404 comes from the server when curl asks for it.
  ASSERT_EQ(downloader::dmBuildPlayURL(100001, url, sizeof(url)), 0);
  const std::string out =
      testsupport::RunProcess({"/usr/bin/curl", "-s", "-i", "--max-time", "5", url}, 8000).out;
  EXPECT_EQ(out.compare(0, 22, "HTTP/1.1 404 Not Found"), 0) << out;
}

}  // namespace
