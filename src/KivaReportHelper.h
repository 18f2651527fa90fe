// Statistics reports to the Kiva statistics service: the upload-info report,
// the prepush quality report (one per counter block with activity) and the
// prepush task finish report. Each is one HTTP GET URL of the path
// "/kvcollect" whose query carries every value; it is handed to the report
// queue (HttpReport) and the call returns at once. Nothing is reported back:
// a report that cannot be delivered is dropped by the queue.
//
// The senders run on their callers' threads and take no lock of their own;
// they read GlobalInfo and P2PGlobalInfo without a lock. The settings below
// are set at start-up (or by tests) before reports are sent. Every text that
// goes into a query is percent-encoded with UrlEncode, so no value can add
// query fields or header lines. The report key is never logged.
#pragma once

#include <stdint.h>

#include <string>

#include "PeriodReportData.h"

// Record of an ended HLS prepush task, filled by the prepush side.
struct PrepushTaskFinishReportData {
  int videoType = -1;   // -1, 2, 5, 8
  char vid[12] = {};    // video id, at most 11 characters
  char keyid[24] = {};  // vid "." format ".hls", at most 23 characters
  int64_t status = 0;   // final task status
  int errorCode = 0;
};

class KivaReportHelper {
 public:
  // Statistics service.
  static std::string ReportHost;  // "kiva.vidhub.invalid"
  static int ReportPort;          // 80
  // Access values ("Pwd") of the three reports.
  static uint32_t UploadInfoPwd;     // 517096395
  static uint32_t QualityReportPwd;  // 3049517372
  static uint32_t FinishReportPwd;   // 93562019
  // 16-character key of report_verify, shared with the statistics service
  // (a shorter text is padded with zero bytes, a longer one cut).
  static std::string ReportKey;

  static const int kIdUploadInfo = 5862;
  static const int kIdQuality = 8247;
  static const int kIdFinish = 8248;
  // Capacity of a report URL: at most kUrlCapacity - 1 characters; a longer
  // URL is cut.
  static const int kUrlCapacity = 1024;

  // Upload-info report: kilobytes uploaded in the last period and the
  // highest upload speed (KB/s) of the period.
  static void ReportUploadInfo(int64_t uploadKB, int maxSpeed);
  // Quality report of one block: the six counters are taken (exchanged with
  // 0) and sent; a block whose counters are all 0 sends nothing.
  static void PrepushQualityPeriodReport(PeriodReportData& block);
  // Finish report of one task; always sends (null: nothing).
  static void PrepushTaskFinishReport(const PrepushTaskFinishReportData* record);
  // True when all six counters are 0.
  static bool IsPeriodReportDataEmpty(PeriodReportData& block);

  // Percent-encoding of report values: a blank becomes "+", the unreserved
  // characters (A-Z a-z 0-9 - . _ ~) stay, every other byte becomes "%" and
  // two upper-case hex digits. Null gives the empty text.
  static std::string UrlEncode(const char* text);
  static std::string UrlEncode(const std::string& text) { return UrlEncode(text.c_str()); }
  // The verification value: "<MAC>;<seq>;<uploadKB>;<Report_Interval>"
  // enciphered under ReportKey and Base64 encoded (P2P variant).
  static std::string MakeReportVerify(int64_t seq, int64_t uploadKB);
  // "http://<host>[:<port>]/kvcollect?" (the port only when it is not 80).
  static std::string UrlPrefix();

 private:
  static void Queue(const char* url);
  static double CacheBreaker();
};
