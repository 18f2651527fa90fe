// The MP4 prepush task list: pushed MP4 resources become downloads, one
// video at a time. The 1000 ms timer asks the front video's helper for the
// video information, splits the video into tasks (one per clip when split),
// asks for each task's URL and starts its download through the facade,
// strictly one task after the other.
//
// AddPrepushInfoList and the helper's answers run on the TCP layer thread,
// OnTimer on the timer thread; all take m_mutex (recursive: a helper may
// answer inside a request call). No network request, download start or
// helper destruction runs under m_mutex: the steps collect them under the
// lock and run them after releasing it. The list never takes the manager's
// lock (order: manager, then task list).
#pragma once

#include <stdint.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "app/prepush/PrepushProtocol.h"
#include "app/prepush/mp4/CVideoInfoHelper.h"
#include "app/prepush/mp4/RouterPrepushDownloadFacade.h"
#include "publiclib/Mutex.h"
#include "publiclib/TimerThread.h"

// One pushed video.
struct PrePushInfo {
  std::string vid;
  int format = 0;
  int64_t valid_time = 0;
  std::string format_name;
  int is_clip = 0;
  int index = 0;  // 1-based clip number when is_clip, else 0
  int downtype = 0;
  int64_t fileid = 0;
  int64_t extra = 0;
  int status = 0;  // 0 new, 1 information requested, 2 information ready
};

// One download of the front video. Runs under its list's lock.
class CPrepushTask {
 public:
  CPrepushTask(const PrePushDownLoadTask& task, int state);

  // Starts the download through m_pFacade: false, with state 4, for a file
  // name that is not a plain name (empty, over 255 bytes, '/', NUL, leading
  // '.') or a facade that refuses; else state 2.
  bool StartDownload();
  // Takes the facade's outcome (1 done: state 3, 2 failed: state 4, each
  // reset in the facade); returns the state.
  int DownloadStatus();
  bool IsTimeOut() const;

  PrePushDownLoadTask m_task;
  std::string m_url;
  int m_state = 0;  // 0 new, 1 URLs requested, 2 downloading, 3 done, 4 failed
  int64_t m_startTime = 0;
  int m_speedLimit = 0;
  iPrepushDownloadFacade* m_pFacade = nullptr;
};

class iPrepushTask {
 public:
  virtual ~iPrepushTask() {}
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void OnTimer(int timerId, int tick) = 0;
  virtual void AddPrepushInfoList(const PrePush::PrePushVidResource& resource) = 0;
  virtual std::list<PrePushInfo*> GetPrepushInfoList() = 0;
  virtual std::list<CPrepushTask*> GetPrepushTaskList() = 0;
  virtual void SetPrePushDownloadType(int type) = 0;
};

// The helper key of a video or clip; empty for a kind other than 1 or 2 or
// an is_clip other than 0 or 1.
std::string GetVinfoKey(const std::string& vid, int format, const std::string& formatName,
                        int isClip, int clip, int kind);

class RouterPrepushTask : public iPrepushTask, public IVInfoCallback {
 public:
  // Seconds since the epoch for the resources' valid times and the tasks'
  // start times; the system clock (a seam).
  static int64_t (*Now)();

  RouterPrepushTask();
  ~RouterPrepushTask() override;
  RouterPrepushTask(const RouterPrepushTask&) = delete;
  RouterPrepushTask& operator=(const RouterPrepushTask&) = delete;

  void Start() override;
  void Stop() override;
  void OnTimer(int timerId, int tick) override;
  // Adds a resource, or refreshes the valid time of the entry that names
  // the same non-zero fileid (for fileid 0: the same vid, format, index and
  // downtype).
  void AddPrepushInfoList(const PrePush::PrePushVidResource& resource) override;
  std::list<PrePushInfo*> GetPrepushInfoList() override;
  std::list<CPrepushTask*> GetPrepushTaskList() override;
  void SetPrePushDownloadType(int type) override;

  void OnUpdateVInfoFinished(int error, const char* vid, unsigned int format, unsigned int, int,
                             int, unsigned int) override;
  void OnGetUrlsFinished(int error, const char* vid, unsigned int format, unsigned int index,
                         const std::string& urls) override;

  // Runs one tick now (what OnTimer does), for callers that drive the list.
  void Tick();
  RouterPrepushDownloadFacade* Facade() { return m_pFacade; }
  // Entries and tasks (counts under the lock).
  size_t InfoCount();
  size_t TaskCount();

 private:
  // What a step leaves to be run once the lock is released.
  struct Pending {
    std::vector<CVideoInfoHelper*> dead;  // helpers to destroy
    CVideoInfoHelper* vinfo = nullptr;    // UpdateVInfo(vinfoFormat)
    unsigned int vinfoFormat = 0;
    CVideoInfoHelper* urls = nullptr;  // GetUrls(urlsFormat, urlsIndex)
    unsigned int urlsFormat = 0;
    unsigned int urlsIndex = 0;
    CPrepushTask* start = nullptr;  // StartDownload of the front task
  };

  void CheckCompleteStatus(Pending& p) REQUIRES(m_mutex);
  void GetVinfo(const PrePushInfo* e, Pending& p) REQUIRES(m_mutex);
  // Builds the entry's tasks; false when it yields none.
  bool AddPrepushTaskList(const PrePushInfo* e) REQUIRES(m_mutex);
  int DownLoad(Pending& p) REQUIRES(m_mutex);
  void DeleteFrontTask() REQUIRES(m_mutex);
  void DropFrontInfo() REQUIRES(m_mutex);
  void MarkHelper(const std::string& key) REQUIRES(m_mutex);
  CVideoInfoHelper* HelperAt(const std::string& key) REQUIRES(m_mutex);
  // Files the report record and clears it.
  static void FileReport(bool setDownload, int downloadCode);
  // Runs p without the lock.
  void Run(Pending& p) EXCLUDES(m_mutex);

  std::map<std::string, CVideoInfoHelper*> m_helpers GUARDED_BY(m_mutex);
  publiclib::TimerT<RouterPrepushTask> m_timer;
  std::list<PrePushInfo*> m_infoList GUARDED_BY(m_mutex);
  std::list<CPrepushTask*> m_taskList GUARDED_BY(m_mutex);
  RouterPrepushDownloadFacade* m_pFacade;
  publiclib::Mutex m_mutex;
  // A download start runs outside the lock.
  bool m_starting GUARDED_BY(m_mutex) = false;
};
