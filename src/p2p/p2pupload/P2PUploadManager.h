// The seeding side's upload manager (process-wide singleton through
// publiclib::Singleton<P2PUploadManager>): answers peers' bitmap requests at
// once, queues their data requests for its upload thread, which serves them
// one datagram per 1 KB piece within a per-second piece budget equal to the
// current limit in KB/s, taking them from the peers in turn (an equal share
// of pieces for every peer that keeps asking), and runs a 1000 ms timer for the speed ramp, the
// paged local-resource reports, the upload-info report and the test triggers.
//
// Threads: handleP2PRequest on the UDP service thread (bitmap answers are
// built and sent there); the upload thread reads pieces and sends data
// responses; OnTimer on the timer thread; the limit setters from any thread.
// queueMutex guards the queue, the budget, the speed figures and the period
// statistics and is never held while a file is read, a packet sent or
// another layer called; debugMutex guards the recent bitmap requests only.
// Results: 0 success, 1 not found or not served, 2 bad request, -1 while
// uploading is forbidden.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "p2p/p2pupload/UploadRequestQueue.h"
#include "p2p/p2pvfs/ClientProtocolAdapter.h"
#include "p2p/p2pvfs/P2PUtilHelper.h"
#include "publiclib/Mutex.h"
#include "publiclib/Thread.h"
#include "publiclib/TimerThread.h"

struct P2PCacheProfile;

// One answered bitmap request, for the statistics page.
struct P2PBitmapInfoReqDebugInfo {
  int64_t time = 0;
  uint32_t tptFileId = 0;
  uint32_t startBlock = 0;
  uint32_t blockCount = 0;
  int zeroCount = 0;
  unsigned short port = 0;
  char ip[32] = {0};
};

// The upload thread's per-second piece budget. One piece is 1 KB and the
// limit is in KB/s, so the limit is the number of pieces a window may take.
// The budget is checked before a request is taken and the whole request is
// then served, so the last request of a window may go past the limit by up
// to its piece count minus one. That overrun is charged to the windows that
// follow, one limit's worth paid off per second, so over any run of windows
// the pieces taken stay within the limit plus one request. Used under the
// manager's queueMutex.
struct UploadPieceBudget {
  int64_t piecesThisSecond = 0;  // pieces charged to the current window
  int64_t overrunPieces = 0;     // of those, past the limit they were taken under
  int64_t windowStartMs = 0;

  // Opens a new window at nowMs once more than 999 ms passed since the last.
  void Advance(int64_t nowMs, int limit);
  bool MayTake(int limit) const { return piecesThisSecond < limit; }
  // Charges a request of `pieces` to the window.
  void Take(int pieces, int limit);
  // Milliseconds until the current window ends, at least 1.
  unsigned MsToNextWindow(int64_t nowMs) const;
};

class P2PUploadManager {
 public:
  // Data requests waiting in all, and from one peer (address and port: the
  // largest window a peer keeps); beyond them a request is dropped (and
  // counted), and when all places are taken the peer with the most waiting
  // gives up its newest to a peer with fewer.
  static constexpr size_t kMaxQueuedRequests = 512;
  static constexpr size_t kMaxQueuedRequestsPerPeer = 64;
  // The largest piece count of a block (the pieces-per-block table).
  static constexpr uint32_t kMaxPiecesPerBlock = 4096;
  // Pages of the local-resource report.
  static constexpr int kReportPageSize = 50;

  // The peer-server client's resource report: 0 when the request was sent.
  typedef int (*LocalResourceReporter)(const std::vector<std::string>& ids, bool full,
                                       bool deleted);
  // True once the peer server answered a report since the last full one.
  typedef bool (*ReportAckedQuery)();
  // Installed by the peer-server client at start-up (atomics; null: no
  // report is sent and the paging position stays).
  static void setLocalResourceReporter(LocalResourceReporter reporter, ReportAckedQuery acked);

  P2PUploadManager();
  // Stops the thread and the timer (test instances; the singleton lives on).
  ~P2PUploadManager();
  // The global state's upload-limit sink (installed by this file at load):
  // the upload-mode rule's limit, handed to the singleton, made if needed.
  static void applyModeLimit(int kbps);
  P2PUploadManager(const P2PUploadManager&) = delete;
  P2PUploadManager& operator=(const P2PUploadManager&) = delete;

  // Main thread. Runs the TCP upload test and the ping test, starts the
  // upload thread (1 when it cannot be created; the timer stays unarmed),
  // draws the full-report period, applies the upload-mode rule and arms the
  // 1000 ms timer. 0.
  int Start();
  // Starts the upload thread unless it runs: 0, or 1 when it cannot be
  // created. Part of Start.
  int StartUploadThread();
  // Main thread. Stops the tests, stops and joins the upload thread and
  // disarms the timer; queued requests stay. 0.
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
  // The ramp step with a caller's speed (KB/s). 0.
  int adjustMaxUploadSpeed(int kbps);

  // A peer's bitmap (0x41) or data (0xCC) request from the dispatcher (UDP
  // service thread, under the dispatcher's lock). -1 while uploading is
  // forbidden (nothing counted); 1 when the head command cannot be read;
  // the parse result (0 or 2) of a bitmap or data request, 2 also for a
  // request naming TPT id 0, no pieces or blocks, or pieces beyond a block
  // (dropped before any file is opened); 0 for another head command.
  int handleP2PRequest(const char* ip, unsigned short port, const char* data, int len);

  // Timer callback (timer thread): the periodic duties by tick number.
  void OnTimer(int timerId, int tick);
  // A fresh full report from the start at the next tick (peer-server login).
  // Any thread. 0.
  int startReportLocalResource();
  // The upload-info report of the period; clears the period figures. 0.
  int reportUploadInfo() EXCLUDES(queueMutex);
  // Closes the speed second and runs the ramp (timer thread). 0.
  int updateSpeedInfo();
  // Accounts bytes sent for a file (upload thread).
  void updateReportInfo(uint32_t tptFileId, int bytes) EXCLUDES(queueMutex);

  int getCurUploadSpeedLimit();
  int getMaxUploadSpeedLimit();
  int getMinUploadSpeed();
  int getBitmapReqLimit();
  size_t getQueuedRequestCount();
  // Data requests dropped: past a peer's bound or the total one.
  uint64_t getDroppedRequestCount() const { return droppedRequests.load(); }
  int64_t getPeriodUploadBytes();
  int getPeakSpeed();
  int getReportOffset() const { return reportOffset.load(); }
  bool isFullReportPending() const { return fullReportPending.load(); }
  void setReportPeriod(int seconds) { reportPeriod.store(seconds > 0 ? seconds : 3600); }

  // Replaces out with the upload statistics text: a title line and one line
  // per recent bitmap request, newest first. Takes debugMutex.
  std::string& getStatInfo(std::string& out);

 private:
  int handleP2PBitmapRequest(P2PBitmapInfo& info, const char* ip, unsigned short port)
      EXCLUDES(queueMutex);
  // Opens the cached file of tptFileId from its disk copy unless startBlock
  // lies outside it: 0, or 1.
  int createUploadSession(uint32_t tptFileId, uint32_t startBlock);
  int createUploadSession(P2PCacheProfile& profile);
  int addP2PUploadInfo(P2PDataInfo& info, const char* ip, unsigned short port);
  void ThreadProc();
  int handleP2PUploadInfo();
  // Reads the pieces and sends them: never under queueMutex.
  int handleP2PDataRequest(P2PDataInfo& info, const char* ip, unsigned short port)
      EXCLUDES(queueMutex);
  void reportLocalResource() EXCLUDES(queueMutex);
  void rampLocked(int speed) REQUIRES(queueMutex);

  publiclib::Mutex queueMutex;
  UploadRequestQueue requestQueue GUARDED_BY(queueMutex){kMaxQueuedRequests,
                                                         kMaxQueuedRequestsPerPeer};
  UploadPieceBudget budget GUARDED_BY(queueMutex);
  std::atomic<int> curUploadSpeedLimit;  // KB/s, always positive
  std::atomic<int> maxUploadSpeedLimit;  // KB/s
  std::atomic<int> minUploadSpeed;       // KB/s
  std::atomic<int> bitmapReqLimit;
  std::atomic<int> reportPeriod;  // s
  int64_t periodUploadBytes GUARDED_BY(queueMutex) = 0;
  std::map<uint32_t, int64_t> periodUploadFiles GUARDED_BY(queueMutex);
  P2PUtilHelper::SpeedCount speedCount GUARDED_BY(queueMutex);
  int maxSpeedOfPeriod GUARDED_BY(queueMutex) = 0;
  int peakSpeed GUARDED_BY(queueMutex) = 0;
  std::atomic<uint64_t> droppedRequests{0};
  publiclib::Mutex debugMutex;
  std::deque<P2PBitmapInfoReqDebugInfo> bitmapReqDebugList GUARDED_BY(debugMutex);
  std::atomic<int> reportOffset{0};
  std::atomic<bool> fullReportPending{false};
  publiclib::ThreadT<P2PUploadManager> uploadThread;
  publiclib::TimerT<P2PUploadManager> timer;

  static std::atomic<LocalResourceReporter> s_reporter;
  static std::atomic<ReportAckedQuery> s_reportAcked;
};
