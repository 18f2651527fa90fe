// The one download task: fetches a file from one of its CDN URLs by HTTP
// range requests into its virtual file (which writes complete blocks to the
// disk copy), one request at a time for the rest of the range; switches URLs
// on errors, gives up after too many, reports progress, completion and
// failure to its listener.
//
// Threads: the task manager's thread (ticks), the socket thread (HTTP
// callbacks) and the thread that creates the task; every call is made under
// the manager's lock (ProjectManager::mMutex). HTTP callbacks that name a
// request other than the one in flight are ignored.
#pragma once

#include <stdint.h>
#include <time.h>

#include <string>

#include "network/http/http.h"
#include "proxy/task/UtilHelper.h"
#include "proxy/task/iTask.h"

class iTaskCallback;

class SimpleTask : public iTask {
 public:
  static const int kMaxUrls = 16;
  // Silence of a request in flight after which it counts as error 10.
  static const int kSilenceSeconds = 300;
  // Wall clock of the silence test, in seconds; a seam for tests.
  static time_t (*Now)();
  // The callbacks every request is sent with: the task manager's router,
  // installed when the manager is made (the user word is the task id).
  struct HttpRoutes {
    http_on_file_size onFileSize;
    http_on_data onData;
    http_on_complete onComplete;
    http_on_error onError;
  };
  static HttpRoutes Routes;

  SimpleTask();
  // Releases the virtual file (outside memory mode at once, unless another
  // user still holds it).
  ~SimpleTask() override;
  SimpleTask(const SimpleTask&) = delete;
  SimpleTask& operator=(const SimpleTask&) = delete;

  int getTaskID() override { return taskId; }
  int Init(int taskId, const TaskInitArg& arg, P2PVirtualFile* file) override;
  int startDownload() override;
  int pauseDownload() override;
  int resumeDownload() override;
  int stopDownload() override;
  int getDownloadState() const override { return state; }
  void OnHttpFileSize(int requestId, int64_t fileSize) override;
  void OnHttpDataRecv(int requestId, int64_t offset, const char* data, int len) override;
  void OnHttpComplete(int requestId, int, int) override;
  void OnDownloadFailed(int requestId, int errorCode) override;

  // Figures for the status page and tests.
  int64_t getDownloadOffset() const { return downloadOffset; }
  int64_t getEndOffset() const { return endOffset; }
  int getCurUrlIndex() const { return curUrlIndex; }
  int getUrlNum() const { return cdnUrlNum; }
  int getRequestId() const { return requestId; }
  int getRequestCount() const { return requestCount; }
  int getBitRate() const { return bitRate; }
  int getBlockSize() const { return blockSize; }
  int64_t getFileSize() const { return fileSize; }

 private:
  void UpdateReportInfo();
  void checkHttpTimeOut();
  void doSchedule();
  bool checkIsFinishDownload();
  // State 3, the report to the peer server and Finish to the listener. true.
  bool finish();
  int sendHttpRequest(int64_t start, int64_t end);
  void closeHttpRequest();
  void handleHttpError(int code, const char* url, int httpStatus);
  void doHttpErrorReport(int code, const char* url, const char* location, uint32_t ip,
                         uint16_t port, int httpStatus);
  enum FailReason { kTooManyErrors, kHardErrors, kNoUrl };
  // State 4 and one Error to the listener (nothing for a failed task).
  void fail(FailReason why);
  // Inclusive end of the block that holds end, capped at the file's last byte.
  int64_t blockEnd(int64_t end) const;
  // Restarts the download at offset (the request in flight is closed).
  void restartAt(int64_t offset);

  int taskId;
  std::string cdnUrlList[kMaxUrls];
  int cdnUrlNum;
  int curUrlIndex;
  int64_t startOffset;
  int64_t endOffset;
  bool openEnd;  // the range runs to the end of the file, whatever its size
  bool requestIdle;
  int continueErrors;
  int requestCount;
  int totalErrors;
  int hardErrors;
  int64_t nextOffset;
  int64_t downloadOffset;
  std::string fileId;
  P2PVirtualFile* virtualFile;
  int64_t fileSize;
  int blockSize;
  int curBlockIndex;
  int bitRate;
  int64_t headLength;
  int state;
  UtilHelper::SpeedCount speedStat;
  int speedLimit;
  int64_t recvBytes;
  int64_t dupBytes;
  int maxSpeed;
  int64_t firstDataTimeMs;
  int requestMaxSpeed;
  unsigned rangeStat[7];
  int requestId;
  int64_t requestStart;  // range start of the request in flight
  time_t lastActiveTime;
  bool fileSizeNotified;
  iTaskCallback* callback;
  // While create_http_request runs: the error it reported from inside.
  bool creatingRequest;
  int createError;
};
