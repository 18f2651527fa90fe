// The start record of a download task and the record passed to its
// listener. Plain data; the strings are the caller's and are copied by the
// task at Init.
#pragma once

#include <stdint.h>

class iP2PCache;
class iTaskCallback;

enum eTaskType { eTaskType_Prepush = 0 };

struct TaskInitArg {
  int taskType = eTaskType_Prepush;
  const char* fileId = nullptr;  // the file key
  int64_t fileSize = 0;          // <= 0: not given
  int duration = 0;              // seconds, 0: not given
  int64_t startOffset = 0;
  int64_t endOffset = -1;         // last byte wanted, -1: to the end
  const char* cdnUrls = nullptr;  // URLs separated by ';'
  int unused1 = -1;
  int unused2 = -1;
  iP2PCache* p2pCache = nullptr;  // the file's disk copy, or null
  iTaskCallback* callback = nullptr;
};

struct TaskCallbackArg {
  int taskId = -1;
  const char* fileId = nullptr;  // Finish and Error
  int unused1 = -1;
  int64_t fileSize = 0;        // FileSize
  int64_t downloadOffset = 0;  // Progress
  int speed = 0;               // Progress, KB/s
  int unused2 = 0;
};
