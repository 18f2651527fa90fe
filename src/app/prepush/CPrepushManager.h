// The prepush application's manager (singleton through
// publiclib::Singleton<CPrepushManager>). Start and Stop run on the main
// thread; the manager's 1000 ms timer runs on the timer thread.
#pragma once

#include <memory>
#include <string>

#include "app/prepush/CHlsPrePushManager.h"
#include "app/prepush/CheckTimeCGI.h"
#include "app/prepush/RouterPrepushTask.h"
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

  // Sends the server-time request and starts the client-key module (its
  // token exchange runs on its own thread), arms the timer, then loads the
  // external module (a missing module ends the process with status 253),
  // hands it the GUID, the storage under "hls" and the cache limit, and
  // initialises it; also sets GlobalInfo::CacheSpaceSizeSet and the HLS cache
  // limit from the command line's size, then starts the HLS tasks. Takes no
  // lock of the manager.
  void Start();
  // Ends the time request, disarms the timer, stops the HLS tasks,
  // uninitialises the module and prints
  // "PrePushManager exit !!!".
  void Stop();

  void OnTimer(int timerId, int tick);

  prepush::CHlsPrePushManager& GetHlsPrePushManager() { return m_hlsManager; }
  // The MP4 task list, created by Start (null before).
  RouterPrepushTask* GetRouterTask() { return m_pRouterTask.get(); }

  // The module's GUID from a MAC text: its characters repeated over the 32
  // digits of the 8-4-4-4-12 form; a fixed GUID for an empty text.
  static std::string BuildGuid(const std::string& mac);
  // True when every character is a decimal digit or a letter (empty: true).
  static bool isMac(const std::string& text);
  // A 12-character isMac text as AA:BB:CC:DD:EE:FF; anything else "Unknown".
  static std::string AddDeliForMac(const std::string& text);

 private:
  // The external module's steps of Start (load, user data, init, cache size).
  void StartModule();

  prepush::CHlsPrePushManager m_hlsManager;
  std::string m_storagePath;
  publiclib::TimerT<CPrepushManager> m_timer;
  CheckTimeCGI m_checkTime;
  std::unique_ptr<RouterPrepushTask> m_pRouterTask;
};
