// The interface to the ORB analytics service. Its senders have empty bodies:
// no ORB report leaves the process. The builders write the JSON bodies these
// reports would carry: one flat object, every value a JSON string, texts
// inserted without escaping, no blanks. Each builder writes into a
// kJsonCapacity buffer with bounds (a longer object is cut to
// kJsonCapacity - 1 characters), replaces out and answers true.
//
// Any thread; no lock of its own. The builders read GlobalInfo and
// P2PGlobalInfo without a lock; genReportJSONStr moves
// GlobalInfo::Report_Seq_ID, genPeriodReportJSONStr takes (and zeroes) the
// HTTP download counter and the two punch counters.
#pragma once

#include <stdint.h>

#include <string>

#include "PrepushReport.h"

class ORBReportHelper {
 public:
  static const int kJsonCapacity = 2048;

  // Senders and callbacks: empty.
  static void Init() {}
  static void DeInit() {}
  static void ReportUploadInfo(int64_t /*uploadSize*/, int /*maxSpeed*/) {}
  static void ReportPrepushInfo(PrepushReport /*report*/) {}
  static void PeriodReport(int64_t /*uploadSize*/, int /*avgSpeed*/, int /*uploadCopyCount*/,
                           int /*localTotalCopyCount*/) {}
  static void CrashReport(std::string& /*crashText*/) {}
  static void ServerErrorReport(int /*reportType*/, std::string& /*extraMsg*/, int /*errorCode*/,
                                int /*errorDetailCode*/) {}

  // Builders.
  static bool genReportJSONStr(int64_t uploadSize, int maxSpeed, std::string& out);
  static bool genPrepushReportJSONStr(PrepushReport report, std::string& out);
  static bool genPeriodReportJSONStr(int64_t uploadSize, int avgSpeed, int uploadCopyCount,
                                     int localTotalCopyCount, std::string& out);
  static bool genCrashReportJSONStr(std::string& crashText, std::string& out);
  static bool genServerErrorReportJSONStr(int reportType, std::string& extraMsg, int errorCode,
                                          int errorDetailCode, std::string& out);
};

// Result callbacks of the analytics service: empty.
void onORBReportSuccess(int code);
void onORBReportFailed(int code, char* message);
