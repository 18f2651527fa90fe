// The prepush application's manager (singleton through
// publiclib::Singleton<CPrepushManager>). Start and Stop run on the main
// thread; the manager's 1000 ms timer runs on the timer thread.
#pragma once

#include <string>

#include "app/prepush/CHlsPrePushManager.h"
#include "app/prepush/CheckTimeCGI.h"
#include "publiclib/TimerThread.h"

class CPrepushManager {
 public:
  // Daemon cache size used when the command line gives none (bytes).
  static const long long kDefaultCacheBytes = 50LL << 30;

  CPrepushManager();

  // The cache path with a trailing "/"; the external module's directory is
  // this path followed by "hls".
  void SetStoragePath(const std::string& path) { m_storagePath = path; }
  const std::string& GetStoragePath() const { return m_storagePath; }

  // Sends the server-time request, starts the client-key module (its token
  // exchange runs on its own thread), sets GlobalInfo::CacheSpaceSizeSet and
  // the HLS cache limit from the command line's size and arms the timer.
  // Takes no lock of the manager.
  void Start();
  // Ends the time request, disarms the timer and prints
  // "PrePushManager exit !!!".
  void Stop();

  void OnTimer(int timerId, int tick);

  prepush::CHlsPrePushManager& GetHlsPrePushManager() { return m_hlsManager; }

 private:
  prepush::CHlsPrePushManager m_hlsManager;
  std::string m_storagePath;
  publiclib::TimerT<CPrepushManager> m_timer;
  CheckTimeCGI m_checkTime;
};
