/*
 * Works through pushed videos one at a time, moved on by timer ticks and by the helpers' answers.
 * A tick requests the front entry's information; a tick after that answer turns the entry into
 * tasks and asks for the first URL. The URL answer starts the download, and later ticks poll it
 * and go on to the next task. Tasks in the list belong to the front entry, which is dropped with
 * its last task. Steps fill a Pending under m_mutex, and Run carries it out after the lock is
 * released.
 */
#include "app/prepush/mp4/RouterPrepushTask.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include "CachePaths.h"
#include "GlobalInfo.h"
#include "ORBReportHelper.h"
#include "PrepushReport.h"
#include "app/prepush/PrepushSettings.h"
#include "log/LogService.h"

namespace {
// Longest file name handed to the download core.
const size_t kMaxFileName = 255;

int64_t SystemNow() { return static_cast<int64_t>(time(nullptr)); }

// The decimal format number of a resource; 0 for a text that is not one.
int ParseFormat(const std::string& text) {
  // strtol sets errno on overflow but never clears it, so an old ERANGE would otherwise reject a
  // good number.
  errno = 0;
  char* end = nullptr;
  const long v = strtol(text.c_str(), &end, 10);
  // The text must be used up and fit a non-negative int: "10" gives 10, while "", "10x", "-1" and
  // "2147483648" give 0.
  if (end == text.c_str() || *end != 0 || errno != 0 || v < 0 || v > 0x7fffffffL) return 0;
  return static_cast<int>(v);
}

// The CDN URL without its query (the query carries the key), for logs.
std::string Loggable(const std::string& url) { return url.substr(0, url.find('?')); }
}  // namespace

int64_t (*RouterPrepushTask::Now)() = &SystemNow;

// The clip number is 0-based, so callers holding a PrePushInfo pass index - 1 and those holding a
// task pass its index as it is. For vid "v", format 2, entry index 3 of a clip and kind 1 the key
// is "v.2.1.2"; kind 2 puts the format name in place of the number.
std::string GetVinfoKey(const std::string& vid, int format, const std::string& formatName,
                        int isClip, int clip, int kind) {
  if ((kind != 1 && kind != 2) || (isClip != 0 && isClip != 1)) return std::string();
  // A whole video is keyed with clip 0 whatever clip is given, so the tasks for the clips of one
  // split video find its single helper.
  const int c = isClip == 0 ? 0 : (clip >= 0 ? clip : 0);
  const std::string middle = kind == 1 ? std::to_string(format) : formatName;
  return vid + "." + middle + "." + std::to_string(isClip) + "." + std::to_string(c);
}

// ---------------------------------------------------------------------------
// CPrepushTask

CPrepushTask::CPrepushTask(const PrePushDownLoadTask& task, int state)
    : m_task(task), m_state(state), m_startTime(RouterPrepushTask::Now()) {}

bool CPrepushTask::StartDownload() {
  LOG_AT(LOG_INFO, "[prepush]StartDownload vid = %s  format = %d  index = %d\n", m_task.vid.c_str(),
         m_task.format, m_task.index);
  const std::string& name = m_task.file_name;
  if (name.size() > kMaxFileName || !cachepaths::IsPlainFileName(name) ||
      name.find("..") != std::string::npos || m_url.empty()) {
    LOG_AT(LOG_WARN, "[prepush]StartDownload refused: unusable file name or URL, vid = %s\n",
           m_task.vid.c_str());
    m_state = 4;
    return false;
  }
  if (m_pFacade != nullptr && !m_pFacade->PrepushStartDownload(m_url.c_str(), m_task)) {
    m_state = 4;
    return false;
  }
  // The core may already have called back inside the start; that outcome waits in the facade, so
  // setting state 2 here does not lose it.
  m_state = 2;
  m_startTime = RouterPrepushTask::Now();
  m_speedLimit = GlobalInfo::getHttpSpeedLimit();
  return true;
}

int CPrepushTask::DownloadStatus() {
  if (m_pFacade == nullptr) return m_state;
  const int s = m_pFacade->PrepushDownloadStatus(m_url.c_str(), m_task);
  if (s == 1) {
    m_state = 3;
    LOG_AT(LOG_INFO, "[prepush]DownloadStatus vid = %s format = %d index = %d \n",
           m_task.vid.c_str(), m_task.format, m_task.index);
    // One facade serves the tasks in turn, so an outcome left standing would be taken for the next
    // task's on its first poll.
    m_pFacade->ResetDownloadStatus();
  } else if (s == 2) {
    m_state = 4;
    m_pFacade->ResetDownloadStatus();
  }
  return m_state;
}

// The limit is size / speed limit / 1024 in seconds, raised to at least 30, times g_iOverTimes.
// With 104857600 bytes, a speed limit of 1024 and a factor of 3 that is 100 * 3 = 300 seconds;
// 1048576 bytes give 1, raised to 30, hence 90.
bool CPrepushTask::IsTimeOut() const {
  if (m_speedLimit <= 0) return false;
  const uint64_t expected =
      (static_cast<uint64_t>(m_task.file_size) / static_cast<uint64_t>(m_speedLimit)) / 1024;
  const uint64_t factor = g_iOverTimes.load() > 0 ? static_cast<uint64_t>(g_iOverTimes.load()) : 0;
  const uint64_t limit = expected < 30 ? factor * 30 : expected * factor;
  return static_cast<uint64_t>(RouterPrepushTask::Now() - m_startTime) >= limit;
}

// ---------------------------------------------------------------------------
// RouterPrepushTask

RouterPrepushTask::RouterPrepushTask() : m_pFacade(new RouterPrepushDownloadFacade()) {}

// The timer stops before the lists its ticks use are freed. The helpers are swapped out under the
// lock and destroyed after it, as in Run.
RouterPrepushTask::~RouterPrepushTask() {
  m_timer.Stop();
  std::map<std::string, CVideoInfoHelper*> helpers;
  {
    publiclib::AutoLock lock(m_mutex);
    for (PrePushInfo* e : m_infoList) delete e;
    m_infoList.clear();
    for (CPrepushTask* t : m_taskList) delete t;
    m_taskList.clear();
    helpers.swap(m_helpers);
  }
  for (auto& kv : helpers) delete kv.second;
  delete m_pFacade;
}

void RouterPrepushTask::Start() { m_timer.Start(this, &RouterPrepushTask::OnTimer, 1000); }

void RouterPrepushTask::Stop() { m_timer.Stop(); }

void RouterPrepushTask::OnTimer(int, int) { Tick(); }

void RouterPrepushTask::Tick() {
  Pending p;
  {
    publiclib::AutoLock lock(m_mutex);
    if (m_infoList.empty() && m_taskList.empty()) return;
    CheckCompleteStatus(p);
  }
  Run(p);
}

// A step sets at most one of vinfo, urls and start. UpdateVInfo and GetUrls may answer before they
// return, which re-enters this class with a Pending of its own, so several failing tasks can be
// worked off in nested Run calls.
void RouterPrepushTask::Run(Pending& p) {
  for (CVideoInfoHelper* h : p.dead) delete h;
  if (p.vinfo != nullptr) p.vinfo->UpdateVInfo(p.vinfoFormat);
  if (p.urls != nullptr) p.urls->GetUrls(p.urlsFormat, p.urlsIndex);
  if (p.start != nullptr) {
    p.start->StartDownload();
    publiclib::AutoLock lock(m_mutex);
    // Cleared only after StartDownload has finished writing to the task; from here a tick may poll
    // and delete it.
    m_starting = false;
  }
}

void RouterPrepushTask::AddPrepushInfoList(const PrePush::PrePushVidResource& r) {
  publiclib::AutoLock lock(m_mutex);
  const int format = ParseFormat(r.format);
  const int index = r.is_clip != 0 ? r.index : 0;
  for (PrePushInfo* e : m_infoList) {
    const bool same = r.fileid != 0 ? e->fileid == r.fileid
                                    : (e->fileid == 0 && e->vid == r.vid && e->format == format &&
                                       e->index == index && e->downtype == r.downtype);
    if (!same) continue;
    if (e->valid_time != r.valid_time) {
      LOG_AT(LOG_DEBUG, "[prepush]更新到预推信息列表 vid = %s, format = %d\n", e->vid.c_str(),
             e->format);
      e->valid_time = r.valid_time;
    }
    return;
  }
  PrePushInfo* e = new PrePushInfo();
  e->vid = r.vid;
  e->format = format;
  e->valid_time = r.valid_time;
  e->format_name = r.format_name;
  e->is_clip = r.is_clip;
  e->index = index;
  e->downtype = r.downtype;
  e->fileid = r.fileid;
  e->extra = r.extra;
  m_infoList.push_back(e);
  LOG_AT(LOG_DEBUG, "[prepush] 添加到预推信息列表 vid = %s, format = %s, index = %d\n",
         r.vid.c_str(), r.format.c_str(), r.index);
}

// The copied list still points at entries owned here, which later steps delete.
std::list<PrePushInfo*> RouterPrepushTask::GetPrepushInfoList() {
  publiclib::AutoLock lock(m_mutex);
  return m_infoList;
}

std::list<CPrepushTask*> RouterPrepushTask::GetPrepushTaskList() {
  publiclib::AutoLock lock(m_mutex);
  return m_taskList;
}

size_t RouterPrepushTask::InfoCount() {
  publiclib::AutoLock lock(m_mutex);
  return m_infoList.size();
}

size_t RouterPrepushTask::TaskCount() {
  publiclib::AutoLock lock(m_mutex);
  return m_taskList.size();
}

void RouterPrepushTask::SetPrePushDownloadType(int type) {
  if (m_pFacade != nullptr) m_pFacade->SetPrePushDownloadType(type);
}

// Copies and clears the record within one Update and reports the copy afterwards. The three
// prepush error fields outlive the reset; the remaining ones return to their defaults for the next
// task or video.
void RouterPrepushTask::FileReport(bool setDownload, int downloadCode) {
  PrepushReport copy;
  g_PrepushReport.Update([&](PrepushReport& r) {
    if (setDownload) r.download_error_code = downloadCode;
    copy = r;
    PrepushReport cleared;
    cleared.prepush_cgi_error_code = r.prepush_cgi_error_code;
    cleared.prepush_error_code = r.prepush_error_code;
    cleared.prepush_error_type = r.prepush_error_type;
    r = cleared;
  });
  ORBReportHelper::ReportPrepushInfo(copy);
}

CVideoInfoHelper* RouterPrepushTask::HelperAt(const std::string& key) {
  auto it = m_helpers.find(key);
  return it != m_helpers.end() ? it->second : nullptr;
}

// Only flags the helper: this can run inside the helper's own listener call, where destroying it
// would pull the object from under its running method. The next GetVinfo collects it.
void RouterPrepushTask::MarkHelper(const std::string& key) {
  if (CVideoInfoHelper* h = HelperAt(key)) h->mbDiscard = true;
}

void RouterPrepushTask::DropFrontInfo() {
  if (m_infoList.empty()) return;
  PrePushInfo* e = m_infoList.front();
  MarkHelper(GetVinfoKey(e->vid, e->format, e->format_name, e->is_clip, e->index - 1, e->downtype));
  m_infoList.pop_front();
  delete e;
}

void RouterPrepushTask::CheckCompleteStatus(Pending& p) {
  if (m_taskList.empty()) {
    if (m_infoList.empty()) return;
    PrePushInfo* e = m_infoList.front();
    if (e->status == 0) {
      g_PrepushReport.Update([&](PrepushReport& r) {
        r.vid = e->vid;
        r.vid_format = e->format;
      });
      LOG_AT(LOG_DEBUG, "[prepush] get vinfo vid:%s, format:%d, index:%d\n", e->vid.c_str(),
             e->format, e->index);
      // Set before the request runs, since the answer may come inside UpdateVInfo and
      // OnUpdateVInfoFinished moves on only an entry in status 1.
      e->status = 1;
      GetVinfo(e, p);
    } else if (e->status == 2) {
      LOG_AT(LOG_DEBUG, "[prepush]add task vid = %s, format = %d, index=%d \n", e->vid.c_str(),
             e->format, e->index);
      if (!AddPrepushTaskList(e)) {
        // A split format without clips, or no helper: nothing to download.
        LOG_AT(LOG_DEBUG, "[prepush]no task for vid = %s, format = %d\n", e->vid.c_str(),
               e->format);
        FileReport(false, 0);
        DropFrontInfo();
        return;
      }
      // This can drop e together with the last task, so e must not be used afterwards.
      DownLoad(p);
    }
    return;
  }
  // StartDownload is at work on the front task without the lock; polling or deleting the task now
  // would race with it.
  if (m_starting) return;
  CPrepushTask* t = m_taskList.front();
  const int s = t->DownloadStatus();
  if (s != 3 && s != 4) return;
  LOG_AT(LOG_DEBUG, s == 3 ? "[prepush] 下载完成 :%s.%u.%d\n" : "[prepush] 下载失败 :%s.%u.%d\n",
         t->m_task.vid.c_str(), static_cast<unsigned>(t->m_task.format), t->m_task.index);
  FileReport(true, s == 3 ? 0 : 1);
  DeleteFrontTask();
  DownLoad(p);
}

void RouterPrepushTask::GetVinfo(const PrePushInfo* e, Pending& p) {
  // Sweeping first matters when the same key comes again: the flagged helper leaves the map and a
  // new one is made, so the request never goes to a helper about to be destroyed.
  for (auto it = m_helpers.begin(); it != m_helpers.end();) {
    if (it->second != nullptr && it->second->mbDiscard) {
      p.dead.push_back(it->second);
      it = m_helpers.erase(it);
    } else {
      ++it;
    }
  }
  const std::string key =
      GetVinfoKey(e->vid, e->format, e->format_name, e->is_clip, e->index - 1, e->downtype);
  CVideoInfoHelper*& h = m_helpers[key];
  if (h == nullptr)
    h = new CVideoInfoHelper(e->vid.c_str(), static_cast<unsigned>(e->format), e->is_clip, e->index,
                             e->format_name.c_str(), static_cast<unsigned>(e->downtype), this);
  p.vinfo = h;
  p.vinfoFormat = static_cast<unsigned>(e->format);
}

bool RouterPrepushTask::AddPrepushTaskList(const PrePushInfo* e) {
  CVideoInfoHelper* h = HelperAt(
      GetVinfoKey(e->vid, e->format, e->format_name, e->is_clip, e->index - 1, e->downtype));
  if (h == nullptr) return false;
  const CVideoInfoHelper::FormatInfo* fi = h->Find(h->GetKeyEx());
  PrePushDownLoadTask base;
  base.vid = e->vid;
  base.format = e->format;
  base.format_name = e->format_name;
  base.valid_time = e->valid_time;
  base.is_clip = e->is_clip;
  base.downtype = e->downtype;
  base.resource_id = e->fileid;
  auto add = [&](int index, const std::string& name, int64_t size) REQUIRES(m_mutex) {
    PrePushDownLoadTask t = base;
    t.index = index;
    t.file_name = name;
    t.file_size = size;
    m_taskList.push_back(new CPrepushTask(t, 0));
  };
  if (fi == nullptr || !fi->segmented) {
    add(0, fi != nullptr ? fi->fileName : std::string(), fi != nullptr ? fi->fileSize : 0);
  } else if (e->is_clip == 0) {
    // For "a.mp4" the clip at i = 0 is cached as "a.1.mp4" and the one at i = 1 as "a.2.mp4".
    for (size_t i = 0; i < fi->clips.size(); ++i)
      add(static_cast<int>(i), CVideoInfoHelper::ClipFileName(fi->fileName, unsigned(i)),
          fi->clips[i].size);
  } else {
    // The entry counts clips from 1 and the clips vector from 0; an index of 0 gives -1, which the
    // range check sends to the nameless task.
    const int i = e->index - 1;
    if (i >= 0 && static_cast<size_t>(i) < fi->clips.size())
      add(i, CVideoInfoHelper::ClipFileName(fi->fileName, unsigned(i)), fi->clips[i].size);
    else
      add(i, std::string(), 0);  // fails at its start: no file name
  }
  return !m_taskList.empty();
}

// Leaves the URL request of the first task that has a helper in p and returns 1; 0 means the list
// ran out.
int RouterPrepushTask::DownLoad(Pending& p) {
  while (!m_taskList.empty()) {
    CPrepushTask* t = m_taskList.front();
    const PrePushDownLoadTask& k = t->m_task;
    CVideoInfoHelper* h =
        HelperAt(GetVinfoKey(k.vid, k.format, k.format_name, k.is_clip, k.index, k.downtype));
    if (h == nullptr) {
      // No helper can give this task a URL: drop it rather than stall.
      FileReport(false, 0);
      DeleteFrontTask();
      continue;
    }
    g_PrepushReport.Update([&](PrepushReport& r) { r.clip = k.index + 1; });
    // Set under the lock before GetUrls runs: OnGetUrlsFinished ignores an answer unless the front
    // task is in state 1.
    t->m_state = 1;
    LOG_AT(LOG_DEBUG, "[prepush]geting vkey %s\n", Loggable(t->m_url).c_str());
    p.urls = h;
    p.urlsFormat = static_cast<unsigned>(k.format);
    p.urlsIndex = static_cast<unsigned>(k.index);
    return 1;
  }
  return 0;
}

void RouterPrepushTask::DeleteFrontTask() {
  if (m_taskList.empty()) return;
  CPrepushTask* t = m_taskList.front();
  m_taskList.pop_front();
  // Dropping the entry with its last task lets a later tick take up the next video.
  if (m_taskList.empty()) DropFrontInfo();
  delete t;
}

void RouterPrepushTask::OnUpdateVInfoFinished(int error, const char*, unsigned int, unsigned int,
                                              int, int, unsigned int) {
  g_PrepushReport.Update([&](PrepushReport& r) { r.getvinfo_cgi_error_code = error; });
  publiclib::AutoLock lock(m_mutex);
  const bool waiting = !m_infoList.empty() && m_infoList.front()->status == 1;
  if (error != 0) {
    LOG_AT(LOG_DEBUG,
           "[prepush]GETVINFO\xC2\xA0"
           "failed\n");
    FileReport(false, 0);
    if (waiting) DropFrontInfo();
    return;
  }
  g_PrepushReport.Update([](PrepushReport& r) {
    r.getvinfo_error_code = 0;
    r.getvinfo_error_type = 0;
  });
  if (!waiting) return;
  PrePushInfo* e = m_infoList.front();
  e->status = 2;
  // A valid_time equal to Now() still passes; one second less and the entry is dropped before any
  // task is built.
  if (e->valid_time < Now()) {
    LOG_AT(LOG_DEBUG, "[prepush]下发预推视频时间戳失效，删除 vid = %s,format = %d\n",
           e->vid.c_str(), e->format);
    m_infoList.pop_front();
    delete e;
  }
}

void RouterPrepushTask::OnGetUrlsFinished(int error, const char*, unsigned int, unsigned int,
                                          const std::string& urls) {
  g_PrepushReport.Update([&](PrepushReport& r) { r.getvkey_cgi_error_code = error; });
  Pending p;
  {
    publiclib::AutoLock lock(m_mutex);
    if (m_taskList.empty() || m_taskList.front()->m_state != 1) return;
    // Only the first URL is used: "u1;u2;" gives "u1". Without a ';' find returns npos and the
    // whole text is taken.
    const std::string url = urls.substr(0, urls.find(';'));
    if (error != 0 || url.empty()) {
      FileReport(false, 0);
      LOG_AT(LOG_DEBUG, "[prepush]get vkey failed \n");
      DeleteFrontTask();
      DownLoad(p);
    } else {
      g_PrepushReport.Update([](PrepushReport& r) {
        r.getvkey_error_code = 0;
        r.getvkey_error_type = 0;
      });
      LOG_AT(LOG_DEBUG, "[prepush]get vkey finish \n");
      CPrepushTask* t = m_taskList.front();
      LOG_AT(LOG_DEBUG, "[prepush]start download %s\n", Loggable(url).c_str());
      t->m_pFacade = m_pFacade;
      t->m_url = url;
      // Set in the same locked section that hands the task to p.start, so no tick can poll it
      // before the start has run.
      m_starting = true;
      p.start = t;
    }
  }
  Run(p);
}
