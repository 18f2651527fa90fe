/*
 * Stands in for the external module by pointing the bridge's global function pointers at the plain
 * functions below. These take no object, so they reach the script through g_current. Answers come
 * from the script's public fields at the moment of each call, so a changed field shows in the next
 * answer. The mutex guards the list of calls only, not those fields.
 */
#include "support/ScriptedMeshcore.h"

#include <string.h>

#include "platform/meshcore/meshcoreEx.h"

namespace testsupport {

namespace {

// Set only while a ScriptedMeshcore exists; Current() dereferences it, so the functions below need
// a live script.
ScriptedMeshcore* g_current = nullptr;

int NewTaskByVinfo(int, int, int, const char* vid, const char* format, const char* vinfo) {
  ScriptedMeshcore& s = ScriptedMeshcore::Current();
  // The vinfo text is kept in its own field and left out of the recorded call; null is stored as
  // an empty string.
  s.vinfo = vinfo != nullptr ? vinfo : "";
  s.Record(std::string("NewTaskByVinfo ") + vid + " " + format);
  return s.newTaskResult;
}
int StartTask(int task) {
  ScriptedMeshcore::Current().Record("StartTask " + std::to_string(task));
  return ScriptedMeshcore::Current().startResult;
}
void StopTask(int task) { ScriptedMeshcore::Current().Record("StopTask " + std::to_string(task)); }
void DelTask(int task) { ScriptedMeshcore::Current().Record("DelTask " + std::to_string(task)); }
int CheckTaskFinish(int, int* finished) {
  *finished = ScriptedMeshcore::Current().finished;
  // The finished flag and the return value are separate answers, so a test can script a failing
  // check apart from an unfinished task. The task number is ignored.
  return ScriptedMeshcore::Current().checkResult;
}
int GetTaskInfo(int, zmp2p::_TASK_INFO* info) {
  ScriptedMeshcore& s = ScriptedMeshcore::Current();
  snprintf(info->p2pKey, sizeof(info->p2pKey), "p2pkey-secret");
  // Only the key and these four fields are written; the rest of the structure keeps what the
  // caller put there.
  info->downloadSpeed0 = s.speed;
  info->validMark = s.validMark;
  info->lastErrorCode = s.lastErrorCode;
  return 1;
}
int SetFileIds(int task, int count, int64_t* ids) {
  ScriptedMeshcore& s = ScriptedMeshcore::Current();
  // Copies the ids, replacing those of an earlier call, so they can be read after the caller's
  // array is gone.
  s.fileIds.assign(ids, ids + count);
  s.Record("SetTaskDownloadFileidList " + std::to_string(task));
  return 0;
}
int SetIndex(int task, int index) {
  ScriptedMeshcore::Current().Record("SetTaskDownloadIndex " + std::to_string(task) + " " +
                                     std::to_string(index));
  return 0;
}
int SetValid(const char* vid, const char*, int64_t until) {
  ScriptedMeshcore::Current().Record(std::string("SetValid ") + vid + " " + std::to_string(until));
  return 0;
}
int IsInit() { return ScriptedMeshcore::Current().isInit; }
int IsUploadTime() { return ScriptedMeshcore::Current().uploadTime; }
int TotalCache(int64_t* bytes) {
  *bytes = ScriptedMeshcore::Current().totalCache;
  return 0;
}
int ClearExpire(int64_t, int64_t* size) {
  ScriptedMeshcore& s = ScriptedMeshcore::Current();
  s.Record("ClearExpire");
  // The total changes too, so later size queries agree with the clear: with totalCache 900 and
  // cacheAfterClear 100, both report 100 afterwards.
  s.totalCache = s.cacheAfterClear;
  *size = s.cacheAfterClear;
  return 0;
}
int LogInfo(char* text, unsigned long) {
  ScriptedMeshcore::Current().Record(std::string("LogInfo ") + text);
  return 0;
}

// One list serves both directions, so an entry point added here is also reset to null when the
// script ends.
void Install(bool on) {
  using namespace zmp2p;
  g_pfnNewTaskByVinfo = on ? &NewTaskByVinfo : nullptr;
  g_pfnStartTask = on ? &StartTask : nullptr;
  g_pfnStopTask = on ? &StopTask : nullptr;
  g_pfnDelTask = on ? &DelTask : nullptr;
  g_pfnCheckTaskFinish = on ? &CheckTaskFinish : nullptr;
  g_pfnGetTaskInfo = on ? &GetTaskInfo : nullptr;
  g_pfnSetTaskDownloadFileidList = on ? &SetFileIds : nullptr;
  g_pfnSetTaskDownloadIndex = on ? &SetIndex : nullptr;
  g_pfnSetPrepushResourceValidTimestamp = on ? &SetValid : nullptr;
  g_pfnIsInit = on ? &IsInit : nullptr;
  g_pfnIsP2PUploadTime = on ? &IsUploadTime : nullptr;
  g_pfnGetTotalCacheSize = on ? &TotalCache : nullptr;
  g_pfnClearExpirePrepushResource = on ? &ClearExpire : nullptr;
  g_pfnP2PLogInfo = on ? &LogInfo : nullptr;
}

}  // namespace

ScriptedMeshcore::ScriptedMeshcore() {
  // Comes before Install, so that a function reached through a pointer finds its script; the
  // destructor undoes the two in reverse order.
  g_current = this;
  Install(true);
}

ScriptedMeshcore::~ScriptedMeshcore() {
  Install(false);
  g_current = nullptr;
}

ScriptedMeshcore& ScriptedMeshcore::Current() { return *g_current; }

std::vector<std::string> ScriptedMeshcore::Calls() {
  // Returns a copy made under the lock, so the caller can inspect it while other threads go on
  // recording.
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

void ScriptedMeshcore::Record(const std::string& call) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.push_back(call);
}

}  // namespace testsupport
