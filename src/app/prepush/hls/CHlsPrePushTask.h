// One HLS prepush video: fetches its video information, hands it to the
// external module and watches the module's task until it finishes or fails.
// Run/work step it on the timer thread (the HLS manager's front task only);
// the answer callback of its CHlsVInfoCGI runs on the TCP layer thread. The
// state, vinfo text, video type and file ids sit under the client's mutex,
// which the callback holds; the step takes it only around those fields,
// never across a request or a module call, and never overwrites a state the
// callback set. No vinfo text or key is printed (lengths only).
#pragma once

#include <stdint.h>

#include <set>
#include <string>

#include "app/prepush/PrepushProtocol.h"
#include "app/prepush/hls/CHlsVInfoCGI.h"

namespace prepush {

enum eTaskStatus {
  TaskStatus_None = 0,
  TaskStatus_Init = 1,
  TaskStatus_Vinfo = 2,
  TaskStatus_Download = 3,
  TaskStatus_Downloading = 4,
  TaskStatus_Stop = 5,
  TaskStatus_Finish = 6,
  TaskStatus_Error = 7,
  TaskStatus_VinfoTimeout = 8,
  TaskStatus_VinfoFailed = 9,
};

enum ePrepushTaskStatus {
  PREPUSH_TASK_SUCCESS = 0,
  PREPUSH_TASK_VINFO_TIMEOUT = 1,
  PREPUSH_TASK_VINFO_FAILED = 2,
  PREPUSH_TASK_DOWNLOAD_FAILED = 3,
};

class CHlsPrePushTask {
 public:
  // Seconds without a usable answer before the vinfo request times out.
  static constexpr int kVinfoTimeoutSec = 31;
  // Steps in a row without download progress that fail the task.
  static constexpr int kMaxZeroSpeedSteps = 60;
  // Module errors above this end the task.
  static constexpr int kFatalModuleError = 1010000;
  // The clock of the time-outs (seconds); tests replace it.
  static int64_t (*s_clock)();

  explicit CHlsPrePushTask(const PrePush::PrePushVidResource& res);
  ~CHlsPrePushTask() = default;
  CHlsPrePushTask(const CHlsPrePushTask&) = delete;
  CHlsPrePushTask& operator=(const CHlsPrePushTask&) = delete;

  // One step; true when the task has ended (state above 5).
  bool Run();
  // One step of the state machine; returns the state after it.
  int work();
  // Back to state 1 (try count, module task id and vinfo stay); returns 1.
  int Init();
  void StartDownload();
  void StopDownload();
  bool IsSameTask(const PrePush::PrePushVidResource& res) const;
  void AddFileId(int64_t id);

  // Runs under the client's mutex (CHlsVInfoCGI calls it holding it), which
  // the analysis cannot follow through the user word.
  static void VinfoCGICallback(void* user, int err, const char* vinfo, int length, int parseResult,
                               int type) NO_THREAD_SAFETY_ANALYSIS;

  int Status() const;
  int VideoType() const;
  int ErrorCode() const { return m_errorCode; }
  int TryCount() const { return m_tryCount; }
  int TaskId() const { return m_taskId; }
  int ZeroSpeedCount() const { return m_zeroSpeedCount; }
  const std::string& Vid() const { return m_vid; }
  const std::string& Format() const { return m_format; }
  CHlsVInfoCGI& VinfoCGI() { return m_vinfoCGI; }

 private:
  int SetStatus(int status);
  // Stops and deletes the module task and ends the task with code.
  int Fail(int code);
  int StepDownload();
  int StepDownloading();

  int m_tryCount = 0;
  int m_status GUARDED_BY(m_vinfoCGI.GetMutex()) = TaskStatus_Init;
  int64_t m_requestTime GUARDED_BY(m_vinfoCGI.GetMutex()) = 0;
  int m_taskId = 0;
  std::string m_vinfo GUARDED_BY(m_vinfoCGI.GetMutex());
  CHlsVInfoCGI m_vinfoCGI;
  std::string m_vid;
  int64_t m_validTime = 0;
  std::string m_format;
  std::string m_formatName;
  int m_isClip = 0;
  int m_index = 0;
  int m_downtype = 0;
  int64_t m_fileId = 0;
  int64_t m_extra = 0;
  std::set<int64_t> m_fileIds GUARDED_BY(m_vinfoCGI.GetMutex());
  bool m_validTimestampSet = false;
  int m_zeroSpeedCount = 0;
  int m_videoType GUARDED_BY(m_vinfoCGI.GetMutex()) = -1;
  int m_errorCode = 0;
};

}  // namespace prepush
