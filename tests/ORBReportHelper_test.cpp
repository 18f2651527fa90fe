/*
 * Checks the JSON report builders mostly by comparing whole strings, so field order and quoting
 * count as well as values. The figures come partly from arguments and partly from process-wide
 * globals, which the cases set before they call a builder. Some calls change those globals: the
 * upload object advances the sequence number and the period object empties its counters. The
 * builders replace the output string, and text that doesn't fit is cut to a fixed capacity.
 */
#include "ORBReportHelper.h"

#include <gtest/gtest.h>

#include <string>

#include "GlobalInfo.h"
#include "KivaReportHelper.h"
#include "p2p/p2pservice/base/P2PGlobalInfo.h"
#include "support/ReportVerify.h"

namespace {

class ORBReportTest : public ::testing::Test {
 protected:
  // Set anew for each case, which also undoes the 4000-character address that the long-text case
  // leaves behind.
  void SetUp() override {
    GlobalInfo::MacAddress = "001122AABBCC";
    GlobalInfo::ChannelID = 7;
  }
  // Built when the fixture is constructed, before SetUp, so it may use AppVersion but not the
  // values set there.
  const std::string head = "{\"router_p2p_ver\":\"" + GlobalInfo::AppVersion + "\",";
};

}  // namespace

TEST_F(ORBReportTest, UploadObjectMovesTheSequenceAndVerifiesIt) {
  // The number is moved before it is written: 4 becomes 5 both in the object and in the verify
  // text.
  GlobalInfo::Report_Seq_ID = 4;
  zmp2p::P2PGlobalInfo::PeerServerUin = 77;
  std::string out = "old";
  EXPECT_TRUE(ORBReportHelper::genReportJSONStr(1234, 56, out));
  EXPECT_EQ(GlobalInfo::Report_Seq_ID.load(), 5);
  const size_t at = out.find("\"report_verify\":\"");
  ASSERT_NE(at, std::string::npos);
  // 17 is the length of the pattern searched for, and the 2 leaves off the closing quote and
  // brace.
  const std::string verify = out.substr(at + 17, out.size() - 2 - (at + 17));
  // The decrypted text joins MAC address, sequence number, upload size and interval with
  // semicolons, so it has to agree with the open fields of the same object.
  EXPECT_EQ(testsupport::DecryptReportVerify(verify, KivaReportHelper::ReportKey),
            "001122AABBCC;5;1234;60");
  EXPECT_EQ(out, head +
                     "\"report_seq_id\":\"5\",\"router_mac\":\"001122AABBCC\","
                     "\"p2p_content_type\":\"1\",\"report_interval\":\"60\","
                     "\"p2p_upload_size\":\"1234\",\"p2p_upload_duration\":\"60\","
                     "\"p2p_upload_max_speed\":\"56\",\"channel_id\":\"7\",\"p2p_uin\":\"77\","
                     "\"report_verify\":\"" +
                     verify + "\"}");
  EXPECT_FALSE(verify.empty());
}

TEST_F(ORBReportTest, PrepushObjectFromADefaultRecord) {
  // Just three fields are set here; the others show what an untouched record reports. clip comes
  // out as 4294967295, the largest unsigned 32-bit value, and the untouched error fields as -1,
  // except download_error_type, which is 0.
  PrepushReport report;
  report.vid = "v1";
  report.vid_format = 10203;
  report.download_error_code = 0;
  std::string out;
  EXPECT_TRUE(ORBReportHelper::genPrepushReportJSONStr(report, out));
  EXPECT_EQ(out, head +
                     "\"router_mac\":\"001122AABBCC\",\"router_type\":\"7\",\"vid\":\"v1\","
                     "\"vid_format\":\"10203\",\"clip\":\"4294967295\","
                     "\"prepush_cgi_error_code\":\"-1\",\"prepush_error_code\":\"-1\","
                     "\"prepush_error_type\":\"-1\",\"getvinfo_cgi_error_code\":\"-1\","
                     "\"getvinfo_error_code\":\"-1\",\"getvinfo_error_type\":\"-1\","
                     "\"getvkey_cgi_error_code\":\"-1\",\"getvkey_error_code\":\"-1\","
                     "\"getvkey_error_type\":\"-1\",\"download_error_code\":\"0\","
                     "\"download_error_type\":\"0\"}");
}

TEST_F(ORBReportTest, PeriodObjectTakesItsCountersOnce) {
  zmp2p::P2PGlobalInfo::NatType = 2;
  // Addresses are printed as plain decimal numbers, not dotted: 0xC0A80101 becomes 3232235777.
  zmp2p::P2PGlobalInfo::PeerServerIP = 0xC0A80101u;
  zmp2p::P2PGlobalInfo::PunchServerIP = 0x7F000001u;
  zmp2p::P2PGlobalInfo::PeerServerUin = 88;
  // This adds to a running total, so the expected 5000 needs the total to be 0 at this point.
  GlobalInfo::updateHttpDownloadSize(5000);
  GlobalInfo::ReceivePunchCounter = 3;
  GlobalInfo::RejectPunchCounter = 2;
  GlobalInfo::LastUploadTestResult = 400;
  GlobalInfo::P2PUploadSpeedLimit = 300;
  GlobalInfo::UploadMode = 2;
  GlobalInfo::P2PPingCost = 15;
  GlobalInfo::DiskTotalSum = 10000;
  GlobalInfo::DiskCacheSum = 250;
  GlobalInfo::DiskState = 0;
  // The three parameters are the counters that a call takes; the other fields must be the same in
  // both objects.
  auto expected = [this](const char* http, const char* receive, const char* reject) {
    return head +
           "\"router_mac\":\"001122AABBCC\",\"router_type\":\"7\",\"router_nat_type\":\"2\","
           "\"http_download_size\":\"" +
           http +
           "\",\"p2p_download_size\":\"0\",\"p2p_upload_size\":\"9000\","
           "\"p2p_upload_avg_speed\":\"12\",\"upload_copy_count\":\"3\","
           "\"local_total_copy_count\":\"40\",\"p2p_upload_limit_speed\":\"400\","
           "\"p2p_upload_adjust_limit_speed\":\"300\",\"p2p_upload_mode\":\"2\","
           "\"p2p_ping_cost\":\"15\",\"sdcard_total_size\":\"10000\",\"sdcard_use_size\":\"250\","
           "\"sdcard_state\":\"0\",\"p2p_ps_ip\":\"3232235777\",\"p2p_uin\":\"88\","
           "\"p2p_punch_server_ip\":\"2130706433\",\"Receive_Punch_Count\":\"" +
           receive + "\",\"Reject_Punch_Count\":\"" + reject + "\"}";
  };
  std::string out;
  EXPECT_TRUE(ORBReportHelper::genPeriodReportJSONStr(9000, 12, 3, 40, out));
  EXPECT_EQ(out, expected("5000", "3", "2"));
  // Same arguments again: the first call took the HTTP bytes and punch counts, so they are 0 now,
  // while settings such as the speed limits stay.
  EXPECT_TRUE(ORBReportHelper::genPeriodReportJSONStr(9000, 12, 3, 40, out));
  EXPECT_EQ(out, expected("0", "0", "0"));
}

TEST_F(ORBReportTest, CrashAndServerErrorObjectsInsertTextsUnchanged) {
  // The line break and the inner quotes must come out byte for byte as passed in.
  std::string crash = "signal 11\nframe \"a\"";
  std::string out;
  EXPECT_TRUE(ORBReportHelper::genCrashReportJSONStr(crash, out));
  EXPECT_EQ(out, head +
                     "\"router_mac\":\"001122AABBCC\",\"router_type\":\"7\","
                     "\"crash_stack\":\"signal 11\nframe \"a\"\"}");
  std::string extra = "tpt";
  EXPECT_TRUE(ORBReportHelper::genServerErrorReportJSONStr(2, extra, 4612, -3, out));
  EXPECT_EQ(out, head +
                     "\"router_mac\":\"001122AABBCC\",\"router_type\":\"7\",\"report_type\":\"2\","
                     "\"extra_msg\":\"tpt\",\"error_code\":\"4612\",\"error_detail_code\":\"-3\"}");
}

TEST_F(ORBReportTest, LongTextsAreCutToTheObjectBuffer) {
  std::string crash(5000, 'c');
  std::string out;
  EXPECT_TRUE(ORBReportHelper::genCrashReportJSONStr(crash, out));
  // The text stops one byte short of the capacity, which leaves room for a terminating null. The
  // call still returns true, so the result doesn't tell that text was cut.
  EXPECT_EQ(out.size(), static_cast<size_t>(ORBReportHelper::kJsonCapacity - 1));
  EXPECT_EQ(out.compare(0, head.size(), head), 0);
  std::string extra(3000, 'e');
  EXPECT_TRUE(ORBReportHelper::genServerErrorReportJSONStr(1, extra, 0, 0, out));
  EXPECT_EQ(out.size(), static_cast<size_t>(ORBReportHelper::kJsonCapacity - 1));
  PrepushReport report;
  report.vid.assign(4000, 'v');
  EXPECT_TRUE(ORBReportHelper::genPrepushReportJSONStr(report, out));
  EXPECT_EQ(out.size(), static_cast<size_t>(ORBReportHelper::kJsonCapacity - 1));
  // Here the long text comes from a global, so the two builders without a text argument reach the
  // limit as well.
  GlobalInfo::MacAddress.assign(4000, 'M');
  EXPECT_TRUE(ORBReportHelper::genReportJSONStr(1, 1, out));
  EXPECT_EQ(out.size(), static_cast<size_t>(ORBReportHelper::kJsonCapacity - 1));
  EXPECT_TRUE(ORBReportHelper::genPeriodReportJSONStr(1, 1, 1, 1, out));
  EXPECT_EQ(out.size(), static_cast<size_t>(ORBReportHelper::kJsonCapacity - 1));
}
