/*
 * Supplies the identity, usage and capacity figures that requests carry, read from GlobalInfo and
 * P2PGlobalInfo at the moment of the call. Speeds are multiplied by the query interval and scaled
 * down by 1024 to give an amount per period. Server time and the rand string are held here
 * instead, set by one caller and read back by later ones. The upload figure also keeps state, so
 * calling it changes what the next call returns.
 */
#include "app/prepush/clientkey/ClientKeyHelper.h"

#include <limits.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "GlobalInfo.h"
#include "app/prepush/PrepushSettings.h"
#include "p2p/p2pservice/base/P2PGlobalInfo.h"

std::atomic<int64_t> g_llServerTime{0};

namespace {

std::mutex g_randMutex;
std::string g_RandStr;

const size_t kMaxGuidChars = 126;

int ClampToInt(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

std::string GetUserGUID() { return GlobalInfo::MacAddress.substr(0, kMaxGuidChars); }

int GetNatType() { return static_cast<int>(zmp2p::P2PGlobalInfo::NatType.load()); }

int GetPlatform() { return GlobalInfo::Platform; }

std::string GetAppVersion() { return GlobalInfo::AppVersion; }

int GetSdtForm() { return GlobalInfo::Sdtform; }

int64_t GetDiskCacheLimit() { return GlobalInfo::getDiskCacheLimit(); }

int64_t GetDiskCacheSum() { return GlobalInfo::DiskCacheSum.load(); }

int64_t GetPeriodWriteSize() { return GlobalInfo::DiskWriteSum.load(); }

int64_t GetPeriodUploadsizeP2P() {
  // One reference point, moved whole: a query built on the TCP layer thread
  // and one built elsewhere never count the same bytes twice.
  static std::atomic<int64_t> lastUploadSum{0};
  const int64_t now = GlobalInfo::P2PUploadSum.load();
  // The division drops the remainder while the reference point still moves to now: 1536 new bytes
  // report 1, and the other 512 are not carried over.
  return (now - lastUploadSum.exchange(now)) / 1024;
}

int GetDownloadAbility() {
  int64_t s = GlobalInfo::getHttpSpeedLimit();
  // Speeds below 200, zero and negative ones included, count as 200; with an interval of 60 the
  // result is then 200 * 60 / 1024 = 11.
  if (s <= 200) s = 200;
  return ClampToInt(s * g_nQueryInterval.load() / 1024);
}

int GetMaxUploadAbility() {
  const int64_t product =
      static_cast<int64_t>(GlobalInfo::LastUploadTestResult.load()) * g_nQueryInterval.load();
  // Memory mode halves the figure: a product of 60000 gives 29 instead of 58.
  return ClampToInt(product / (GlobalInfo::MemoryMode.load() ? 2048 : 1024));
}

int GetUserMode() { return GlobalInfo::UploadMode.load(); }

int GetUploadSpeedLimit() {
  return ClampToInt(static_cast<int64_t>(GlobalInfo::P2PUploadSpeedLimit.load()) *
                    g_nQueryInterval.load() / 1024);
}

int64_t GetServerTime() {
  const int64_t t = g_llServerTime.load();
  return t != 0 ? t : static_cast<int64_t>(time(nullptr));
}

void SetServerTime(int64_t t) { g_llServerTime.store(t); }

std::string GetRandStr() {
  std::lock_guard<std::mutex> lock(g_randMutex);
  return g_RandStr;
}

void SetRandStr(const std::string& s) {
  std::lock_guard<std::mutex> lock(g_randMutex);
  g_RandStr = s;
}
