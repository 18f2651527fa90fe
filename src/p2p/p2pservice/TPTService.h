// The TPT download client and its listener. This form holds what the P2P
// base service reaches: construction with the listener, Init with the two
// hosts, start and stop, and the key queue that RequestTPT fills (any
// thread, under the queue mutex). The exchange with the TPT server (timer,
// TCP link, response parsing) joins it with the TPT protocol; the listener
// is called on the TCP layer thread then.
#pragma once

#include <list>
#include <string>

#include "publiclib/Mutex.h"

// Receives each TPT blob the client fetched: 0 when it was taken.
class iTPTRequestListener {
 public:
  virtual int TPTRequestCallback(std::string key, const unsigned char* data,
                                 unsigned short len) = 0;

 protected:
  virtual ~iTPTRequestListener() = default;
};

class TPTService {
 public:
  explicit TPTService(iTPTRequestListener* listener);
  virtual ~TPTService() = default;

  // Stores the primary and backup hosts and the retry count. 0.
  int Init(std::string& host, std::string& backupHost, int maxRetries);
  int StartService();
  int StopService();
  // Queues key for its TPT (a key already waiting is queued again). 0.
  int RequestTPT(std::string key);
  void ResetTPTStat() {}
  void DoReportTPT() {}

  iTPTRequestListener* GetListener() const { return m_listener; }
  // Keys waiting (copy, under the queue mutex).
  std::list<std::string> PendingKeys();

 private:
  iTPTRequestListener* m_listener;
  std::string m_host;
  std::string m_backupHost;
  int m_maxRetries = 3;
  bool m_running = false;
  publiclib::Mutex m_queueMutex;
  std::list<std::string> m_queue;
};
