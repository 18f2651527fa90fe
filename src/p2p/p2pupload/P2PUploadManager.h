// The seeding side's upload manager (process-wide singleton through
// publiclib::Singleton<P2PUploadManager>). This form holds the speed figures
// and their setters and the entry of peer requests, which it parses and
// counts; the answers, the request queue, the upload thread and the timer
// duties join it with the upload service. Any thread may call the setters;
// they take queueMutex and call nothing else while holding it.
#pragma once

#include <atomic>
#include <string>

#include "publiclib/Mutex.h"

class P2PUploadManager {
 public:
  P2PUploadManager();

  // Start of the upload side: runs the TCP upload test and then the ping
  // test of the upload tester (UploadTester::StartTcpUploadTest,
  // StartPingTest). Main thread. 0.
  int Start();
  // Stop of the upload side: stops and joins the upload test and the ping
  // test. Main thread. 0.
  int Stop();

  // Ignores kbps <= 0. Otherwise kbps becomes the maximum limit and, when it
  // is below the current limit, the current limit and
  // GlobalInfo::P2PUploadSpeedLimit at once; a higher value is left for the
  // manager's own ramp to reach. 0.
  int setUploadSpeedLimit(int kbps);
  // Minimum upload speed below which bitmap requests are never refused;
  // a negative value is stored as 0.
  void setMinUploadSpeed(int kbps);
  // 2 and no change for kbps <= 0; else, with a positive maximum limit,
  // bitmap requests admitted per 2 s window = maximum / kbps. 0.
  int setMinUploadSpeedForOnePeer(int kbps);

  // A peer's bitmap (0x41) or data (0xCC) request from the dispatcher (UDP
  // service thread, under the dispatcher's lock). -1 while uploading is
  // forbidden; 1 when the head command cannot be read; the parse result (0
  // or 2) of a bitmap or data request; 0 for another head command.
  int handleP2PRequest(const char* ip, unsigned short port, const char* data, int len);

  // The peer server asks for a full resource report from the start of the
  // list at the next tick (after each login). Any thread. 0.
  int startReportLocalResource() {
    reportOffset = 0;
    fullReportPending = true;
    return 0;
  }

  int getCurUploadSpeedLimit();
  int getMaxUploadSpeedLimit();
  int getMinUploadSpeed();
  int getBitmapReqLimit();

  // Replaces out with the upload statistics text: a title line and one line
  // per recent bitmap request (none are recorded yet). Takes debugMutex.
  std::string& getStatInfo(std::string& out);

 private:
  publiclib::Mutex queueMutex;
  int curUploadSpeedLimit;  // KB/s, always positive
  int maxUploadSpeedLimit;  // KB/s
  int minUploadSpeed;       // KB/s
  int bitmapReqLimit;
  publiclib::Mutex debugMutex;  // guards the recent bitmap requests
  std::atomic<int> reportOffset{0};
  std::atomic<bool> fullReportPending{false};
};
