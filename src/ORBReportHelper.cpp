/*
 * Formats the JSON bodies of five reports from the arguments plus process-wide state in GlobalInfo
 * and P2PGlobalInfo. Each builder prints into a stack buffer and copies the text to out as its
 * last step. Two of them also change shared state: genReportJSONStr uses up a sequence number and
 * genPeriodReportJSONStr drains counters, so call these once per report. Placeholders and
 * arguments pair by position and type, so a new field needs both edited together.
 */
#include "ORBReportHelper.h"

#include <stdio.h>

#include "GlobalInfo.h"
#include "KivaReportHelper.h"
#include "p2p/p2pservice/base/P2PGlobalInfo.h"

// Both ignore their arguments: the message is neither read nor freed, so its ownership stays with
// the caller.
void onORBReportSuccess(int) {}
void onORBReportFailed(int, char*) {}

bool ORBReportHelper::genReportJSONStr(int64_t uploadSize, int maxSpeed, std::string& out) {
  // fetch_add gives the value before the increment, so the + 1 yields the number just stored: a
  // counter at 41 gives 42 and now holds 42. Concurrent callers each get a different number.
  const int64_t seq = GlobalInfo::Report_Seq_ID.fetch_add(1) + 1;
  GlobalInfo::saveReportSeqID();
  // Made from the same seq and uploadSize that are printed below; changing either in one place
  // only would make them disagree.
  const std::string verify = KivaReportHelper::MakeReportVerify(seq, uploadSize);
  char buf[kJsonCapacity];
  // Report_Interval is printed twice, as the interval and as the upload duration.
  snprintf(buf, sizeof(buf),
           "{\"router_p2p_ver\":\"%s\",\"report_seq_id\":\"%lld\",\"router_mac\":\"%s\","
           "\"p2p_content_type\":\"%d\",\"report_interval\":\"%d\",\"p2p_upload_size\":\"%lld\","
           "\"p2p_upload_duration\":\"%d\",\"p2p_upload_max_speed\":\"%d\","
           "\"channel_id\":\"%d\",\"p2p_uin\":\"%lld\",\"report_verify\":\"%s\"}",
           GlobalInfo::AppVersion.c_str(), static_cast<long long>(seq),
           GlobalInfo::MacAddress.c_str(), 1, GlobalInfo::Report_Interval,
           static_cast<long long>(uploadSize), GlobalInfo::Report_Interval, maxSpeed,
           GlobalInfo::ChannelID,
           static_cast<long long>(zmp2p::P2PGlobalInfo::PeerServerUin.load()), verify.c_str());
  out = buf;
  return true;
}

bool ORBReportHelper::genPrepushReportJSONStr(PrepushReport report, std::string& out) {
  char buf[kJsonCapacity];
  // A vid_format or clip still at -1 goes through %u and shows as 4294967295 with a 32-bit
  // unsigned, while the error codes keep their sign and show -1. The record has no
  // download_error_type, so that field is the constant 0.
  snprintf(buf, sizeof(buf),
           "{\"router_p2p_ver\":\"%s\",\"router_mac\":\"%s\",\"router_type\":\"%d\","
           "\"vid\":\"%s\",\"vid_format\":\"%u\",\"clip\":\"%u\","
           "\"prepush_cgi_error_code\":\"%d\",\"prepush_error_code\":\"%d\","
           "\"prepush_error_type\":\"%d\",\"getvinfo_cgi_error_code\":\"%d\","
           "\"getvinfo_error_code\":\"%d\",\"getvinfo_error_type\":\"%d\","
           "\"getvkey_cgi_error_code\":\"%d\",\"getvkey_error_code\":\"%d\","
           "\"getvkey_error_type\":\"%d\",\"download_error_code\":\"%d\","
           "\"download_error_type\":\"%d\"}",
           GlobalInfo::AppVersion.c_str(), GlobalInfo::MacAddress.c_str(), GlobalInfo::ChannelID,
           report.vid.c_str(), static_cast<unsigned>(report.vid_format),
           static_cast<unsigned>(report.clip), report.prepush_cgi_error_code,
           report.prepush_error_code, report.prepush_error_type, report.getvinfo_cgi_error_code,
           report.getvinfo_error_code, report.getvinfo_error_type, report.getvkey_cgi_error_code,
           report.getvkey_error_code, report.getvkey_error_type, report.download_error_code, 0);
  out = buf;
  return true;
}

bool ORBReportHelper::genPeriodReportJSONStr(int64_t uploadSize, int avgSpeed, int uploadCopyCount,
                                             int localTotalCopyCount, std::string& out) {
  int64_t cacheMB = 0, writtenMB = 0;
  GlobalInfo::getDiskInfo(cacheMB, writtenMB);
  // Reading resets this counter, so a second build right after this one would not repeat the
  // bytes.
  const long long httpBytes = GlobalInfo::getAndResetHttpDownloadSize();
  // Taken and zeroed in one step, so a punch counted meanwhile is kept.
  const int receivePunch = GlobalInfo::ReceivePunchCounter.exchange(0);
  // The two punch counters are swapped one after the other, so their figures are not a snapshot of
  // one instant.
  const int rejectPunch = GlobalInfo::RejectPunchCounter.exchange(0);
  char buf[kJsonCapacity];
  // 0LL rather than 0 gives p2p_download_size the width its %lld expects. cacheMB goes out as
  // sdcard_use_size, and the server addresses are printed as plain unsigned numbers, not dotted
  // text.
  snprintf(buf, sizeof(buf),
           "{\"router_p2p_ver\":\"%s\",\"router_mac\":\"%s\",\"router_type\":\"%d\","
           "\"router_nat_type\":\"%d\",\"http_download_size\":\"%lld\","
           "\"p2p_download_size\":\"%lld\",\"p2p_upload_size\":\"%lld\","
           "\"p2p_upload_avg_speed\":\"%d\",\"upload_copy_count\":\"%d\","
           "\"local_total_copy_count\":\"%d\",\"p2p_upload_limit_speed\":\"%d\","
           "\"p2p_upload_adjust_limit_speed\":\"%d\",\"p2p_upload_mode\":\"%d\","
           "\"p2p_ping_cost\":\"%d\",\"sdcard_total_size\":\"%lld\",\"sdcard_use_size\":\"%lld\","
           "\"sdcard_state\":\"%d\",\"p2p_ps_ip\":\"%u\",\"p2p_uin\":\"%lld\","
           "\"p2p_punch_server_ip\":\"%u\",\"Receive_Punch_Count\":\"%d\","
           "\"Reject_Punch_Count\":\"%d\"}",
           GlobalInfo::AppVersion.c_str(), GlobalInfo::MacAddress.c_str(), GlobalInfo::ChannelID,
           static_cast<int>(zmp2p::P2PGlobalInfo::NatType.load()), httpBytes, 0LL,
           static_cast<long long>(uploadSize), avgSpeed, uploadCopyCount, localTotalCopyCount,
           GlobalInfo::LastUploadTestResult.load(), GlobalInfo::P2PUploadSpeedLimit.load(),
           GlobalInfo::UploadMode.load(), GlobalInfo::P2PPingCost.load(),
           static_cast<long long>(GlobalInfo::DiskTotalSum.load()), static_cast<long long>(cacheMB),
           GlobalInfo::DiskState.load(),
           static_cast<unsigned>(zmp2p::P2PGlobalInfo::PeerServerIP.load()),
           static_cast<long long>(zmp2p::P2PGlobalInfo::PeerServerUin.load()),
           static_cast<unsigned>(zmp2p::P2PGlobalInfo::PunchServerIP.load()), receivePunch,
           rejectPunch);
  out = buf;
  return true;
}

bool ORBReportHelper::genCrashReportJSONStr(std::string& crashText, std::string& out) {
  char buf[kJsonCapacity];
  // The stack text comes last, so when it overfills the buffer the fields ahead of it are kept.
  snprintf(buf, sizeof(buf),
           "{\"router_p2p_ver\":\"%s\",\"router_mac\":\"%s\",\"router_type\":\"%d\","
           "\"crash_stack\":\"%s\"}",
           GlobalInfo::AppVersion.c_str(), GlobalInfo::MacAddress.c_str(), GlobalInfo::ChannelID,
           crashText.c_str());
  out = buf;
  return true;
}

bool ORBReportHelper::genServerErrorReportJSONStr(int reportType, std::string& extraMsg,
                                                  int errorCode, int errorDetailCode,
                                                  std::string& out) {
  char buf[kJsonCapacity];
  // The type and both codes are printed as signed decimals, so an errorCode of -2 appears as -2.
  snprintf(buf, sizeof(buf),
           "{\"router_p2p_ver\":\"%s\",\"router_mac\":\"%s\",\"router_type\":\"%d\","
           "\"report_type\":\"%d\",\"extra_msg\":\"%s\",\"error_code\":\"%d\","
           "\"error_detail_code\":\"%d\"}",
           GlobalInfo::AppVersion.c_str(), GlobalInfo::MacAddress.c_str(), GlobalInfo::ChannelID,
           reportType, extraMsg.c_str(), errorCode, errorDetailCode);
  out = buf;
  return true;
}
