// The status text of the global state and its push to the LAN debug viewer.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "DebugTool.h"
#include "GlobalInfo.h"
#include "p2p/p2pservice/base/P2PCommon.h"
#include "p2p/p2pservice/base/P2PGlobalInfo.h"
#include "p2p/p2pupload/HLSInfo.h"
#include "p2p/p2pvfs/P2PVirtualFileManager.h"
#include "publiclib/Singleton.h"

// ---- Status page text ----

namespace {

// Includes the terminating zero, so the text has at most 4095 bytes.
const size_t kDebugInfoSize = 4096;

// Appends one formatted line into the space left; a cut line ends the text
// at the buffer's last byte.
__attribute__((format(printf, 3, 4))) void AppendLine(char* buffer, size_t& used,
                                                      const char* format, ...) {
  // used never exceeds 4095, so the subtractions below cannot wrap.
  if (used + 1 >= kDebugInfoSize) return;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer + used, kDebugInfoSize - used, format, args);
  va_end(args);
  // A formatting error leaves used unchanged, and the next line overwrites whatever was written.
  if (n < 0) return;
  // vsnprintf returns the length the whole line needs, not what it wrote. With used at 4000 and a
  // line of 200 bytes, room is 95 and used stops at 4095.
  size_t room = kDebugInfoSize - 1 - used;
  used += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
}

struct tm LocalOf(time_t when) {
  struct tm value;
  // A time that cannot be converted gives all zeros, which the status text prints as
  // 1900/01/00-00:00:00.
  if (localtime_r(&when, &value) == nullptr) memset(&value, 0, sizeof(value));
  return value;
}

}  // namespace

std::string& GlobalInfo::getDebugInfo(std::string& out) {
  // Refreshes AppCPURate for the text. It runs before formatDebugInfo takes mMutex, so the
  // statistics lock is not held together with it.
  refreshProcessStat();
  double mem = -1.0;
  // Resident memory is read separately from AppMemorySize, so that a failure shows as -1.0 in the
  // text and not as an older figure.
  if (getAppMemory(mem) != 0) mem = -1.0;
  return formatDebugInfo(out, time(nullptr), mem);
}

void GlobalInfo::sendDebugInfo() {
  zmp2p::DebugTool* tool = zmp2p::DebugTool::GetInstance();
  // Checked first, so no text is built when no viewer is connected.
  if (tool == nullptr || !tool->IsConnected()) return;
  std::string text;
  // mMutex is free again when this returns, so a slow connection does not hold up other users of
  // the global state. The text must be made before the file statistics are added, because
  // formatDebugInfo replaces the whole string.
  getDebugInfo(text);
  P2PVirtualFileManager* files = publiclib::Singleton<P2PVirtualFileManager>::GetInstance();
  if (files != nullptr) files->getStatInfo2(text);
  zmp2p::DebugTool::SendDebugInfo(text.c_str());
}

std::string& GlobalInfo::formatDebugInfo(std::string& out, time_t now, double resMemMiB) {
  int64_t hlsUploadSum;
  int hlsMaxSpeed;
  {
    // The two figures are copied and this lock is released before mMutex is taken, so the two
    // locks are never nested here.
    publiclib::AutoLock hls(HLS_UploadInfoMutex);
    hlsUploadSum = HLS_P2PLastUploadSum;
    hlsMaxSpeed = HLS_P2PMaxUloadSpeedKBPeriod;
  }

  publiclib::AutoLock lock(mMutex);
  // An allocation failure gives an empty text instead of an exception. The buffer is released by
  // hand at the end, so a return added in between must free it too.
  char* buffer = new (std::nothrow) char[kDebugInfoSize];
  if (buffer == nullptr) {
    out.clear();
    return out;
  }
  memset(buffer, 0, kDebugInfoSize);
  size_t used = 0;

  const struct tm& st = AppStartTM;
  const struct tm cur = LocalOf(now);
  // Run time in seconds, split below by integer division. 90061 gives 1 day, 25 - 24 = 1 hour,
  // 1501 - 25 * 60 = 1 minute and 1 second.
  const int s = static_cast<int>(difftime(now, static_cast<time_t>(AppStartTime)));
  const int days = s / 86400;
  AppendLine(buffer, used,
             "Start:%04d/%02d/%02d-%02d:%02d:%02d, Run: %d days %d hour %d min %d seconds.  "
             "Now: %04d/%02d/%02d-%02d:%02d:%02d\r\n",
             st.tm_year + 1900, st.tm_mon + 1, st.tm_mday, st.tm_hour, st.tm_min, st.tm_sec, days,
             s / 3600 - days * 24, s / 60 - (s / 3600) * 60, s % 60, cur.tm_year + 1900,
             cur.tm_mon + 1, cur.tm_mday, cur.tm_hour, cur.tm_min, cur.tm_sec);

  // Read once, so the number and the name agree in this line and in the next one, even if another
  // thread changes the mode.
  const int mode = UploadMode.load();
  AppendLine(buffer, used,
             "CPU:%d%% ResMem:%.1lfMB UploadMode:%d,%s Disk:%s MemoryMode:%d DiskState:%d "
             "UploadForbid:%d\r\n",
             AppCPURate.load(), resMemMiB, mode, UploadModeName(mode), "allow",
             MemoryMode.load() ? 1 : 0, DiskState.load(), UploadForbid.load() ? 1 : 0);

  // Stored in milliseconds, hence the division. A value of 0 prints the epoch in local time.
  const struct tm up = LocalOf(static_cast<time_t>(LastUploadTime.load() / 1000));
  AppendLine(buffer, used,
             "P2PUploadLimitSpeed:%dKB/s, UploadMode:%d, UploadTestResult:%dKB/s "
             "LastUploadTime:%04d/%02d/%02d-%02d:%02d:%02d\r\n",
             P2PUploadSpeedLimit.load(), mode, LastUploadTestResult.load(), up.tm_year + 1900,
             up.tm_mon + 1, up.tm_mday, up.tm_hour, up.tm_min, up.tm_sec);

  // Both texts are held in local strings, so the pointers passed to AppendLine stay valid during
  // the call.
  const std::string desc = getDeviceDesc(MacAddress, ChannelID);
  const std::string punchIp = zmp2p::P2PGlobalInfo::GetPunchServerIPStr();
  AppendLine(buffer, used,
             "Platform:%d App Version:%s    Router IP:%s, Mac address:%s    DeviceDesc:%s    Nat "
             "Type:%d    P2PUin:%lld    P2PPunchServerIP:%s\r\n",
             Platform, AppVersion.c_str(), LocalIP.c_str(), MacAddress.c_str(), desc.c_str(),
             static_cast<int>(zmp2p::P2PGlobalInfo::NatType.load()),
             static_cast<long long>(zmp2p::P2PGlobalInfo::PeerServerUin.load()), punchIp.c_str());

  // Whole kilobytes, rounded down: 1535 bytes show as 1KB.
  AppendLine(buffer, used, "HttpDownload:%lldKB    P2PDownload:%lldKB\r\n",
             static_cast<long long>(HttpDownloadSum.load() / 1024),
             static_cast<long long>(P2PDownloadSum.load() / 1024));

  // The sums are divided as floating point to keep two decimals: 1572864 bytes show as 1.50MB.
  AppendLine(buffer, used,
             "P2PUploadSize:%.2lfMB    P2PUploadSpeed:%dKB/s HLSUpload:%.2lfMB "
             "HLSUploadSpeed:%dKB/s\r\n",
             static_cast<double>(P2PUploadSum.load()) / 1048576.0, P2PUploadSpeed.load(),
             static_cast<double>(hlsUploadSum) / 1048576.0, hlsMaxSpeed);

  // A reference, not a copy: each counter is loaded on its own, so the line need not show one
  // single moment.
  zmp2p::PSHeartBeatInfo& hb = zmp2p::P2PGlobalInfo::PSHBInfo;
  AppendLine(buffer, used,
             "P2PRecvPunchCounter:%u   P2PBitmapReqCounter:%d   P2PUploadSessionCounter:%d    "
             "P2PDataReqCounter:%d \r\n",
             hb.recvPunchCounter.load(), static_cast<int>(hb.bitmapReqCounter.load()),
             static_cast<int>(hb.uploadSessionCounter.load()),
             static_cast<int>(hb.dataReqCounter.load()));

  AppendLine(buffer, used, "P2PHeartBeatErrorCode:%d\r\n", P2PHeartBeatErrorCode.load());
  AppendLine(buffer, used, "P2PUDPNetErrorCode:%d\r\n", P2PUDPNetErrorCode.load());
  AppendLine(buffer, used, "P2PPingCost:%dms\r\n", P2PPingCost.load());
  // A very long path can use up the space left; AppendLine then cuts this line and drops the next.
  AppendLine(buffer, used, "StorageDir:%s\r\n", StorageDir.c_str());
  AppendLine(buffer, used,
             "Storage Total Size:%lldMB Cache Total Size:%lldMB CacheLimit:%lldMB "
             "UserCacheLimit:%lldMB\r\n",
             static_cast<long long>(DiskTotalSum.load()),
             static_cast<long long>(DiskCacheSum.load()),
             static_cast<long long>(DiskCacheLimit.load()),
             static_cast<long long>(UserDiskCacheLimit.load()));

  // Replaces whatever the caller had in out. The explicit length copies just the bytes counted in
  // used.
  out.assign(buffer, used);
  delete[] buffer;
  return out;
}
