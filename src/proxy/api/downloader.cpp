#include "proxy/api/downloader.h"

#include <stdlib.h>

#include <atomic>

#include "log/LogService.h"
#include "publiclib/common_helper.h"

namespace downloader {

namespace {
std::atomic<int> g_initCount{0};
}

int Init(const char* configStr) {
  if (configStr != nullptr) LOG_AT(LOG_DEBUG, "dmInit configStr:%s", configStr);
  srand(static_cast<unsigned>(piGetUpTimeUS()));
  g_initCount.fetch_add(1);
  return 0;
}

int DeInit() {
  int count = g_initCount.load();
  while (count > 0 && !g_initCount.compare_exchange_weak(count, count - 1)) {
  }
  return 0;
}

int InitCount() { return g_initCount.load(); }

}  // namespace downloader
