#include "proxy/api/downloader.h"

#include <stdio.h>
#include <stdlib.h>

#include <new>
#include <string>
#include <vector>

#include "GlobalInfo.h"
#include "log/LogService.h"
#include "p2p/p2pvfs/P2PCacheManager.h"
#include "p2p/p2pvfs/iP2PCache.h"
#include "proxy/localserver/PlayData.h"
#include "proxy/localserver/server.h"
#include "proxy/task/ProjectManager.h"
#include "proxy/task/iTaskCallback.h"
#include "publiclib/common_helper.h"

std::atomic<int> gLocalServerPort{0};

namespace downloader {

publiclib::Mutex gMutex;
int gInitCounter = 0;
ls_server* gpLocalHttpServer = nullptr;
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
  srand(static_cast<unsigned>(piGetUpTimeUS()));
  if (configStr != nullptr)
    LogService_Proxy_Log(LOG_DEBUG, kLogPath, __LINE__, "dmInit configStr:%s", configStr);

  publiclib::AutoLock lock(gMutex);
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
    gpProjectMangerInstance.store(manager);
  }
  if (gpLocalHttpServer != nullptr) {
    dm_init_play_data();
    LogService_Proxy_Log(LOG_DEBUG, kLogPath, __LINE__,
                         "[LHHttpProxyPlayPath]dmInit success:LocalServer port:%d, init counter:%d",
                         gLocalServerPort.load(), gInitCounter);
    return 0;
  }
  for (int i = 0; i < LocalServerPortCount; ++i) {
    const int port = LocalServerPortStart + i;
    if (port < 1 || port > 65535) break;
    ls_server* server = ls_create_server(static_cast<uint16_t>(port), kServerPollMs);
    if (server == nullptr) continue;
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
  publiclib::AutoLock lock(gMutex);
  if (gInitCounter > 0) --gInitCounter;
  if (gInitCounter == 0) {
    // The server stops before the play-data registry goes: its handlers read it.
    if (gpLocalHttpServer != nullptr) {
      ls_stop_server(gpLocalHttpServer);
      ls_destroy_server(&gpLocalHttpServer);
    }
    dm_deinit_play_data();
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
  iP2PCache* cache = P2PCacheManager::createP2PCache(fileSize, fileId, 0);
  TaskInitArg arg;
  arg.taskType = eTaskType_Prepush;
  arg.fileId = fileId;
  arg.fileSize = fileSize;
  arg.duration = 0;
  arg.startOffset = 0;
  arg.endOffset = -1;
  arg.cdnUrls = cdnUrls;
  arg.unused1 = arg.unused2 = -1;
  arg.p2pCache = cache;
  arg.callback = callback;
  if (cache != nullptr && cache->isFileFinishDownloadOnCache()) {
    TaskCallbackArg cb;
    cb.fileId = fileId;
    callback->OnTaskCallbackFinish(cb);
    if (resourceId != 0 && !GlobalInfo::MemoryMode.load()) {
      char id[24];
      snprintf(id, sizeof(id), "%lld", (long long)resourceId);
      P2PCacheManager::ReportLocalResource(std::vector<std::string>(1, id), false, false);
    }
    delete cache;
    return 0;
  }
  if (cache != nullptr) {
    int64_t start = 0;
    if (cache->getUnFinishBlockOffset(start) != 0 || start < 0) start = 0;
    arg.startOffset = start;
  }
  bool released = false;
  const int id = manager->createTask(arg, &released);
  if (id == -1) {
    ReportError(callback, fileId);
    if (!released) delete cache;
  }
  return id;
}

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
  if (TextHook fn = gLogFunc.load()) fn(text);
}

void dmORBReport(const char* text) {
  if (text == nullptr) return;
  if (TextHook fn = gReportFunc.load()) fn(text);
}

}  // namespace downloader
