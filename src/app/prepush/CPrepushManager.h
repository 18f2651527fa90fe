// The prepush application's manager (singleton through
// publiclib::Singleton<CPrepushManager>). Start and Stop run on the main
// thread; the manager's 1000 ms timer (OnTimer) runs on the timer thread and
// the query answer (OnQueryPrepushInfoFinished) on the TCP layer thread.
//
// Locks: m_mutex (recursive) covers the tick's decision and the answer's
// sorting only. The tick starts the query, the file-id report and the HLS
// step after releasing it, so the TCP layer's lock (taken by those requests)
// is never awaited under m_mutex while the answer callback, which runs under
// the TCP layer's lock, waits for m_mutex. The answer's HLS resources are
// handed to the HLS list by the next tick, so that list is changed and
// stepped on the timer thread only. Order: m_mutex, then the work lists'
// locks, then HLS_UploadInfoMutex.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/prepush/CPrepushInfoGetter.h"
#include "app/prepush/CPrepushInfoReportor.h"
#include "app/prepush/PrepushProtocol.h"
#include "app/prepush/clientkey/CheckTimeCGI.h"
#include "app/prepush/hls/CHlsPrePushManager.h"
#include "app/prepush/mp4/RouterPrepushTask.h"
#include "publiclib/Mutex.h"
#include "publiclib/TimerThread.h"

class CPrepushManager : public IPrepushInfoCallback {
 public:
  // Daemon cache size used when the command line gives none (bytes).
  static const long long kDefaultCacheBytes = 50LL << 30;
  // Ticks between two queries while the HLS cache is filling up.
  static const int kQuickFillQueryInterval = 60;
  // The tick offset of a query within its period.
  static const int kQueryTickOffset = 5;

  CPrepushManager();
  // Stops (when started) and drops the timer.
  ~CPrepushManager() override;
  CPrepushManager(const CPrepushManager&) = delete;
  CPrepushManager& operator=(const CPrepushManager&) = delete;

  // The cache path with a trailing "/"; the external module's directory is
  // this path followed by "hls".
  void SetStoragePath(const std::string& path) { m_storagePath = path; }
  const std::string& GetStoragePath() const { return m_storagePath; }

  // Sends the server-time request and starts the client-key module (its
  // token exchange runs on its own thread), starts the MP4 task list and
  // arms the timer, then loads the external module (a missing module ends
  // the process with status 253), hands it the GUID, the storage under "hls"
  // and the cache limit, and initialises it; also sets
  // GlobalInfo::CacheSpaceSizeSet and the HLS cache limit from the command
  // line's size, then starts the HLS tasks. Takes no lock of the manager.
  void Start();
  // Ends the time request, disarms the timer, stops the task lists,
  // uninitialises the module, prints "PrePushManager exit !!!" and files the
  // period report. Does nothing when not started.
  void Stop();

  // One tick (timer thread; tick counts earlier firings, 0 first). Nothing
  // while GlobalInfo::UploadForbid is set.
  void OnTimer(int timerId, int tick) EXCLUDES(m_mutex);
  // The query's answer (TCP layer thread): sorts it into HLS and MP4 work.
  void OnQueryPrepushInfoFinished(int error, const PrePush::PrePushResp& resp) override;

  // "PrepushManger:HLS MaxCacheSize:<MB>MB".
  std::string GetDebugInfo();

  prepush::CHlsPrePushManager& GetHlsPrePushManager() { return m_hlsManager; }
  // The MP4 task list; built with the manager, its timer armed by Start.
  RouterPrepushTask* GetRouterTask() { return m_pRouterTask.get(); }
  // HLS resources taken from answers, handed over or not yet.
  size_t HlsTaskCount();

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
  // The module's counters of one tick, kept in the HLS upload figures.
  static void UpdateUploadInfo();
  // Sends the query when the module's storage is ready and it is not upload
  // time; no lock of the manager held.
  void QueryWhenStorageReady() EXCLUDES(m_mutex);

  // The MP4 task list and the HLS task list, each reached from here only.
  bool WorkPending() REQUIRES(m_mutex);
  bool QuickFillPeriod();
  void AddMp4(const PrePush::PrePushVidResource& res);
  void SetMp4DownloadType(int type);
  void AddHls(const PrePush::PrePushVidResource& res) REQUIRES(m_mutex);
  void StartMp4();
  void StopMp4();
  void StartHls();
  void StopHls();
  // A step starts requests: never under m_mutex.
  void ScheduleHls() EXCLUDES(m_mutex);

  prepush::CHlsPrePushManager m_hlsManager;
  CPrepushInfoGetter m_infoGetter;
  CPrepushInfoReportor m_infoReportor;
  publiclib::TimerT<CPrepushManager> m_timer;
  publiclib::Mutex m_mutex;
  CheckTimeCGI m_checkTime;
  std::string m_storagePath;
  std::atomic<bool> m_started{false};
  std::unique_ptr<RouterPrepushTask> m_pRouterTask;
  // HLS resources of answers, handed to m_hlsManager by the next tick (the
  // timer thread).
  std::vector<PrePush::PrePushVidResource> m_hlsIncoming GUARDED_BY(m_mutex);
};

// Files the prepush quality report of the unknown, free, paid and prepush
// video counter blocks, in that order.
void PeriodReport();
