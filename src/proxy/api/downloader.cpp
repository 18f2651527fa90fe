#include "proxy/api/downloader.h"

#include <stdlib.h>

#include "log/LogService.h"
#include "proxy/localserver/PlayData.h"
#include "proxy/localserver/server.h"
#include "publiclib/common_helper.h"

std::atomic<int> gLocalServerPort{0};

namespace downloader {

publiclib::Mutex gMutex;
int gInitCounter = 0;
ls_server* gpLocalHttpServer = nullptr;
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

}  // namespace downloader
