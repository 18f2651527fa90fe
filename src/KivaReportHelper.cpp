/*
 * Builds statistics reports as single GET URLs and passes them to the HttpReport queue. Each of
 * the three report methods encodes its texts with UrlEncode, formats prefix and fields into a
 * local buffer of kUrlCapacity bytes and ends in Queue, so delivery happens later on another
 * thread. The upload report also carries a value made by MakeReportVerify from the same sequence
 * number and upload size as its query. The quality report empties the counters of the block it is
 * given; the finish report leaves its record unchanged.
 */
#include "KivaReportHelper.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "GlobalInfo.h"
#include "HttpReport.h"
#include "p2p/p2pservice/base/P2PBase64.h"
#include "p2p/p2pservice/base/P2PCipher.h"
#include "p2p/p2pservice/base/P2PGlobalInfo.h"
#include "publiclib/Singleton.h"

std::string KivaReportHelper::ReportHost = "kiva.vidhub.invalid";
int KivaReportHelper::ReportPort = 80;
uint32_t KivaReportHelper::UploadInfoPwd = 517096395u;
uint32_t KivaReportHelper::QualityReportPwd = 3049517372u;
uint32_t KivaReportHelper::FinishReportPwd = 93562019u;
std::string KivaReportHelper::ReportKey = "vhKivaReport2016";

namespace {

// A fixed text field of a record: up to its first NUL, never past its end.
std::string FieldText(const char* field, size_t size) {
  // The bound is tested before the byte is read, so a field filled to its last byte without a NUL
  // yields all its bytes.
  size_t n = 0;
  while (n < size && field[n] != '\0') ++n;
  return std::string(field, n);
}

}  // namespace

std::string KivaReportHelper::UrlEncode(const char* text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (text == nullptr) return out;
  // Unsigned bytes keep c >> 4 within 0 to 15 for values from 0x80 up. The two UTF-8 bytes C3 A9,
  // for example, become %C3%A9.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    const unsigned char c = *p;
    // A plus sign in the text falls to the last branch and becomes %2B, so it stays distinct from
    // a blank.
    if (c == ' ') {
      out.push_back('+');
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string KivaReportHelper::MakeReportVerify(int64_t seq, int64_t uploadKB) {
  char text[1024];
  // For sequence 7, 1200 KB and an interval of 60 the text is the MAC followed by ;7;1200;60.
  int len = snprintf(text, sizeof(text), "%s;%lld;%lld;%d", GlobalInfo::MacAddress.c_str(),
                     static_cast<long long>(seq), static_cast<long long>(uploadKB),
                     GlobalInfo::Report_Interval);
  if (len < 0) return std::string();
  // snprintf returns the length the full text would have had, so a cut text is set back to the
  // 1023 characters really in the buffer.
  if (len >= static_cast<int>(sizeof(text))) len = static_cast<int>(sizeof(text)) - 1;

  // The cipher reads exactly 16 key bytes.
  char key[16] = {};
  memcpy(key, ReportKey.data(), ReportKey.size() < sizeof(key) ? ReportKey.size() : sizeof(key));

  // Room for the longest cipher text (len + 17) and its Base64 form, so a
  // long MAC text cannot overrun either buffer.
  std::vector<char> cipher(static_cast<size_t>(len) + 24);
  int cipherLen = 0;
  P2P_Encrypt(text, len, key, cipher.data(), &cipherLen);
  // Base64 turns each started group of 3 bytes into 4 characters, plus 1 for the NUL: 40 cipher
  // bytes give 42 / 3 * 4 + 1 = 57.
  std::vector<char> encoded(static_cast<size_t>(cipherLen + 2) / 3 * 4 + 1);
  P2P_Base64_Encode(cipher.data(), cipherLen, encoded.data(), static_cast<int>(encoded.size()));
  return std::string(encoded.data());
}

std::string KivaReportHelper::UrlPrefix() {
  std::string prefix = "http://" + ReportHost;
  if (ReportPort != 80) prefix += ":" + std::to_string(ReportPort);
  return prefix + "/kvcollect?";
}

// With a RAND_MAX of 2147483647 the result runs from 0 to 1; %f prints six decimals, so 1073741824
// appears as 0.500000.
double KivaReportHelper::CacheBreaker() { return rand() / 2147483647.0; }

void KivaReportHelper::Queue(const char* url) {
  // The URL may live in the caller's stack buffer, since DoHttpGetReport copies it into the queued
  // record.
  if (HttpReport* queue = publiclib::Singleton<HttpReport>::GetInstance())
    queue->DoHttpGetReport(url);
}

void KivaReportHelper::ReportUploadInfo(int64_t uploadKB, int maxSpeed) {
  GlobalInfo::saveReportSeqID();
  // One reading of the sequence number for the query and its verification.
  const int64_t seq = GlobalInfo::Report_Seq_ID.load();
  const std::string verify = MakeReportVerify(seq, uploadKB);
  const std::string version = UrlEncode(GlobalInfo::AppVersion);
  const std::string mac = UrlEncode(GlobalInfo::MacAddress);
  const std::string uin = UrlEncode(GlobalInfo::DeviceNodeId);

  char url[kUrlCapacity];
  // The three >> 20 shifts divide by 1048576 and round down: 5242880 is sent as 5, 1048575 as 0.
  snprintf(url, sizeof(url),
           "%sKivaId=%d&Pwd=%u&router_p2p_ver=%s&report_seq_id=%lld&router_mac=%s&uin=%s"
           "&p2p_content_type=1&report_interval=%d&p2p_upload_size=%lld"
           "&p2p_upload_duration=%d&p2p_upload_max_speed=%d&channel_id=%d&p2p_uin=%lld"
           "&nat_type=%d&cache_space=%lld&cache_data=%lld&upload_data=%lld&report_verify=%s",
           UrlPrefix().c_str(), kIdUploadInfo, UploadInfoPwd, version.c_str(),
           static_cast<long long>(seq), mac.c_str(), uin.c_str(), GlobalInfo::Report_Interval,
           static_cast<long long>(uploadKB), GlobalInfo::Report_Interval, maxSpeed,
           GlobalInfo::ChannelID,
           static_cast<long long>(zmp2p::P2PGlobalInfo::PeerServerUin.load()),
           static_cast<int>(zmp2p::P2PGlobalInfo::NatType.load()),
           static_cast<long long>(GlobalInfo::CacheSpaceSize.load() >> 20),
           static_cast<long long>(GlobalInfo::CacheDataSize.load() >> 20),
           static_cast<long long>(GlobalInfo::CacheUploadSize.load() >> 20), verify.c_str());
  Queue(url);
}

bool KivaReportHelper::IsPeriodReportDataEmpty(PeriodReportData& block) {
  return block.requestPrepushInfoTimes == 0 && block.requestPrepushInfoFailTimes == 0 &&
         block.requestVinfoTimes == 0 && block.requestVinfoFailTimes == 0 &&
         block.parseVinfoFailTimes == 0 && block.downloadFailTimes == 0;
}

void KivaReportHelper::PrepushQualityPeriodReport(PeriodReportData& block) {
  // Each counter is taken and zeroed in one step: a count made while the
  // report is built stays in the block for the next report.
  const long long prepush = block.requestPrepushInfoTimes.exchange(0);
  const long long prepushFail = block.requestPrepushInfoFailTimes.exchange(0);
  const long long vinfo = block.requestVinfoTimes.exchange(0);
  const long long vinfoFail = block.requestVinfoFailTimes.exchange(0);
  const long long parseFail = block.parseVinfoFailTimes.exchange(0);
  const long long downloadFail = block.downloadFailTimes.exchange(0);
  // Tests the values taken, not the block, which may hold new counts by now. From here the counts
  // exist only in these locals and are not put back if the queue drops the report.
  if (prepush == 0 && prepushFail == 0 && vinfo == 0 && vinfoFail == 0 && parseFail == 0 &&
      downloadFail == 0)
    return;

  const std::string version = UrlEncode(GlobalInfo::AppVersion);
  const std::string uin = UrlEncode(GlobalInfo::DeviceNodeId);
  char url[kUrlCapacity];
  snprintf(url, sizeof(url),
           "%sKivaId=%d&Pwd=%u&videoType=%d&requestPrepushInfoTimes=%lld"
           "&requestPrepushInfoFailTimes=%lld&requestVinfoTimes=%lld&requestVinfoFailTimes=%lld"
           "&parseVinfoFailTimes=%lld&downloadFailTimes=%lld&appVer=%s&uin=%s&_dc=%f",
           UrlPrefix().c_str(), kIdQuality, QualityReportPwd, block.videoType, prepush, prepushFail,
           vinfo, vinfoFail, parseFail, downloadFail, version.c_str(), uin.c_str(), CacheBreaker());
  Queue(url);
}

void KivaReportHelper::PrepushTaskFinishReport(const PrepushTaskFinishReportData* record) {
  // The record is read during this call only, so the caller may free it afterwards.
  if (record == nullptr) return;
  const std::string vid = UrlEncode(FieldText(record->vid, sizeof(record->vid)));
  const std::string keyid = UrlEncode(FieldText(record->keyid, sizeof(record->keyid)));
  const std::string version = UrlEncode(GlobalInfo::AppVersion);
  const std::string uin = UrlEncode(GlobalInfo::DeviceNodeId);
  char url[kUrlCapacity];
  snprintf(url, sizeof(url),
           "%sKivaId=%d&Pwd=%u&vid=%s&keyid=%s&status=%lld&videoType=%d&appVer=%s"
           "&errorCode=%d&uin=%s&_dc=%f",
           UrlPrefix().c_str(), kIdFinish, FinishReportPwd, vid.c_str(), keyid.c_str(),
           static_cast<long long>(record->status), record->videoType, version.c_str(),
           record->errorCode, uin.c_str(), CacheBreaker());
  Queue(url);
}
