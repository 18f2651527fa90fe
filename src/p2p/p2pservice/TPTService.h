// The TPT download client: a queue of file keys, served one at a time on a
// 1000 ms timer by a binary request over a fresh TCP connection to the TPT
// server (primary host's addresses, then the backup host's), each blob handed
// to the listener.
//
// Threads: Init, StartService and StopService on the owner's thread;
// RequestTPT on any thread (queue mutex); the tick (handleTPTRequest) on the
// timer thread, which alone resolves the hosts (host cache, bounded wait),
// rotates the addresses and counts the retries; the link callbacks, the
// listener call and the finishing of an answered key on the TCP layer thread.
// The queue mutex and the response mutex are never held together, and
// neither is held while the link or the listener is called.
#pragma once

#include <stdint.h>

#include <atomic>
#include <list>
#include <string>
#include <vector>

#include "publiclib/Mutex.h"
#include "publiclib/TimerThread.h"
#include "publiclib/network/TcpLink.h"

// Result of a finished key.
enum eTPTRequestResult {
  eTPTRequestListenerFailed = -1,  // fetched, but the listener did not take it
  eTPTRequestSuccess = 0,
  eTPTRequestTimeout = 1,
  eTPTRequestServerError = 2,
};

// Receives each TPT blob the client fetched (TCP layer thread, under the
// layer's lock): 0 when it was taken.
class iTPTRequestListener {
 public:
  virtual int TPTRequestCallback(std::string key, const unsigned char* data,
                                 unsigned short len) = 0;

 protected:
  virtual ~iTPTRequestListener() = default;
};

class TPTService {
 public:
  // The TPT server's port.
  static std::atomic<unsigned short> TptPort;  // 443
  // Tick period and the wait for one request (connect, send, answer); seams
  // for tests, read when the service starts and at each tick.
  static std::atomic<int> TickMs;            // 1000
  static std::atomic<int> RequestTimeoutMs;  // 3000
  // Bound of one host lookup on the timer thread; a slower answer still
  // fills the host cache for the next tick.
  static constexpr int kResolveTimeoutMs = 500;
  // handleTPTRequest: the socket for a request could not be made.
  static constexpr int kErrNoSocket = 8192;

  // Registers nothing yet: no request in flight, maximum retries 3.
  explicit TPTService(iTPTRequestListener* listener);
  virtual ~TPTService();
  TPTService(const TPTService&) = delete;
  TPTService& operator=(const TPTService&) = delete;

  // Stores the primary and backup hosts and the retry maximum and binds the
  // link's callbacks. 0.
  int Init(std::string& host, std::string& backupHost, int maxRetries);
  // Arm / disarm the tick. 0.
  int StartService();
  int StopService();
  // Queues key for its TPT (a key already waiting is queued again). 0; 2 for
  // a key longer than the request allows (1002 bytes), which is not queued.
  int RequestTPT(std::string key);
  // Closes the link.
  void Reset() EXCLUDES(m_queueMutex, m_responseMutex);
  // Back to no request, no response, first address, 3 retries (not while
  // the service runs). 0.
  int initTPTRequestParams();
  void ResetTPTStat();
  void DoReportTPT() {}

  // One tick (timer thread): 0, or kErrNoSocket.
  int handleTPTRequest() EXCLUDES(m_queueMutex, m_responseMutex);

  // Link callbacks (TCP layer thread).
  virtual void OnTCPConnect(long param, int err) EXCLUDES(m_queueMutex, m_responseMutex);
  virtual void OnTCPRecvData(long param, int err, const char* data, int len)
      EXCLUDES(m_queueMutex, m_responseMutex);
  virtual void OnTCPError(long param, int err);
  virtual void OnTCPClose(long param, bool byPeer);

  iTPTRequestListener* GetListener() const { return m_listener; }
  // Keys waiting (copy, under the queue mutex).
  std::list<std::string> PendingKeys();
  int GetTimeouts() const { return m_timeouts.load(); }
  int GetSuccesses() const { return m_successes.load(); }
  // Result of the key finished last (eTPTRequestResult), 1 before any.
  int GetLastResult() const { return m_lastResult.load(); }

 private:
  enum { kNoRequest = -1, kRequestStarted = 0, kRequestAnswered = 1 };

  void OnTimer(int timerId, int count);
  // Fills the address list from the two hosts; the current address becomes
  // its first entry (timer thread).
  void resloveTPTDomain();
  // Finishes the current key: listener call on success, statistics, the
  // front entry removed when it is that key, the report. The final result.
  int onTPTRequestResult(int result, int code, const unsigned char* data, unsigned short len)
      EXCLUDES(m_queueMutex, m_responseMutex);

  iTPTRequestListener* m_listener;
  std::string m_host;
  std::string m_backupHost;
  int m_maxRetries = 3;
  // Timer thread only.
  std::vector<std::string> m_addresses;
  size_t m_addressIndex = 0;
  std::string m_currentAddress;
  int64_t m_requestStart = 0;
  int m_retries = 0;
  // kNoRequest, kRequestStarted (timer thread), kRequestAnswered (TCP layer
  // thread claims an answered request, finishes it, then clears the mark).
  std::atomic<int> m_inFlight{kNoRequest};
  std::atomic<int> m_timeouts{0};
  std::atomic<int> m_successes{0};
  std::atomic<int> m_lastResult{eTPTRequestTimeout};

  publiclib::Mutex m_queueMutex;
  std::list<std::string> m_queue GUARDED_BY(m_queueMutex);
  std::string m_currentKey GUARDED_BY(m_queueMutex);

  publiclib::Mutex m_responseMutex;
  std::vector<unsigned char> m_response GUARDED_BY(m_responseMutex);

  // Destroyed first: no tick, then no link callback, reaches freed members.
  publiclib::TcpLink<TPTService> m_link;
  publiclib::TimerT<TPTService> m_timer;
};
