// The report queue: statistics reports (complete URLs) queued by any thread
// and sent one after another, oldest first, by one worker thread as blocking
// HTTP GET requests. A report answered with status 200 or 206 moves
// GlobalInfo::Report_Seq_ID by 1 (the counter the watchdog watches); any
// other outcome drops the report without a retry or a log line.
//
// One object per process (publiclib::Singleton<HttpReport>). Producers call
// DoHttpGetReport / DoHttpPostReport / addReport from any thread; they take
// the queue lock for the append only and never wait for the network. The
// worker sends outside the queue lock. Start and Stop are called by the
// start-up and shut-down sequence.
#pragma once

#include <atomic>
#include <deque>
#include <string>

#include "publiclib/Mutex.h"
#include "publiclib/Thread.h"
#include "publiclib/network/CGIRequester.h"

// One queued report. method: 0 GET, 1 POST, -1 in an empty record.
struct HttpReportInfo {
  std::string url;
  int method = -1;
  std::string body;
};

class HttpReport {
 public:
  typedef publiclib::CGIRequester::eHttpMethod eHttpMethod;
  // Time-out in ms of the connect and of each receive of one delivery.
  static const int kTimeoutMs = 3000;

  // Sends one report URL and answers the requester's result code (0 or a
  // CGI code). The default is the blocking GET of the CGI requester without
  // an answer buffer.
  typedef int (*Sender)(const char* url);

  HttpReport();
  ~HttpReport();
  HttpReport(const HttpReport&) = delete;
  HttpReport& operator=(const HttpReport&) = delete;

  // Starts the worker unless it runs already: 0, or 1 when the thread
  // cannot be created.
  int Start();
  // Stops the worker after the report in flight and joins it; queued
  // reports stay in memory, unsent. 0.
  int Stop();

  // Queues a GET report and wakes the worker: 0, or 2 for a null url.
  int DoHttpGetReport(const char* url);
  // Queues a POST report (the body copied up to its NUL; a null body is
  // empty; length is not used): 0, or 2 for a null url. It is sent as a GET
  // like every other report.
  int DoHttpPostReport(const char* url, const char* body, int length);
  // Appends a record under the queue lock and wakes the worker. 0.
  int addReport(const std::string& url, eHttpMethod method, const std::string& body);

  // Takes the oldest record and sends it (worker thread). 0.
  int handleReport();
  // The worker loop: sends while reports are queued, else waits for a
  // wake-up, until the stop flag is set. 0.
  int ThreadProc();

  // Completion of an asynchronous request: clears the in-flight flag and,
  // unless the worker is stopping, wakes it. Null user: nothing. 0.
  static int OnHttpReportCompleted(void* user, int result, const char* data, int length);
  // The same as the completion callback, on this object. 0.
  int notifyNextReport();

  // Whether a requester result counts as delivered: 0, and the two codes a
  // 200 or 206 answer ends with when no answer buffer is given.
  static bool IsDelivered(int result);

  // Number of queued reports (any thread, queue lock).
  size_t QueuedCount();

  // Replaces the sender (null restores the default). Set it before the
  // worker starts; tests use it to observe deliveries.
  static void SetSender(Sender sender);

 private:
  void WorkerMain() { ThreadProc(); }
  static int DefaultSender(const char* url);

  publiclib::ThreadT<HttpReport> m_worker;
  std::deque<HttpReportInfo> m_queue GUARDED_BY(m_queueLock);
  publiclib::Mutex m_queueLock;
  std::atomic<bool> m_inFlight{false};
};
