// Client of the prepush report server: ReportPrepushInfo connects to
// ReportServerHost:ReportServerPort and, once connected, sends the HLS file
// ids of the external module's resources (nothing when there is none); the
// link is closed once an answer decodes.
//
// ReportPrepushInfo runs on the caller's thread and takes the TCP layer's
// lock for the link swap; the link callbacks run on the TCP layer thread
// under that lock and call the module bridge (its lock). No exception
// leaves a callback.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "publiclib/network/TcpLink.h"

class CPrepushInfoReportor {
 public:
  // The report server: a dotted address, or a name resolved like the
  // prepush server's. Set before the first report.
  static std::string ReportServerHost;       // "prepush-report.vidhub.invalid"
  static std::atomic<int> ReportServerPort;  // 1863

  CPrepushInfoReportor();
  ~CPrepushInfoReportor();
  CPrepushInfoReportor(const CPrepushInfoReportor&) = delete;
  CPrepushInfoReportor& operator=(const CPrepushInfoReportor&) = delete;

  // Replaces the current link and starts the connect; true when it started.
  bool ReportPrepushInfo();

  // The report frame for these ids; false when it cannot be built.
  static bool BuildReportFrame(const std::vector<int64_t>& ids, std::string& frame);

  // Link callbacks (TCP layer thread).
  void OnConnect(long param, int err);
  void OnRecv(long param, int err, const char* data, int len);
  void OnError(long param, int err);
  void OnClose(long param, bool byPeer);

 private:
  void SendFileIDList();

  publiclib::TcpLink<CPrepushInfoReportor> m_link;
};
