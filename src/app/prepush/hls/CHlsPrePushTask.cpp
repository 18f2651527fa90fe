/*
 * Drives one video from information request to module download as a state machine, where each Run
 * call makes a single step through work. The normal path is Init, Vinfo, Download, Downloading,
 * Finish; the move from Vinfo to Download is made by the answer callback, the others by the step
 * itself. States above Stop are final, and Stop is a pause that StartDownload can leave. m_taskId
 * ties the states to the module: it is positive while a module task exists and goes back to 0 once
 * that task is deleted.
 */
#include "app/prepush/hls/CHlsPrePushTask.h"

#include <string.h>
#include <time.h>

#include <vector>

#include "app/prepush/PrepushSettings.h"
#include "app/prepush/clientkey/ClientKeyHelper.h"
#include "app/prepush/hls/HlsVinfoProtocol.h"
#include "platform/meshcore/meshcoreEx.h"

namespace prepush {

using publiclib::AutoLock;

namespace {
int64_t WallSeconds() { return static_cast<int64_t>(time(nullptr)); }
}  // namespace

int64_t (*CHlsPrePushTask::s_clock)() = &WallSeconds;

CHlsPrePushTask::CHlsPrePushTask(const PrePush::PrePushVidResource& res)
    : m_vid(res.vid),
      m_validTime(res.valid_time),
      m_format(res.format),
      m_formatName(res.format_name),
      m_isClip(res.is_clip),
      m_index(res.index),
      m_downtype(res.downtype),
      m_fileId(res.fileid),
      m_extra(res.extra) {}

int CHlsPrePushTask::Status() const {
  AutoLock lock(m_vinfoCGI.GetMutex());
  return m_status;
}

int CHlsPrePushTask::VideoType() const {
  AutoLock lock(m_vinfoCGI.GetMutex());
  return m_videoType;
}

int CHlsPrePushTask::SetStatus(int status) {
  AutoLock lock(m_vinfoCGI.GetMutex());
  m_status = status;
  return status;
}

// Relies on the order of the state numbers: Finish 6, Error 7, VinfoTimeout 8 and VinfoFailed 9
// count as ended, while Stop 5 gives false, so a stopped task is not taken for a finished one.
bool CHlsPrePushTask::Run() { return work() > TaskStatus_Stop; }

int CHlsPrePushTask::Init() {
  AutoLock lock(m_vinfoCGI.GetMutex());
  m_status = TaskStatus_Init;
  m_validTimestampSet = false;
  m_zeroSpeedCount = 0;
  m_videoType = -1;
  m_errorCode = 0;
  return TaskStatus_Init;
}

// Leaves only the Stop state. A module task that was merely stopped is started again and keeps its
// id; with m_taskId at 0, as after a finish or a failure, the whole sequence begins again with a
// new vinfo request.
void CHlsPrePushTask::StartDownload() {
  if (Status() != TaskStatus_Stop) return;
  if (m_taskId > 0) {
    ZMP2P_StartTask(m_taskId);
    SetStatus(TaskStatus_Downloading);
  } else {
    Init();
  }
}

void CHlsPrePushTask::StopDownload() {
  {
    AutoLock lock(m_vinfoCGI.GetMutex());
    if (m_status == TaskStatus_Stop) return;
    m_status = TaskStatus_Stop;  // a late answer no longer changes the task
  }
  // Both calls come after the mutex is released. CloseLinks takes the TCP layer's lock, and an
  // answer being handled there goes on to take this mutex, so holding it here could deadlock.
  if (m_taskId > 0) ZMP2P_StopTask(m_taskId);
  m_vinfoCGI.CloseLinks();
}

// Identity is vid, format and downtype. A resource that differs only in index, valid time or file
// id counts as the same task.
bool CHlsPrePushTask::IsSameTask(const PrePush::PrePushVidResource& res) const {
  return res.vid == m_vid && res.format == m_format && res.downtype == m_downtype;
}

void CHlsPrePushTask::AddFileId(int64_t id) {
  AutoLock lock(m_vinfoCGI.GetMutex());
  m_fileIds.insert(id);
}

void CHlsPrePushTask::VinfoCGICallback(void* user, int err, const char* vinfo, int length,
                                       int parseResult, int type) {
  if (user == nullptr) return;
  CHlsPrePushTask* task = static_cast<CHlsPrePushTask*>(user);
  // Runs under the client's mutex (the task's state lock). Only a task that
  // still waits takes the answer: one that timed out or stopped keeps its
  // state.
  if (task->m_status != TaskStatus_Vinfo) return;
  // The text is kept even when parseResult says it is unusable, but only the branch below decides
  // whether the task moves on. The length check keeps a negative value from becoming a huge
  // size_t.
  if (err == 0 && vinfo != nullptr && length >= 0)
    task->m_vinfo.assign(vinfo, static_cast<size_t>(length));
  if (err == 0 && parseResult == 0) {
    HLS_PRINT("DEBUG", "CHlsPrePushTask::VinfoCGICallback Getvinfo ok! vinfo.length:%zu nBufLen:%d",
              task->m_vinfo.size(), length);
    task->m_videoType = type;
    task->m_status = TaskStatus_Download;
  } else {
    HLS_PRINT("ERROR",
              "CHlsPrePushTask::VinfoCGICallback failed! vid:%s nErrCode:%d parseResult:%d "
              "vinfo.length:%d",
              task->m_vid.c_str(), err, parseResult, length);
    task->m_status = TaskStatus_VinfoFailed;
  }
}

int CHlsPrePushTask::work() {
  switch (Status()) {
    case TaskStatus_Init: {
      ++m_tryCount;
      // Must precede the send, since the request is built from these settings. SetRequest locks
      // the client's mutex itself, so it stays outside the block below.
      m_vinfoCGI.SetRequest(3, GetPlatform(), m_vid, m_format, &CHlsPrePushTask::VinfoCGICallback,
                            this);
      {
        // Waiting before the request goes: its answer may come at once.
        AutoLock lock(m_vinfoCGI.GetMutex());
        m_requestTime = s_clock();
        m_status = TaskStatus_Vinfo;
      }
      if (g_isVinfoEncrypt.load() != 0)
        m_vinfoCGI.EncryptVinfoGo(m_vid.c_str());
      else
        m_vinfoCGI.AdsGo(m_vid.c_str());
      HLS_PRINT("DEBUG", "CHlsPrePushTask::work %d Getvinfo vid:%s format:%s", m_tryCount,
                m_vid.c_str(), m_format.c_str());
      // Read afresh because the callback may already have moved the task on to Download or
      // VinfoFailed.
      return Status();
    }
    case TaskStatus_Vinfo: {
      {
        AutoLock lock(m_vinfoCGI.GetMutex());
        // With a request at second 100 the task still waits at 130 (30 < 31) and times out at 131.
        // State and time are tested under one lock, so an answer arriving just before wins and its
        // state is returned. This is also how a broken connection ends, because the client makes
        // no callback for a transport error.
        if (m_status != TaskStatus_Vinfo || s_clock() - m_requestTime < kVinfoTimeoutSec)
          return m_status;
        m_status = TaskStatus_VinfoTimeout;
      }
      HLS_PRINT("ERROR", "CHlsPrePushTask::work Getvinfo Timeout!! vid:%s format:%s", m_vid.c_str(),
                m_format.c_str());
      m_vinfoCGI.CloseLinks();
      return TaskStatus_VinfoTimeout;
    }
    case TaskStatus_Download:
      return StepDownload();
    case TaskStatus_Downloading:
      return StepDownloading();
    case TaskStatus_Stop:
      HLS_PRINT("DEBUG", "HLSPrepushTask Stoped. taskID:%d vid:%s", m_taskId, m_vid.c_str());
      return TaskStatus_Stop;
    default:
      return Status();
  }
}

// Zeroing m_taskId matters for a later restart: StartDownload then goes through Init instead of
// starting a deleted module task. The code is -2 when the start fails, -3 for lack of speed, or
// the module's own error number.
int CHlsPrePushTask::Fail(int code) {
  ZMP2P_StopTask(m_taskId);
  ZMP2P_DelTask(m_taskId);
  m_taskId = 0;
  m_errorCode = code;
  return SetStatus(TaskStatus_Error);
}

int CHlsPrePushTask::StepDownload() {
  HLS_PRINT("DEBUG", "CHlsPrePushTask::work TaskStatus_Download start. vid:%s format:%s",
            m_vid.c_str(), m_format.c_str());
  m_vinfoCGI.CloseLinks();
  // Text and ids are copied under the lock so that the module calls below can run without it.
  std::string vinfo;
  std::vector<int64_t> ids;
  {
    AutoLock lock(m_vinfoCGI.GetMutex());
    vinfo = m_vinfo;
    ids.assign(m_fileIds.begin(), m_fileIds.end());  // ascending
  }
  const int id = ZMP2P_NewTaskByVinfo(-1, 0, 8, m_vid.c_str(), m_format.c_str(), vinfo.c_str());
  if (id < 1) {
    HLS_PRINT("ERROR", "ZMP2P_NewTaskByVinfo failed! ret:%d vid:%s format:%s vinfo:(%zu chars)", id,
              m_vid.c_str(), m_format.c_str(), vinfo.size());
    // No module task exists yet, so there is nothing to stop or delete and Fail is not used.
    m_errorCode = -1;
    return SetStatus(TaskStatus_Error);
  }
  m_taskId = id;
  HLS_PRINT("DEBUG", "ZMP2P_NewTaskByVinfo taskID:%d vid:%s format:%s\nvinfo:(%zu chars)", id,
            m_vid.c_str(), m_format.c_str(), vinfo.size());
  if (ZMP2P_StartTask(id) == 0) {
    HLS_PRINT("ERROR", "ZMP2P_StartTask failed! taskID:%d vid:%s format:%s ", id, m_vid.c_str(),
              m_format.c_str());
    return Fail(-2);
  }
  if (!ids.empty()) {
    std::string text;
    // The 400-character limit shortens only the log text; the module receives the full list. Ids
    // 12 and 345 give "12 345 ".
    for (int64_t v : ids) {
      const std::string one = std::to_string(v) + " ";
      if (text.size() + one.size() > 400) break;
      text += one;
    }
    const int r = ZMP2P_SetTaskDownloadFileidList(id, static_cast<int>(ids.size()), ids.data());
    HLS_PRINT("DEBUG",
              "ZMP2P_SetTaskDownloadFileidList ret:%d, vid:%s format:%s size:%zu fileid:%s", r,
              m_vid.c_str(), m_format.c_str(), ids.size(), text.c_str());
    const int r2 = ZMP2P_SetTaskDownloadIndex(id, m_index);
    HLS_PRINT("DEBUG",
              "ZMP2P_SetTaskDownloadIndex ret:%d, vid:%s format:%s size:%zu fileid:%s index:%d", r2,
              m_vid.c_str(), m_format.c_str(), ids.size(), text.c_str(), m_index);
  }
  return SetStatus(TaskStatus_Downloading);
}

int CHlsPrePushTask::StepDownloading() {
  int finished = 0;
  const int r = ZMP2P_CheckTaskFinish(m_taskId, &finished);
  if (r != 0)
    HLS_PRINT("ERROR", "ZMP2P_CheckTaskFinish failed! ret:%d taskID:%d vid:%s format:%s", r,
              m_taskId, m_vid.c_str(), m_format.c_str());
  // Zeroed first, so that if the module fills nothing in, the fields read as no error and no
  // speed, and the step counts as one without progress.
  zmp2p::_TASK_INFO info;
  memset(&info, 0, sizeof(info));
  info.size = sizeof(info);
  const int t = ZMP2P_GetTaskInfo(m_taskId, &info);
  // Guarantees a terminator for the strlen below, whatever the module wrote.
  info.p2pKey[sizeof(info.p2pKey) - 1] = '\0';
  if (finished != 0) {
    HLS_PRINT("INFO", "Download Finish. ret:%s taskID:%d vid:%s p2pkey:(%zu chars)",
              t != 0 ? "TRUE" : "FALSE", m_taskId, m_vid.c_str(), strlen(info.p2pKey));
    ZMP2P_StopTask(m_taskId);
    ZMP2P_DelTask(m_taskId);
    m_taskId = 0;
    // Ended: nothing later in this step may turn it into an error.
    return SetStatus(TaskStatus_Finish);
  }
  // Tried again on each step until the module returns 0, then not again until Init clears the
  // flag.
  if (!m_validTimestampSet && t == 1 && info.validMark > 0) {
    const int v =
        ZMP2P_SetPrepushResourceValidTimestamp(m_vid.c_str(), m_format.c_str(), m_validTime);
    HLS_PRINT("DEBUG",
              "ZMP2P_SetPrepushResourceValidTimestamp ret:%d vid:%s format:%s validTime:%.0lf", v,
              m_vid.c_str(), m_format.c_str(), static_cast<double>(m_validTime));
    m_validTimestampSet = v == 0;
  }
  if (info.lastErrorCode > kFatalModuleError) {
    HLS_PRINT("ERROR", "CHlsPrePushTask::work hls task error! LastErrorCode:%d",
              info.lastErrorCode);
    return Fail(info.lastErrorCode);
  }
  // Widened to 64 bits before adding, so two large speeds cannot overflow into a negative sum.
  if (static_cast<int64_t>(info.downloadSpeed0) + info.downloadSpeed1 <= 0) {
    // The counter reaches 59 after 59 idle steps; on the 60th, 59 + 1 > 59 holds and the task
    // fails. One step with speed sets it back to 0.
    if (m_zeroSpeedCount + 1 > kMaxZeroSpeedSteps - 1) {
      m_zeroSpeedCount = 0;
      HLS_PRINT("ERROR", "CHlsPrePushTask::work low download speed error!");
      return Fail(-3);
    }
    ++m_zeroSpeedCount;
  } else {
    m_zeroSpeedCount = 0;
  }
  return Status();
}

}  // namespace prepush
