/*
 * Downloads a byte range into a virtual file, driven by ticks and HTTP callbacks. Each
 * startDownload call reports progress, fails a silent request, then either finishes or, with no
 * request in flight, sends one from downloadOffset. The callbacks correct the size, store data and
 * move downloadOffset on, while requestId decides whether a callback still counts. Errors close
 * the request and may change the URL, and the next tick resumes where the data stopped. Init must
 * come before the first tick, and calls are serialised by the caller's lock, as the class has
 * none.
 */
#include "proxy/task/SimpleTask.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <limits>
#include <vector>

#include "GlobalInfo.h"
#include "log/LogService.h"
#include "network/http/http.h"
#include "network/http/http_response.h"
#include "p2p/p2pvfs/P2PDiskWriter.h"
#include "p2p/p2pvfs/P2PUtilHelper.h"
#include "p2p/p2pvfs/P2PVirtualFile.h"
#include "p2p/p2pvfs/P2PVirtualFileManager.h"
#include "proxy/task/iTaskCallback.h"
#include "publiclib/Singleton.h"

namespace {

// Also the fallback when the virtual file reports a block size below 1, which keeps the divisions
// by blockSize from dividing by zero.
const int kDefaultBlockSize = 0x10000;
const int64_t kFirstPartEnd = 0x7FFFF;  // the first 512 KiB
// 5 MiB: a task that has received no more than this yields no maximum speed, see OnHttpComplete.
const int64_t kLongRequestBytes = 0x500000;
const size_t kReportSize = 2048;

time_t WallSeconds() { return time(nullptr); }

int64_t WallMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// A text from outside as a JSON string value of a log line: queries dropped,
// quotes, backslashes and control bytes replaced.
std::string LogValue(const char* text) {
  std::string out = http_strip_queries(text != nullptr ? text : "");
  for (char& c : out)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  return out;
}

// Appends "key":"value" to a bounded JSON text.
void AddMember(std::string& json, const char* key, const std::string& value) {
  // The text starts as a lone "{", so a size of 1 means this is the first member and no comma is
  // due.
  if (json.size() > 1) json += ',';
  json += '"';
  json += key;
  json += "\":\"";
  json += value;
  json += '"';
}

}  // namespace

time_t (*SimpleTask::Now)() = WallSeconds;
SimpleTask::HttpRoutes SimpleTask::Routes = {nullptr, nullptr, nullptr, nullptr};

SimpleTask::SimpleTask()
    : taskId(-1),
      cdnUrlNum(0),
      curUrlIndex(0),
      startOffset(0),
      endOffset(-1),
      openEnd(true),
      requestIdle(true),
      continueErrors(0),
      requestCount(0),
      totalErrors(0),
      hardErrors(0),
      nextOffset(0),
      downloadOffset(0),
      virtualFile(nullptr),
      fileSize(0),
      blockSize(kDefaultBlockSize),
      curBlockIndex(0),
      bitRate(60),
      headLength(0),
      state(eTaskState_Created),
      speedLimit(0),
      recvBytes(0),
      dupBytes(0),
      maxSpeed(0),
      firstDataTimeMs(0),
      requestMaxSpeed(0),
      rangeStat{0, 0, 0, 0, 0, 0, 0},
      requestId(-1),
      requestStart(0),
      lastActiveTime(0),
      fileSizeNotified(false),
      callback(nullptr),
      creatingRequest(false),
      createError(0) {}

// The reference is dropped before the manager is asked to release the file, so that this task no
// longer counts as a holder.
SimpleTask::~SimpleTask() {
  if (requestId != -1) close_http_request(requestId);
  if (virtualFile == nullptr) return;
  virtualFile->decRefCounter();
  // In memory mode the file is all there is of the data: the manager keeps it.
  if (!GlobalInfo::MemoryMode.load()) {
    if (P2PVirtualFileManager* vfm = publiclib::Singleton<P2PVirtualFileManager>::GetInstance())
      vfm->releaseP2PVirtualFile(fileId);
  }
}

int SimpleTask::Init(int id, const TaskInitArg& arg, P2PVirtualFile* file) {
  taskId = id;
  fileId = arg.fileId != nullptr ? arg.fileId : "";
  cdnUrlNum = 0;
  const char* p = arg.cdnUrls != nullptr ? arg.cdnUrls : "";
  // Empty pieces are skipped and URLs beyond kMaxUrls are ignored: "a;;b" stores a, finds length 0
  // at the second ';', then stores b, giving two URLs.
  while (*p != '\0' && cdnUrlNum < kMaxUrls) {
    const char* end = strchr(p, ';');
    const size_t len = end != nullptr ? size_t(end - p) : strlen(p);
    if (len > 0) cdnUrlList[cdnUrlNum++].assign(p, len);
    if (end == nullptr) break;
    p = end + 1;
  }
  startOffset = arg.startOffset > 0 ? arg.startOffset : 0;
  endOffset = arg.endOffset;
  // Remembered separately because OnHttpFileSize replaces endOffset with a real position, and a
  // later answer with another size must move it again.
  openEnd = endOffset < 0;
  nextOffset = downloadOffset = startOffset;
  speedLimit = GlobalInfo::getHttpSpeedLimit();
  state = eTaskState_Created;
  requestIdle = true;
  virtualFile = file;  // the caller's reference passes to the task
  fileSize = file != nullptr ? file->getFileSize() : 0;
  blockSize = file != nullptr ? file->getBlockSize() : 0;
  if (blockSize < 1) blockSize = kDefaultBlockSize;
  curBlockIndex = int(startOffset / blockSize);
  bitRate = 60;
  if (arg.fileSize >= 1 && arg.duration >= 1) {
    // Average rate in KB/s: 104857600 bytes over 1000 s give 104857 / 1024 = 102. Results below
    // 30, or too large for an int, become 30; without a given size and duration it stays 60. It is
    // thus never 0 as a divisor below.
    const int64_t rate = (fileSize / arg.duration) / 1024;
    bitRate = rate < 30 ? 30 : (rate > std::numeric_limits<int>::max() ? 30 : int(rate));
  }
  // A short range from the caller is widened: with 64 KiB blocks an end of 1000 becomes 524287. An
  // end of 0 is left alone, and OnHttpFileSize later caps the value at the file's last byte.
  if (endOffset > 0 && endOffset < blockSize) endOffset = kFirstPartEnd;
  headLength = startOffset != 0 ? 0 : fileSize * 512 / (int64_t(bitRate) * 1024);
  LOG_AT(LOG_DEBUG, "MP4 HeadLength:%lld,BitRate:%d, Duration:%d, FileSize:%lld",
         (long long)headLength, bitRate, arg.duration, (long long)fileSize);
  callback = arg.callback;
  return 0;
}

// One tick. The timeout check precedes doSchedule so that a request found silent is closed and
// replaced within the same tick.
int SimpleTask::startDownload() {
  if (state == eTaskState_Failed) return -1;
  UpdateReportInfo();
  checkHttpTimeOut();
  doSchedule();
  return 0;
}

// Only stops doSchedule from opening new requests; one already in flight keeps delivering data.
int SimpleTask::pauseDownload() {
  state = eTaskState_Paused;
  return 0;
}

int SimpleTask::resumeDownload() {
  state = eTaskState_Resumed;
  return 0;
}

// Sets the finished state without going through finish, so the listener hears no Finish for a
// stopped task. The maximum speed is passed on only without a speed limit, since a capped download
// does not show what the line can do.
int SimpleTask::stopDownload() {
  LOG_AT(LOG_DEBUG, "Stop P2PTask:%d", taskId);
  closeHttpRequest();
  state = eTaskState_Finished;
  GlobalInfo::updateHttpDownloadSize(recvBytes);
  recvBytes = 0;  // counted once
  if (speedLimit == 0 && maxSpeed > 0) GlobalInfo::updateMaxHttpSpeed(maxSpeed);
  return 0;
}

void SimpleTask::UpdateReportInfo() {
  // Each call fills one slot of the speed window, so the average is a per-second figure only while
  // ticks come once a second.
  UtilHelper::CountSpeed(speedStat);
  const int speed = int(speedStat.avgSpeed / 1024);
  if (speed > requestMaxSpeed) requestMaxSpeed = speed;
  if (callback == nullptr) return;
  TaskCallbackArg cb;
  cb.downloadOffset = downloadOffset;
  cb.speed = speed;
  callback->OnTaskCallbackProgress(cb);
}

void SimpleTask::checkHttpTimeOut() {
  // lastActiveTime is set when a request is sent and renewed by its size and data callbacks; 0
  // means nothing is being timed. With the last data at second 1000, a tick at 1299 passes and one
  // at 1300 fails the request.
  if (requestId == -1 || lastActiveTime <= 0) return;
  if (Now() - lastActiveTime >= kSilenceSeconds) OnDownloadFailed(requestId, HTTP_ERR_RECV);
}

void SimpleTask::doSchedule() {
  // Tested before the paused state, so a paused task can still finish on the data of its last
  // request.
  if (checkIsFinishDownload()) return;
  if (state == eTaskState_Paused || state == eTaskState_Finished || state == eTaskState_Failed)
    return;
  if (requestId == -1) sendHttpRequest(downloadOffset, endOffset);
}

bool SimpleTask::checkIsFinishDownload() {
  if (virtualFile == nullptr || fileSize <= 0 || state == eTaskState_Failed) return false;
  const int blocks = virtualFile->getBlockNum();
  // endOffset is inclusive: a range ending at 524287 is through once downloadOffset reaches
  // 524288. The block index decides when endOffset is not positive.
  if (!((endOffset > 0 && endOffset < downloadOffset) || curBlockIndex >= blocks)) return false;
  if (blocks < 1) return false;
  // With a disk copy every block of the range must be complete in memory or
  // on disk. A file held in memory alone lets the memory budget drop its
  // complete blocks, so there the data having passed through is enough.
  if (!virtualFile->hasDiskCache()) return finish();
  const int64_t last = endOffset >= 0 && endOffset < fileSize ? endOffset : fileSize - 1;
  const int first = int(startOffset / blockSize);
  int lastBlock = int(last / blockSize);
  if (lastBlock >= blocks) lastBlock = blocks - 1;
  // One bit per block, rounded up to whole bytes: 9 blocks need 2. The sum is made in 64 bits so
  // that it cannot overflow.
  std::vector<char> bitmap(size_t((int64_t(blocks) + 7) / 8));
  int len = 0;
  if (virtualFile->getBlockBitmapForP2PUpload(0, blocks, bitmap.data(), int(bitmap.size()), len,
                                              false) != 0)
    return false;
  for (int i = first; i <= lastBlock; ++i) {
    // The highest bit of a byte is its first block: block 10 is in byte 1 under the mask 0x80 >> 2
    // = 0x20.
    if ((static_cast<unsigned char>(bitmap[size_t(i) / 8]) & (0x80u >> (i % 8))) != 0) continue;
    // A hole: fetch again from there once the request in flight has ended.
    if (requestId == -1) {
      LOG_AT(LOG_WARN, "HttpTask %d block %d missing at the end, again from %lld", taskId, i,
             (long long)(int64_t(i) * blockSize));
      // Only moves the position; since false is returned with no request open, doSchedule sends
      // from the hole in this same tick, unless the error limit is passed below.
      restartAt(int64_t(i) * blockSize);
      // Holes that keep coming back end the task like any other error.
      if (++totalErrors > 10) fail(kTooManyErrors);
    }
    return false;
  }
  return finish();
}

// Needs a virtual file, which checkIsFinishDownload has tested. Once the state is set, the
// manager's next tick removes the task instead of calling startDownload, which would report Finish
// again.
bool SimpleTask::finish() {
  state = eTaskState_Finished;
  virtualFile->reportSelfToPS(false);
  if (callback != nullptr) {
    TaskCallbackArg cb;
    cb.fileId = fileId.c_str();
    callback->OnTaskCallbackFinish(cb);
  }
  return true;
}

// The old request is closed first, because its further data callbacks would otherwise move
// downloadOffset away from the new position.
void SimpleTask::restartAt(int64_t offset) {
  closeHttpRequest();
  nextOffset = downloadOffset = offset;
  curBlockIndex = int(offset / blockSize);
}

int SimpleTask::sendHttpRequest(int64_t start, int64_t end) {
  if (cdnUrlNum == 0) {
    fail(kNoUrl);
    return -1;
  }
  if (curUrlIndex >= cdnUrlNum) {
    LOG_AT(LOG_ERROR,
           "HttpTask %d create http request failed, currentHttpUrlIndex:%d, HttpUrlNum:%d", taskId,
           curUrlIndex, cdnUrlNum);
    return -1;
  }
  http_request_param param;
  memset(&param, 0, sizeof(param));
  // The id is passed, not the object's address, so a callback that comes after the task is
  // destroyed does not touch freed memory.
  param.user_data = reinterpret_cast<void*>(intptr_t(taskId));
  param.range_start = start;
  param.range_end = end;
  // KB/s to bytes per second, in 64 bits: 2097152 KB/s would be 2147483648, one more than an int
  // holds, and is passed as 0 like an unset limit.
  const int64_t cap = int64_t(speedLimit) * 1024;
  param.max_speed = cap > 0 && cap <= std::numeric_limits<int>::max() ? int(cap) : 0;
  param.on_file_size = Routes.onFileSize;
  param.on_data = Routes.onData;
  param.on_complete = Routes.onComplete;
  param.on_error = Routes.onError;
  // With a disk copy, the connection is not read while the disk cache's
  // writer is backed up.
  if (virtualFile != nullptr && virtualFile->hasDiskCache())
    param.recv_hold = &P2PDiskWriter::Backlogged;
  const std::string url = cdnUrlList[curUrlIndex];
  // An error reported during the call arrives before requestId is known and would be ignored as
  // foreign. The flag makes OnDownloadFailed store the code, which is handled once the call has
  // returned.
  creatingRequest = true;
  createError = 0;
  const int id = create_http_request(url.c_str(), &param);
  creatingRequest = false;
  LOG_AT(LOG_DEBUG, "HttpTask %d create http request:%s,%lld-%lld/%lld, return requestID:%d",
         taskId, LogValue(url.c_str()).c_str(), (long long)start, (long long)end,
         (long long)fileSize, id);
  if (id == -1) {
    // A URL that cannot be used (bad form, no address) counts like any
    // failed request, so an unusable list ends in an error.
    if (createError != 0) {
      handleHttpError(createError, url.c_str(), 0);
      doHttpErrorReport(createError, url.c_str(), nullptr, 0, 0, 0);
    }
    return -1;
  }
  // The caller holds the manager's lock until after this, so callbacks from the socket thread wait
  // and are compared with the new id.
  requestId = id;
  requestStart = start;
  requestIdle = false;
  requestMaxSpeed = 0;
  lastActiveTime = Now();
  UtilHelper::StaHttpRequestRange(start, end, rangeStat[0], rangeStat[1], rangeStat[2],
                                  rangeStat[3], rangeStat[4], rangeStat[5], rangeStat[6]);
  ++requestCount;
  return 0;
}

int64_t SimpleTask::blockEnd(int64_t end) const {
  // With 65536-byte blocks an end of 100000 gives (1 + 1) * 65536 - 1 = 131071; in a file of
  // 120000 bytes the result is 119999.
  const int64_t e = (end / blockSize + 1) * int64_t(blockSize) - 1;
  return e < fileSize - 1 ? e : fileSize - 1;
}

void SimpleTask::OnHttpFileSize(int id, int64_t size) {
  if (id != requestId || state == eTaskState_Failed) return;
  lastActiveTime = Now();
  LOG_AT(LOG_DEBUG, "http return OnHttpFileSize: %lld", (long long)size);
  // The three results are not used: only the return value matters, as a check before the virtual
  // file is touched.
  int blocks = 0, newBlockSize = 0, lastBlockSize = 0;
  // A size that describes no file is a bad answer: the table stays as it is.
  if (size <= 0 ||
      P2PUtilHelper::CalcP2PBlockInfo(size, 1, blocks, newBlockSize, lastBlockSize) != 0) {
    // Closes the request and, for this code, moves to the next URL at once, so nothing after it
    // may treat the request as open.
    OnDownloadFailed(id, HTTP_ERR_STATUS);
    return;
  }
  bool reset = false;
  if (size != virtualFile->getFileSize()) {
    if (virtualFile->resetRealFileSize(size) != 0) {
      OnDownloadFailed(id, HTTP_ERR_STATUS);
      return;
    }
    reset = true;
    blockSize = virtualFile->getBlockSize();
    if (blockSize < 1) blockSize = kDefaultBlockSize;
  }
  fileSize = size;
  if (!fileSizeNotified || reset) virtualFile->notifyFileSize(size);
  // The listener gets the size once per task, even if a later answer changes it; the virtual file
  // is told of each change.
  if (!fileSizeNotified) {
    fileSizeNotified = true;
    if (callback != nullptr) {
      TaskCallbackArg cb;
      cb.fileSize = fileSize;
      callback->OnTaskCallbackFileSize(cb);
    }
  }
  // Uses fileSize and blockSize, so both are brought up to date first. Extending to the block's
  // end again for the same size changes nothing.
  if (openEnd)
    endOffset = size - 1;
  else if (endOffset > 0)
    endOffset = blockEnd(endOffset);
  if (reset) {
    // Every block left with the old table: the file starts again from 0.
    startOffset = 0;
    // A request that began past 0 cannot supply the start of the file, so it is closed and a later
    // tick fetches from 0. One that began at 0 may run on, and only the position is set back.
    if (requestStart > 0)
      restartAt(0);
    else if (downloadOffset > 0)
      nextOffset = downloadOffset = 0, curBlockIndex = 0;
  }
}

void SimpleTask::OnHttpDataRecv(int id, int64_t offset, const char* data, int len) {
  if (id != requestId || state == eTaskState_Failed || data == nullptr || len <= 0) return;
  lastActiveTime = Now();
  int dup = 0;
  virtualFile->writeData(1, offset, data, len, dup);
  speedStat.curBytes += uint32_t(len);
  recvBytes += len;
  virtualFile->updateDownloadSum(len, 0);
  GlobalInfo::updateDownloadInfo(len, 0, 0);
  dupBytes += dup;
  // Taken from the callback's offset, not summed up, so a new request resumes right after the last
  // bytes received: 4096 bytes at 131072 give 135168, which is in block 2 with 64 KiB blocks.
  nextOffset = downloadOffset = offset + len;
  curBlockIndex = int(downloadOffset / blockSize);
  if (firstDataTimeMs == 0) firstDataTimeMs = WallMs();
}

void SimpleTask::OnHttpComplete(int id, int, int) {
  if (id != requestId) return;
  // Does not finish the task: the next tick decides whether the range is complete or another
  // request is needed.
  closeHttpRequest();
  if (firstDataTimeMs == 0 || recvBytes <= kLongRequestBytes) return;
  const int64_t ms = WallMs() - firstDataTimeMs;
  if (ms <= 0) return;
  // Average in KB/s since the task's first data: 10 MiB in 4000 ms give 10240 * 1000 / 4000 =
  // 2560. The test above avoids a division by zero and a clock that was set back.
  const int64_t speed = recvBytes / 1024 * 1000 / ms;
  if (speed > maxSpeed && speed <= std::numeric_limits<int>::max()) maxSpeed = int(speed);
}

void SimpleTask::closeHttpRequest() {
  if (requestId == -1) return;
  LOG_AT(LOG_DEBUG, "HttpTask %d stop http request, requestID:%d", taskId, requestId);
  close_http_request(requestId);
  // With -1 here, late callbacks of the closed request no longer match, and a second close does
  // nothing.
  requestId = -1;
  lastActiveTime = 0;
  requestIdle = true;
}

void SimpleTask::OnDownloadFailed(int id, int code) {
  if (creatingRequest) {  // reported from inside create_http_request
    createError = code;
    return;
  }
  if (id != requestId || requestId == -1) return;
  LOG_AT(LOG_ERROR, "HttpTask:%d, %s http return error, errorCode:%d", taskId, fileId.c_str(),
         code);
  // Read before the request is closed, while the client may still have it. url and location point
  // into this record, so it is freed only after the report is written.
  http_request_info* info = nullptr;
  get_http_request_info(id, &info);
  closeHttpRequest();
  // Without the request's details (the client already freed it) the
  // task's own URL is charged.
  const std::string own = curUrlIndex < cdnUrlNum ? cdnUrlList[curUrlIndex] : std::string();
  const char* url = info != nullptr && info->url != nullptr ? info->url : own.c_str();
  const int status = info != nullptr ? info->http_status : 0;
  handleHttpError(code, url, status);
  doHttpErrorReport(code, url, info != nullptr ? info->location : nullptr,
                    info != nullptr ? info->ip : 0, info != nullptr ? info->port : 0, status);
  free_http_request_info(info);
}

// The state is set before the listener is called. One error can pass both limits in
// handleHttpError, and the guard then silences the second call.
void SimpleTask::fail(FailReason why) {
  // A task fails once: the listener hears one Error.
  if (state == eTaskState_Failed) return;
  state = eTaskState_Failed;
  closeHttpRequest();
  if (why == kHardErrors)
    LOG_AT(LOG_DEBUG, "P2PTask:%d Error, HardError too many times", taskId);
  else if (why == kNoUrl)
    LOG_AT(LOG_DEBUG, "P2PTask:%d Error, no URL", taskId);
  else
    LOG_AT(LOG_DEBUG, "P2PTask:%d Error too many times", taskId);
  if (callback != nullptr) {
    TaskCallbackArg cb;
    cb.fileId = fileId.c_str();
    callback->OnTaskCallbackError(cb);
  }
}

void SimpleTask::handleHttpError(int code, const char* url, int) {
  if (url == nullptr || cdnUrlNum == 0) return;
  bool next = false;
  // A bad status changes the URL at once; other errors give the same URL a second try. With 3 URLs
  // the 7th status error ends the task, with 1 URL the 3rd, and the 11th error of whatever kind
  // does so in each case.
  if (code == HTTP_ERR_STATUS) {
    if (++hardErrors > 2 * cdnUrlNum) fail(kHardErrors);
    next = true;
  } else if (++continueErrors >= 2) {
    next = true;
  }
  if (next) {
    // Wraps round: after index 2 of 3 comes 0, and a single URL is simply tried again.
    curUrlIndex = curUrlIndex + 1 >= cdnUrlNum ? 0 : curUrlIndex + 1;
    continueErrors = 0;
  }
  if (++totalErrors > 10) fail(kTooManyErrors);
}

void SimpleTask::doHttpErrorReport(int code, const char* url, const char* location, uint32_t ip,
                                   uint16_t port, int httpStatus) {
  char num[32];
  std::string json = "{";
  AddMember(json, "report_type", "2");
  AddMember(json, "file_id", LogValue(fileId.c_str()));
  snprintf(num, sizeof(num), "%lld", (long long)fileSize);
  AddMember(json, "file_size", num);
  if (url != nullptr) AddMember(json, "original_cdn_url", LogValue(url));
  if (location != nullptr) AddMember(json, "location_cdn_url", LogValue(location));
  // The top byte is printed first, so ip is expected as a host-order number.
  snprintf(num, sizeof(num), "%u.%u.%u.%u", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
           ip & 0xFF);
  AddMember(json, "svr_ip", num);
  snprintf(num, sizeof(num), "%d", int(port));
  AddMember(json, "svr_port", num);
  snprintf(num, sizeof(num), "%d", code);
  AddMember(json, "error_code", num);
  snprintf(num, sizeof(num), "%d", httpStatus);
  AddMember(json, "http_status_code", num);
  json += '}';
  if (json.size() >= kReportSize) json.resize(kReportSize - 1);
  LOG_AT(LOG_ERROR, "HttpTask:%d, %s http errorReport:%s", taskId, fileId.c_str(), json.c_str());
}
