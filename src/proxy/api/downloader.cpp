/*
 * Runs the download core behind two groups of calls: engine control, and a player side that hands
 * a video to the local HTTP server. Init and DeInit count their callers under gMutex; the first
 * Init builds the task manager and the server, and the DeInit that reaches zero takes them down. A
 * player starts a play, which registers play data, then builds a loopback URL carrying the encoded
 * id. The server's endpoint comes back through the dm_ bridge functions at the end, which look the
 * entry up by the decoded id. Statistics of the current play sit under gPlayMutex and leave as one
 * JSON report.
 */
#include "proxy/api/downloader.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>
#include <string>
#include <vector>

#include "GlobalInfo.h"
#include "log/LogService.h"
#include "p2p/p2pvfs/P2PCacheManager.h"
#include "p2p/p2pvfs/iP2PCache.h"
#include "proxy/api/DataCollect.h"
#include "proxy/api/DownloadCoreConfig.h"
#include "proxy/localserver/PlayData.h"
#include "proxy/localserver/handler/mp4_handler.h"
#include "proxy/localserver/server.h"
#include "proxy/task/ProjectManager.h"
#include "proxy/task/iTaskCallback.h"
#include "publiclib/common_helper.h"

std::atomic<int> gLocalServerPort{0};

namespace downloader {

publiclib::Mutex gMutex;
int gInitCounter = 0;
ls_server* gpLocalHttpServer = nullptr;
// Atomic because the download and player calls load it without taking gMutex; a null value tells
// them that no engine runs.
std::atomic<ProjectManager*> gpProjectMangerInstance{nullptr};
std::atomic<TextHook> gLogFunc{nullptr};
std::atomic<TextHook> gReportFunc{nullptr};
int LocalServerPortStart = 11596;
int LocalServerPortCount = 100;

namespace {
const char kLogPath[] = "../../src/proxy/api/DownloadCore";
const int kServerPollMs = 50;
}  // namespace

int Init(const char* configStr) {
  // Seeds rand(), which dmEncodeDataId draws on to make each encoded id look different.
  srand(static_cast<unsigned>(piGetUpTimeUS()));
  if (configStr != nullptr) {
    LogService_Proxy_Log(LOG_DEBUG, kLogPath, __LINE__, "dmInit configStr:%s", configStr);
    DownloadCoreConfig::initConfig(configStr);
  }

  publiclib::AutoLock lock(gMutex);
  // The count rises before any step that can fail, so a call that returns -1 also holds one count
  // until a DeInit takes it back.
  ++gInitCounter;
  if (gpProjectMangerInstance.load() == nullptr) {
    ProjectManager* manager = new (std::nothrow) ProjectManager();
    if (manager == nullptr) return -1;
    if (manager->Init() != 0) {
      LogService_Proxy_Log(LOG_ERROR, kLogPath, __LINE__, "dmInit init ProjectManager failed:%d",
                           1);
      delete manager;
      return -1;
    }
    // Published only after its Init succeeded, so threads that load the pointer without the lock
    // cannot meet a half-started manager. If the server fails further down, the manager stays and
    // the next Init tries only the server again.
    gpProjectMangerInstance.store(manager);
  }
  // A later Init finds the server running and reuses it with its port; only the count has changed.
  if (gpLocalHttpServer != nullptr) {
    dm_init_play_data();
    LogService_Proxy_Log(LOG_DEBUG, kLogPath, __LINE__,
                         "[LHHttpProxyPlayPath]dmInit success:LocalServer port:%d, init counter:%d",
                         gLocalServerPort.load(), gInitCounter);
    return 0;
  }
  // Tries the ports in ascending order, with the defaults 11596 to 11695, and moves on when no
  // server can be created on one. A thread that fails to start ends the search instead.
  for (int i = 0; i < LocalServerPortCount; ++i) {
    const int port = LocalServerPortStart + i;
    // Keeps the cast to uint16_t from wrapping: with a start of 65530 the loop tries six ports and
    // stops at 65536 rather than asking for port 0.
    if (port < 1 || port > 65535) break;
    ls_server* server = ls_create_server(static_cast<uint16_t>(port), kServerPollMs);
    if (server == nullptr) continue;
    // Set before the server starts, because the handler reads the bridge pointer without a lock on
    // the serving thread.
    ls_set_mp4_bridge(dm_server_bridge());
    if (ls_start_server(server) != 0) {
      LogService_Proxy_Log(LOG_ERROR, kLogPath, __LINE__, "dmInit init LocalHttpServer failed:%d",
                           1);
      // The thread never ran: free the record and its port at once.
      ls_destroy_server(&server);
      return -1;
    }
    gpLocalHttpServer = server;
    gLocalServerPort.store(port);
    dm_init_play_data();
    LogService_Proxy_Log(LOG_DEBUG, kLogPath, __LINE__,
                         "[LHHttpProxyPlayPath]dmInit success:LocalServer port:%d, init counter:%d",
                         port, gInitCounter);
    return 0;
  }
  return -1;
}

int DeInit() {
  // Runs ahead of the lock and on every DeInit, not just the last, so a play still running is
  // reported while the hook is called without gMutex held.
  doPlayQosReport(5);
  publiclib::AutoLock lock(gMutex);
  // The guard keeps a surplus DeInit from going below zero. Such a call enters the teardown again,
  // where the null checks and the empty registry leave nothing to free.
  if (gInitCounter > 0) --gInitCounter;
  if (gInitCounter == 0) {
    // The server stops before the play-data registry goes: its handlers read it.
    if (gpLocalHttpServer != nullptr) {
      // Stopping comes before destroying, and both happen under gMutex, so dmBuildPlayURL cannot
      // use the server while it is being freed. The bridge functions themselves do not lock
      // gMutex, which is held during this stop.
      ls_stop_server(gpLocalHttpServer);
      ls_destroy_server(&gpLocalHttpServer);
    }
    dm_deinit_play_data();
    // The exchange empties the global first, so calls arriving from now on see no engine while the
    // tasks are being stopped.
    if (ProjectManager* manager = gpProjectMangerInstance.exchange(nullptr)) {
      manager->DeInit();
      delete manager;
    }
  }
  LogService_Proxy_Log(LOG_DEBUG, kLogPath, __LINE__,
                       "[LHHttpProxyPlayPath]dmDeInit success:LocalServer port:%d, init counter:%d",
                       gLocalServerPort.load(), gInitCounter);
  return 0;
}

int InitCount() {
  publiclib::AutoLock lock(gMutex);
  return gInitCounter;
}

int dmGetLocalServerPort() { return gLocalServerPort.load(); }

namespace {

void ReportError(iTaskCallback* callback, const char* fileId) {
  // Needed because the argument check in dmStartDownload comes here even when the callback is the
  // missing argument.
  if (callback == nullptr) return;
  TaskCallbackArg cb;
  cb.fileId = fileId;
  callback->OnTaskCallbackError(cb);
}

}  // namespace

int dmStartDownload(const char* cdnUrls, const char* fileId, int64_t fileSize,
                    unsigned long resourceId, iTaskCallback* callback) {
  if (fileId == nullptr || callback == nullptr || cdnUrls == nullptr) {
    ReportError(callback, fileId);
    return -2;
  }
  ProjectManager* manager = gpProjectMangerInstance.load();
  if (manager == nullptr) {
    ReportError(callback, fileId);
    return -1;
  }
  // Owned by this function until createTask takes it. The path for a finished file deletes it
  // here, and a failed task creation deletes it unless the manager already did.
  iP2PCache* cache = P2PCacheManager::createP2PCache(fileSize, fileId, 0);
  TaskInitArg arg;
  arg.taskType = eTaskType_Prepush;
  arg.fileId = fileId;
  arg.fileSize = fileSize;
  arg.duration = 0;
  arg.startOffset = 0;
  // An end of -1 sets no explicit last byte, while the start may move forward below when part of
  // the file is already cached.
  arg.endOffset = -1;
  arg.cdnUrls = cdnUrls;
  arg.unused1 = arg.unused2 = -1;
  arg.p2pCache = cache;
  arg.callback = callback;
  // A complete file needs no task: the listener hears Finish inside this call, and the result 0 is
  // not a task id.
  if (cache != nullptr && cache->isFileFinishDownloadOnCache()) {
    TaskCallbackArg cb;
    cb.fileId = fileId;
    callback->OnTaskCallbackFinish(cb);
    if (resourceId != 0 && !GlobalInfo::MemoryMode.load()) {
      // Large enough for any 64-bit value: at most 19 digits, a sign and the terminating zero make
      // 21 bytes.
      char id[24];
      snprintf(id, sizeof(id), "%lld", (long long)resourceId);
      P2PCacheManager::ReportLocalResource(std::vector<std::string>(1, id), false, false);
    }
    delete cache;
    return 0;
  }
  if (cache != nullptr) {
    int64_t start = 0;
    // Resumes at the first unfinished block the cache reports. If it cannot tell, or gives a
    // negative offset, the download begins at byte 0.
    if (cache->getUnFinishBlockOffset(start) != 0 || start < 0) start = 0;
    arg.startOffset = start;
  }
  // Set by createTask when it has already freed the cache on its way to failing. Without this flag
  // the cache would either leak or be deleted twice.
  bool released = false;
  const int id = manager->createTask(arg, &released);
  if (id == -1) {
    ReportError(callback, fileId);
    if (!released) delete cache;
  }
  return id;
}

// Hands the caller's argument on as it is. Unlike the overload above, it creates no cache and
// calls no error callback itself, so the result is the only sign of failure here.
int dmStartDownload(TaskInitArg& arg) {
  ProjectManager* manager = gpProjectMangerInstance.load();
  if (manager == nullptr) return -1;
  return manager->createTask(arg);
}

ProjectManager* dmGetProjectManager() { return gpProjectMangerInstance.load(); }

const char* dmGetVersion() { return "LHHttpproxy.1.0.0.0009"; }

int dmGetLastError() { return 0; }

void dmHandlerMemoryWarning() {}

void dmSetLogFunc(TextHook fn) { gLogFunc.store(fn); }

void dmSetReportFunc(TextHook fn) { gReportFunc.store(fn); }

void dmLogUseLogFunc(const char* text) {
  // Loads the hook once into a local, so the pointer tested is the pointer called even if another
  // thread replaces it in between.
  if (TextHook fn = gLogFunc.load()) fn(text);
}

void dmORBReport(const char* text) {
  if (text == nullptr) return;
  if (TextHook fn = gReportFunc.load()) fn(text);
}

}  // namespace downloader

namespace downloader {

// Indexed directly by the values of eNetworkState, eAppState and ePlayerState, which share one
// numbering from 0 to 8. A new state needs its name at the matching index and a wider limit in
// StateName.
const char* const StateArray[9] = {"UnknownState", "WifiOn",       "WifiOff",
                                   "APPToFront",   "APPToBack",    "PlayPause",
                                   "PlayResume",   "PlayBuffered", "PlayError"};
uint16_t DataIdKey = 0x5a3c;

namespace {

publiclib::Mutex gPlayMutex;  // the current play's fields below
char gPlayFileID[1024] GUARDED_BY(gPlayMutex) = {0};
int gPlayFileDuration GUARDED_BY(gPlayMutex) = 0;
// Doubles as the sign that a play runs: above 0 while one does, 0 before the first and after its
// report.
time_t gStartPlayTime GUARDED_BY(gPlayMutex) = 0;
int gReadDataCounter GUARDED_BY(gPlayMutex) = 0;
int gNetWorkChangeCounter GUARDED_BY(gPlayMutex) = 0;
int gPlayBufferedCounter GUARDED_BY(gPlayMutex) = 0;

// The file id comes from outside: quotes, backslashes and control bytes
// must not break the report's JSON.
std::string JsonEscape(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are copied unchanged; as negative
    // chars they would pass the control-byte test below.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char hex[8];
      // Writes six characters: a newline, byte 10, becomes a backslash followed by u000a.
      snprintf(hex, sizeof(hex), "\\u%04x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Null for a value outside 0 to 8. The setters then skip the log line but still store the value.
const char* StateName(int s) { return s >= 0 && s <= 8 ? StateArray[s] : nullptr; }

// Makes this the current play and clears the counters and warning flags of the one before. A play
// still running is replaced without a report, since only doPlayQosReport sends one.
void StartPlay(const char* fileId, int duration) {
  publiclib::AutoLock lock(gPlayMutex);
  gNetWorkChangeCounter = 0;
  gPlayBufferedCounter = 0;
  DataCollect::NetWorkChangeTooOften.store(false);
  DataCollect::BufferedTooOften.store(false);
  gStartPlayTime = time(nullptr);
  // Copies the id, so the report does not depend on the caller's string; text beyond 1023 bytes is
  // cut.
  snprintf(gPlayFileID, sizeof(gPlayFileID), "%s", fileId != nullptr ? fileId : "");
  gPlayFileDuration = duration;
}

}  // namespace

int dmStartPlay(const char* cdnUrls, int kind, const char* fileId, int64_t fileSize, int duration) {
  const int id = dm_create_play_data(cdnUrls, kind, fileId, fileSize, duration);
  LogService_Proxy_Log(LOG_DEBUG, kLogPath, __LINE__,
                       "[LHHttpProxyPlayPath]dmStartPlay return playDataID:%d", id);
  if (id == -1) return -1;
  // Comes after the check on the id, so a failed registration leaves the current play and its
  // counters untouched.
  StartPlay(fileId, duration);
  return id;
}

int dmStartPlayForAndroid(const char* cdnUrls, int kind, const char* fileId, int64_t fileSize,
                          int duration, int playDataId) {
  const int id = dm_create_play_data_ex(cdnUrls, kind, fileId, fileSize, duration, playDataId);
  LogService_Proxy_Log(LOG_DEBUG, kLogPath, __LINE__, "dmStartPlayForAndroid return playDataID:%d",
                       id);
  if (id == -1) return -1;
  StartPlay(fileId, duration);
  return id;
}

int dmStopPlay(int playDataId) {
  LogService_Proxy_Log(LOG_DEBUG, kLogPath, __LINE__,
                       "[LHHttpProxyPlayPath]dmStopPlay playDataID:%d", playDataId);
  if (gpProjectMangerInstance.load() == nullptr) return 1;
  // The report below draws on the current play's own fields, not on this entry, so removing the
  // entry first loses nothing from it.
  dm_remove_play_data(playDataId);
  doPlayQosReport(4);
  return 0;
}

int dmOpenFile(int playDataId, int64_t, int64_t, int&) {
  PlayDataInfo info;
  if (!dm_get_play_data_info(playDataId, &info)) {
    LogService_Proxy_Log(LOG_ERROR, kLogPath, __LINE__, "dmOpenFile get playdata failed:%d",
                         playDataId);
    return 1;
  }
  // A size of 0 passes, so an empty file can be opened; a negative size counts as missing.
  if (info.file_id.empty() || info.file_size < 0 || info.cdn_urls.empty()) {
    LogService_Proxy_Log(LOG_ERROR, kLogPath, __LINE__,
                         "dmOpenFile failed, playDataID:%d, strFileID or url is null, "
                         "fileSize:%lld",
                         playDataId, static_cast<long long>(info.file_size));
    return 1;
  }
  LogService_Proxy_Log(LOG_DEBUG, kLogPath, __LINE__,
                       "[LHHttpProxyPlayPath]dmOpenFile return fileID:%d, PlayDataID:%d", 0,
                       playDataId);
  publiclib::AutoLock lock(gPlayMutex);
  // Makes the first read after an open one that gets logged.
  gReadDataCounter = 0;
  return 0;
}

int dmGetFileSize(int playDataId, int64_t& size) {
  PlayDataInfo info;
  if (!dm_get_play_data_info(playDataId, &info) || info.file_id.empty() ||
      gpProjectMangerInstance.load() == nullptr)
    return 1;
  LogService_Proxy_Log(LOG_DEBUG, kLogPath, __LINE__,
                       "[LHHttpProxyPlayPath]dmGetFileSize success:fileID:%s,fileSize:%lld, "
                       "PlayDataID:%d",
                       info.file_id.c_str(), static_cast<long long>(size), playDataId);
  return dm_set_play_data_total_offset(playDataId, size) ? 0 : 1;
}

int dmReadData(int playDataId, int64_t offset, char*, int, int& readLen) {
  PlayDataInfo info;
  if (!dm_get_play_data_info(playDataId, &info) || info.file_id.empty() ||
      gpProjectMangerInstance.load() == nullptr)
    return 1;
  int counter;
  {
    publiclib::AutoLock lock(gPlayMutex);
    // Post-increment under the lock gives each read its own number. Reads 0, 20, 40 and so on are
    // logged, which keeps the log short during playback.
    counter = gReadDataCounter++;
  }
  if (counter % 20 == 0)
    LogService_Proxy_Log(LOG_DEBUG, kLogPath, __LINE__,
                         "[LHHttpProxyPlayPath]dmReadData success:fileID:%s,offset:%lld, "
                         "readDataSize:%d, PlayDataID:%d",
                         info.file_id.c_str(), static_cast<long long>(offset), readLen, playDataId);
  return dm_set_play_data_current_offset(playDataId, offset + readLen) ? 0 : 1;
}

int dmCloseFile(int fileId) {
  if (gpProjectMangerInstance.load() == nullptr) return 1;
  LogService_Proxy_Log(LOG_DEBUG, kLogPath, __LINE__, "[LHHttpProxyPlayPath]dmCloseFile fileID:%d",
                       fileId);
  return 0;
}

int64_t dmGetCurrentOffset(int playDataId) {
  PlayDataInfo info;
  return dm_get_play_data_info(playDataId, &info) ? info.current_offset : 0;
}

int64_t dmGetTotalOffset(int playDataId) {
  PlayDataInfo info;
  return dm_get_play_data_info(playDataId, &info) ? info.total_offset : 0;
}

int dmSetRemainTime(int, int remainTime) {
  DataCollect::PlayRemainTime.store(remainTime);
  return 0;
}

int dmSetNetworkState(int s) {
  if (const char* name = StateName(s))
    LogService_Proxy_Log(LOG_DEBUG, kLogPath, __LINE__, "NetState change:%s(%d)", name, s);
  // Compared before the new value is stored below, so repeating the same state does not count as a
  // change.
  if (s != DataCollect::NetWorkState.load()) {
    publiclib::AutoLock lock(gPlayMutex);
    // With a limit of 3, the first two changes leave the flag alone and the third sets it. It then
    // stays set until StartPlay clears it for the next play.
    if (++gNetWorkChangeCounter >= DownloadCoreConfig::MaxNetChangeLimitOnePlay)
      DataCollect::NetWorkChangeTooOften.store(true);
  }
  DataCollect::NetWorkState.store(s);
  return 0;
}

int dmSetAppState(int s) {
  if (const char* name = StateName(s))
    LogService_Proxy_Log(LOG_DEBUG, kLogPath, __LINE__, "AppState change:%s(%d)", name, s);
  DataCollect::AppState.store(s);
  return 0;
}

int dmSetPlayerState(int s) {
  if (const char* name = StateName(s))
    LogService_Proxy_Log(LOG_DEBUG, kLogPath, __LINE__, "PlayerState change:%s(%d)", name, s);
  // Every PlayBuffered event counts, even several in a row, because each one marks another stall;
  // the network counter skips repeats.
  if (s == PlayBuffered) {
    publiclib::AutoLock lock(gPlayMutex);
    if (++gPlayBufferedCounter >= DownloadCoreConfig::MaxBufferedLimitOnePlay)
      DataCollect::BufferedTooOften.store(true);
  }
  DataCollect::PlayerState.store(s);
  return 0;
}

// Writes four hex digits of a random r, eight of the id mixed with r and DataIdKey, then a random
// tail. For id 100001 (0x186a1) and r 0x1234 the mask is 0x12345a3c, so the text starts with
// 12341235dc9d. The text is at most 28 characters long.
char* dmEncodeDataId(int id, char* buf, int size) {
  if (buf == nullptr || size <= 0) return nullptr;
  const unsigned r = static_cast<unsigned>(rand()) & 0xFFFF;
  const unsigned v = static_cast<unsigned>(id) ^ ((r << 16) | DataIdKey);
  // Picks 0 to 30 bits for the second tail number, so the length of the text varies as well as its
  // digits.
  const int width = rand() % 31;
  const unsigned mask = width == 0 ? 0 : (1u << width) - 1;
  const int n = snprintf(buf, static_cast<size_t>(size), "%04x%08x%x%x", r, v,
                         static_cast<unsigned>(rand()), static_cast<unsigned>(rand()) & mask);
  // A cut text is refused, since it could lack digits the decoder needs.
  if (n < 0 || n >= size) return nullptr;
  return buf;
}

// Undoes dmEncodeDataId from the first 12 characters and ignores the tail. DataIdKey must be the
// same as at encoding, or URLs already handed out decode to other ids.
int dmDecodeDataId(const char* text) {
  if (text == nullptr) return 0;
  unsigned parts[2] = {0, 0};
  const int widths[2] = {4, 8};
  const char* p = text;
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < widths[k]; ++i, ++p) {
      // The terminating zero is not a hex digit, so a short text leaves through the return below
      // before anything past its end is read.
      const char c = *p;
      unsigned d;
      if (c >= '0' && c <= '9')
        d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<unsigned>(c - 'A' + 10);
      else
        return 0;  // short or not hex
      parts[k] = parts[k] * 16 + d;
    }
  }
  // The shifted part has 16 zero low bits and the key fits in 16, so this sum equals the OR used
  // for encoding. With the example there, 0x12345a3c ^ 0x1235dc9d gives 0x186a1, which is 100001.
  return static_cast<int>(((parts[0] << 16) + DataIdKey) ^ parts[1]);
}

int dmBuildPlayURL(int playDataId, char* dst, int dstSize) {
  if (dst == nullptr || dstSize <= 0) return -1;
  int speed = 0;
  {
    // Held just for reading the server's speed, because DeInit frees the server under the same
    // mutex.
    publiclib::AutoLock lock(gMutex);
    speed = ls_get_request_speed(gpLocalHttpServer);
  }
  if (speed >= DownloadCoreConfig::LocalServerMaxSpeed) {
    LogService_Proxy_Log(LOG_ERROR, kLogPath, __LINE__, "LocalServer Speed:%d ,status invalid",
                         speed);
    return -1;
  }
  char id[129];
  if (dmEncodeDataId(playDataId, id, sizeof(id)) == nullptr) {
    LogService_Proxy_Log(LOG_ERROR, kLogPath, __LINE__,
                         "dmBuildPlayURL encode playDataID failed:%d", playDataId);
    return -1;
  }
  char url[1024];
  const int n = snprintf(url, sizeof(url), "http://127.0.0.1:%d/playmp4?data_id=%s",
                         gLocalServerPort.load(), id);
  // The terminating zero must fit too, and dst stays untouched on failure. With a five-digit port
  // the fixed part has 39 characters and the id at most 28, so 68 bytes are enough.
  if (n < 0 || n >= dstSize || static_cast<size_t>(n) >= sizeof(url)) return -1;
  memcpy(dst, url, static_cast<size_t>(n) + 1);
  LogService_Proxy_Log(LOG_DEBUG, kLogPath, __LINE__,
                       "[LHHttpProxyPlayPath]dmBuildPlayURL localURL:%s", dst);
  return 0;
}

void doPlayQosReport(int step) {
  char report[2048];
  {
    publiclib::AutoLock lock(gPlayMutex);
    // No play runs, or its report has already gone out. This is why a DeInit after dmStopPlay does
    // not send a second one.
    if (gStartPlayTime <= 0) return;
    const std::string fileId = JsonEscape(gPlayFileID);
    snprintf(report, sizeof(report),
             "{\"report_type\":\"%d\",\"file_id\":\"%s\",\"video_len\":\"%d\",\"play_time\":\"%d\","
             "\"remain_time\":\"%d\",\"network_change_counter\":\"%d\",\"play_buffered_counter\":"
             "\"%d\",\"step\":\"%d\"}",
             4, fileId.c_str(), gPlayFileDuration, static_cast<int>(time(nullptr) - gStartPlayTime),
             DataCollect::PlayRemainTime.load(), gNetWorkChangeCounter, gPlayBufferedCounter, step);
    // Ends the play under the same lock that built the report, so two threads cannot both report
    // it.
    gStartPlayTime = 0;
  }
  LogService_Proxy_Log(LOG_DEBUG, kLogPath, __LINE__, "PlayQosReport:%s", report);
  // Called with gPlayMutex released, so a slow hook does not hold up state changes on other
  // threads. The text lives in a local buffer, and a hook that keeps it must copy it.
  if (TextHook fn = gReportFunc.load()) fn(report);
}

bool dmPlayRunning() {
  publiclib::AutoLock lock(gPlayMutex);
  return gStartPlayTime > 0;
}

}  // namespace downloader

// Bridge of the playback endpoint to the player functions.

int dm_fopen(int dataId, int64_t a, int64_t b, int* fileId) {
  int unused = 0;
  // The local stands in for a null fileId, because dmOpenFile takes a reference.
  return downloader::dmOpenFile(dataId, a, b, fileId != nullptr ? *fileId : unused) == 0 ? 0 : -1;
}

int dm_fsize(int dataId, int64_t* size) {
  if (size == nullptr) return -1;
  const int r = downloader::dmGetFileSize(dataId, *size);
  // Lets 1 through unchanged, apart from the -1 given for a null pointer; the endpoint's poll
  // retries on any non-zero result.
  return r == 0 || r == 1 ? r : -1;
}

int dm_fread(int dataId, int64_t offset, char* buffer, int length, int* got) {
  if (got == nullptr) return -1;
  return downloader::dmReadData(dataId, offset, buffer, length, *got) == 0 ? 0 : -1;
}

int dm_fclose(int fileId) { return downloader::dmCloseFile(fileId) == 0 ? 0 : -1; }

int dm_decode_dataid(const char* text) { return downloader::dmDecodeDataId(text); }

const mp4_bridge* dm_server_bridge() {
  // The initialisers are positional and must follow the order of mp4_bridge's fields. Being
  // static, the table stays valid for the handler, which keeps only its address.
  static const mp4_bridge bridge = {dm_fopen, dm_fsize, dm_fread, dm_fclose, dm_decode_dataid};
  return &bridge;
}
