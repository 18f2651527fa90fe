// A scripted external module for the HLS task tests: installs its own
// functions in the bridge's entry-point pointers (no module file), answers
// from the fields below and records the task calls. One per test process;
// set the fields from the test's thread between steps.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

struct ScriptedMeshcore {
  int newTaskResult = 5;
  int startResult = 1;
  int checkResult = 0;
  int finished = 0;
  int speed = 0;
  int lastErrorCode = 0;
  int validMark = 0;
  int isInit = 1;
  int uploadTime = 0;
  int64_t totalCache = 0;
  int64_t cacheAfterClear = 0;
  std::vector<int64_t> fileIds;
  std::string vinfo;

  // Installs the script (and clears the previous calls).
  ScriptedMeshcore();
  ~ScriptedMeshcore();
  static ScriptedMeshcore& Current();
  // Calls so far, one text each ("StartTask 5", "StopTask 5", ...).
  std::vector<std::string> Calls();
  void Record(const std::string& call);

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

}  // namespace testsupport
