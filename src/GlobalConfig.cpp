/*
 * Keeps the daemon's tunable settings current through two exchanges that share one timer. The
 * configuration path builds a URL, has the CGI requester fetch it, and turns the answer's tokens
 * into key/value pairs stored in statics here, in P2PConfig and in the prepush globals. The
 * profile path connects a TCP link, sends one packet, gathers the reply until a frame is whole,
 * and derives the upload mode and cache sizes from it. mbCGIWorking keeps configuration requests
 * from overlapping, while m_profileDone and m_profileRetry bound a profile attempt and its
 * retries. Init binds the link's events before starting the timer, because the first tick can
 * already connect.
 */
#include "GlobalConfig.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <map>
#include <vector>

#include "GlobalConfigProfile.h"
#include "GlobalInfo.h"
#include "app/prepush/CPrepushManager.h"
#include "app/prepush/PrepushSettings.h"
#include "log/LogService.h"
#include "p2p/p2pservice/base/P2PConfig.h"
#include "p2p/p2pupload/P2PUploadManager.h"
#include "p2p/p2pvfs/P2PVirtualFileManager.h"
#include "platform/json/JsonTokenizer.h"
#include "publiclib/Mutex.h"
#include "publiclib/mox/BufferWriter.h"
#include "publiclib/mox/MoxOutputStream.h"
#include "publiclib/mox/MoxReadMessage.h"
#include "publiclib/network/CGIRequester.h"
#include "publiclib/network/Dns.h"
#include "publiclib/network/TcpLayer.h"
#include "publiclib/videocomm/CVideoPacket.h"

std::string GlobalConfig::GlobalConfigURL = "http://config.vidhub.invalid/commdatav2?cmd=54";
std::string GlobalConfig::ProfileConfigDomain = "http://vinfo.vidhub.invalid/getvinfo";
std::string GlobalConfig::ProfileServerHost = "profile.vidhub.invalid";
std::atomic<int> GlobalConfig::ProfileServerPort{15577};

std::atomic<int> GlobalConfig::CGIGetConfigNew{0};
std::atomic<bool> GlobalConfig::mbCGIWorking{false};
std::atomic<int> GlobalConfig::GlobalConfigSyncInterval{600};
std::atomic<int> GlobalConfig::ProfileConfigSyncInterval{60};
std::atomic<int> GlobalConfig::MinLogLevel{LOG_FATAL};
// A reference, not a copy: a store through either name changes the same atomic, so code that reads
// g_isVinfoEncrypt sees a new setting without being told. The next line works alike.
std::atomic<int>& GlobalConfig::IsVinfoEncrypt = g_isVinfoEncrypt;
std::atomic<int>& GlobalConfig::PeriodReportInterval = g_nPeriodReportInterval;
std::atomic<int> GlobalConfig::MemoryCacheLimit{20};
std::atomic<int> GlobalConfig::P2PMinUploadSpeedForOnePeer{10};
std::atomic<int> GlobalConfig::MaxNoP2PUploadHour{2};
std::atomic<int> GlobalConfig::P2PUploadSpeedLimit{1000};
std::atomic<int> GlobalConfig::DiskCacheLimit{4096};
std::atomic<int> GlobalConfig::PrePushInterval{600};

publiclib::CGIRequester* GlobalConfig::mCGIRequester = nullptr;

namespace {

const char kAnswerPrefix[] = "WROutputJson=";
// sizeof counts the terminating NUL as well, so one is taken off: 13 characters.
const size_t kAnswerPrefixLen = sizeof(kAnswerPrefix) - 1;

// Signed conversion as strtol does it (blanks, sign, base 0 = auto), taken
// as signed 32-bit: a value outside that range is held at its end.
int toInt32(const char* s, int base) {
  // strtoll holds at the 64-bit ends, so the two tests below also catch longer numbers:
  // "3000000000" gives INT_MAX. Text without a number gives 0.
  long long v = strtoll(s, nullptr, base);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// A plain range test is defined for negative char values too, where isdigit is not.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits at s[*pos], moved past; held at INT_MAX.
int readDigits(const std::string& s, size_t* pos) {
  long long v = 0;
  while (*pos < s.size() && isDigit(s[*pos])) {
    // Past INT_MAX the value stops growing but the digits are still consumed, so *pos ends behind
    // the whole number. The largest value multiplied is INT_MAX, which cannot overflow 64 bits.
    if (v <= INT_MAX) v = v * 10 + (s[*pos] - '0');
    ++*pos;
  }
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Up to the next digit at or after *pos; false when none is left.
bool skipToDigit(const std::string& s, size_t* pos) {
  while (*pos < s.size() && !isDigit(s[*pos])) ++*pos;
  return *pos < s.size();
}

}  // namespace

GlobalConfig::GlobalConfig() = default;

GlobalConfig::~GlobalConfig() {
  // Timer first: a tick after Close would open the link anew through syncProfileConfig.
  m_timer.Stop();
  m_profileLink.Close();
}

int GlobalConfig::Init() {
  m_profileLink.SetOwner(this, &GlobalConfig::OnTCPConnect, &GlobalConfig::OnTCPRecvData,
                         &GlobalConfig::OnTCPError, &GlobalConfig::OnTCPClose);
  m_timer.Start(this, &GlobalConfig::OnTimer, 1000);
  return 0;
}

int GlobalConfig::DeInit() {
  // Stopped before the reset below, because a later tick could start a fresh request on the
  // requester just emptied.
  m_timer.Stop();
  if (mCGIRequester != nullptr) {
    // Under the layer's lock, so no callback of the request is running
    // while its buffers are freed.
    publiclib::TcpLayer* layer = publiclib::Singleton<publiclib::TcpLayer>::m_pInstance.load();
    if (layer != nullptr) {
      publiclib::AutoLock lock(layer->GetLock());
      mCGIRequester->Reset();
    } else {
      // Without a layer there is no lock to take, so the reset runs bare.
      mCGIRequester->Reset();
    }
  }
  // Cleared by hand, since an abandoned request may not reach OnGetConfigCompleted. Left set, the
  // flag would make syncGlobalConfig return at once from then on.
  mbCGIWorking = false;
  return 0;
}

void GlobalConfig::OnTimer(int /*timerId*/, int tick) {
  // Loaded once, so the zero test and the modulo see the same number even if an answer stores a
  // new interval in between. Due times are multiples of the current interval: going from 600 to
  // 900 at tick 700 makes tick 900 the next one due.
  const int configInterval = GlobalConfigSyncInterval.load();
  if (configInterval > 0 && tick % configInterval == 0) syncGlobalConfig();
  const int profileInterval = ProfileConfigSyncInterval.load();
  if (profileInterval > 0 && tick % profileInterval == 0) {
    // A success does not reset the count, so the start of a period does, which gives its first
    // attempt the full number of retries.
    m_profileRetry = 0;
    syncProfileConfig();
  }
}

// ---------------------------------------------------------------------------
// Configuration sync

std::string GlobalConfig::constructGlobalCGIURL() {
  char url[2048];
  // The base URL already carries a query, so the parameters are joined with '&'. An overlong URL
  // loses its tail, platform first, instead of overrunning the buffer.
  snprintf(url, sizeof(url), "%s&version=%s&channel_id=%d&platform=%d", GlobalConfigURL.c_str(),
           GlobalInfo::AppVersion.c_str(), GlobalInfo::ChannelID, GlobalInfo::Platform);
  return url;
}

std::string GlobalConfig::constructProfileCGIURL() {
  return ProfileConfigDomain + "?mac=xxx" + "?token=xxx";
}

namespace {
// The requester's callback type returns nothing.
void ConfigRequestDone(void* user, int result, const char* body, int length) {
  GlobalConfig::OnGetConfigCompleted(user, result, body, length);
}
}  // namespace

void GlobalConfig::syncGlobalConfig() {
  // This load and the store further down are not one atomic step; that holds as long as requests
  // are started from a single thread.
  if (mbCGIWorking.load()) return;
  if (mCGIRequester == nullptr) {
    // A failed allocation just skips this period, and the next due tick tries again.
    mCGIRequester = new (std::nothrow) publiclib::CGIRequester();
    if (mCGIRequester == nullptr) return;
    mCGIRequester->m_maxTries = 3;
    mCGIRequester->m_timeout = 3000;
    mCGIRequester->m_recvBufSize = 0x8000;
  }
  publiclib::CGIRequester& req = *mCGIRequester;
  req.SetURL(constructGlobalCGIURL());
  req.m_method = publiclib::CGIRequester::HTTP_GET;
  req.m_callback = &ConfigRequestDone;
  req.m_user = reinterpret_cast<void*>(1);
  // Set before Go, which may run the callback before it returns. Setting it afterwards would
  // overwrite the callback's false and block later requests.
  mbCGIWorking = true;
  req.Go();
}

int GlobalConfig::OnGetConfigCompleted(void* /*user*/, int result, const char* body, int length) {
  if (result == 0 && body != nullptr && length > 0) {
    resolveConfig(body, static_cast<size_t>(length));
    CGIGetConfigNew.fetch_add(1);
  }
  // Cleared last, so no new request starts while this answer is still being applied.
  mbCGIWorking = false;
  return 0;
}

int GlobalConfig::resolveConfig(const char* text, size_t length) {
  if (text == nullptr) return 0;
  // The length is tested first, so the comparison cannot run past the end of a short body, which
  // need not be NUL-terminated.
  if (length < kAnswerPrefixLen || strncasecmp(text, kAnswerPrefix, kAnswerPrefixLen) != 0)
    return 0;
  const char* json = text + kAnswerPrefixLen;
  size_t jsonLen = length - kAnswerPrefixLen;
  if (jsonLen > INT_MAX) jsonLen = INT_MAX;

  JsonToken tokens[kMaxConfigTokens];
  if (parse_json(json, static_cast<int>(jsonLen), tokens, kMaxConfigTokens) <= 0) return 0;

  // Walks the tokens in key/value steps. A token that is not a string is passed over singly, and
  // the next string is taken as a key. Stepping by two after a pair keeps a string value from
  // being read as the next key. The value's type is not checked beyond the end token.
  for (int i = 0; i < kMaxConfigTokens;) {
    const JsonToken& t = tokens[i];
    if (t.type == JSON_TYPE_EOF) break;
    // The second test keeps tokens[i + 1] inside the array when a string sits in the last slot.
    if (t.type != JSON_TYPE_STRING || i + 1 >= kMaxConfigTokens) {
      ++i;
      continue;
    }
    const JsonToken& v = tokens[i + 1];
    if (v.type == JSON_TYPE_EOF) break;
    // Copying by length yields the terminated strings that resolveConfigKeyValue takes. A schedule
    // longer than the cut is parsed only as far as its first 1023 characters.
    const std::string key(t.ptr, std::min(static_cast<size_t>(t.len), kMaxConfigText));
    const std::string value(v.ptr, std::min(static_cast<size_t>(v.len), kMaxConfigText));
    resolveConfigKeyValue(key.c_str(), value.c_str());
    i += 2;
  }

  // Runs after the loop, so the rule works with all settings of the answer, whatever order they
  // came in.
  GlobalInfo::adjustUploadControlByUploadMode(GlobalInfo::UploadMode.load());
  return 0;
}

// Text without a number converts to 0, so keys guarded by v > 0 keep their old value while
// unguarded ones, such as MaxNoP2PUploadHour, store the 0. The base differs by key: "010" is 10
// where base 10 is passed and 8 where base 0 is.
void GlobalConfig::resolveConfigKeyValue(const char* key, const char* value) {
  if (key == nullptr || value == nullptr) return;
  const std::string k = key;

  if (k == "P2PUploadSpeedMaxLimit") {
    const int v = toInt32(value, 10);
    if (v > 0) P2PConfig::P2PUploadSpeedMaxLimit = v;
  } else if (k == "P2PUploadSpeedNormalLimit") {
    const int v = toInt32(value, 10);
    if (v > 0) P2PConfig::P2PUploadSpeedNormalLimit = v;
  } else if (k == "P2PUploadSpeedMinLimit") {
    const int v = toInt32(value, 10);
    if (v > 0) {
      P2PConfig::P2PUploadSpeedMinLimit = v;
      // The stored limit stands even when there is no manager to hand it to.
      if (P2PUploadManager* up = publiclib::Singleton<P2PUploadManager>::GetInstance())
        up->setMinUploadSpeed(v);
    }
  } else if (k == "P2PMaxRecvPunchTimesPerSecond") {
    const int v = toInt32(value, 10);
    if (v > 0) P2PConfig::PunchMaxRecvTimesPerSecond = v;
  } else if (k == "P2PMemoryCacheSize") {
    const int v = toInt32(value, 10);
    MemoryCacheLimit = v;
    // MB to bytes in 64 bits: any 32-bit count of MB fits.
    if (P2PVirtualFileManager* vfm = publiclib::Singleton<P2PVirtualFileManager>::GetInstance())
      vfm->setMaxMemorySize(static_cast<int64_t>(v) * 1048576);
  } else if (k == "MaxVirtualFileNumInMemory") {
    const int v = toInt32(value, 10);
    if (P2PVirtualFileManager* vfm = publiclib::Singleton<P2PVirtualFileManager>::GetInstance())
      vfm->setMaxVirtualFileNumInMemory(v);
  } else if (k == "P2PMinUploadSpeedForOnePeer") {
    const int v = toInt32(value, 10);
    P2PMinUploadSpeedForOnePeer = v;
    if (P2PUploadManager* up = publiclib::Singleton<P2PUploadManager>::GetInstance())
      up->setMinUploadSpeedForOnePeer(v);
  } else if (k == "MaxNoP2PUploadHour") {
    MaxNoP2PUploadHour = toInt32(value, 10);
  } else if (k == "PrePushQueryInterval") {
    // Minutes to seconds in 64 bits, stored only when it fits.
    const int64_t seconds = static_cast<int64_t>(toInt32(value, 10)) * 60;
    // Accepts 1 to 35791394 minutes; the upper end gives 2147483640 seconds, the last full minute
    // that fits an int.
    if (seconds > 59 && seconds <= INT_MAX) {
      publiclib::Singleton<CPrepushManager>::GetInstance();
      g_nQueryInterval = static_cast<int>(seconds);
    }
  } else if (k == "PrePushOverTimes") {
    // A positive multiplier of the download time-out; anything else would
    // make every prepush download time out at once.
    const int v = toInt32(value, 10);
    if (v > 0) {
      publiclib::Singleton<CPrepushManager>::GetInstance();
      g_iOverTimes = v;
    }
  } else if (k == "PrePushDownloadRetryTimes") {
    const int v = toInt32(value, 0);
    // Unlike the multiplier above, 0 is a usable count here, so just negative numbers are refused.
    if (v >= 0) {
      publiclib::Singleton<CPrepushManager>::GetInstance();
      g_iRetryTimes = v;
    }
  } else if (k == "UploadModeTimeRange") {
    resolveUploadModeRange(value);
  } else if (k == "GlobalConfigSyncInterval") {
    // Only a positive interval of at most a day: the configuration answer is
    // the one way to set it again, so 0, or a huge value that no tick count
    // reaches, would stop configuration sync for the whole run.
    const int v = toInt32(value, 0);
    // A value of 100000, for example, is stored as 86400.
    if (v > 0) GlobalConfigSyncInterval = std::min(v, kMaxConfigSyncInterval);
  } else if (k == "ProfileConfigSyncInterval") {
    // Stored without a check: 0 or less halts profile sync, but configuration sync keeps running
    // and can set it again.
    ProfileConfigSyncInterval = toInt32(value, 0);
  } else if (k == "MinLogLevel") {
    const int v = toInt32(value, 0);
    MinLogLevel = v;
    LogService_SetLogLevel(v);
  } else if (k == "IsVinfoEncrypt") {
    IsVinfoEncrypt = toInt32(value, 10);
  } else if (k == "PeriodReportInterval") {
    PeriodReportInterval = toInt32(value, 10);
  }
}

// Works with one cursor over the text. "1,1000-1400,1800-2400;3,0000-0800" gives mode 1 the ranges
// {1000,1400} and {1800,2400}, and mode 3 the range {0,800}: times are read as plain decimal
// numbers, so leading zeros vanish.
void GlobalConfig::resolveUploadModeRange(const char* text) {
  if (text == nullptr) return;
  const std::string s = text;
  std::map<int, ModeItem> items;
  size_t pos = 0;

  while (pos < s.size()) {
    // An item: its mode, then pairs of times.
    if (!skipToDigit(s, &pos)) break;
    ModeItem item;
    item.mode = readDigits(s, &pos);
    // Becomes true once a pair is followed by ';' or the end of the text. "1,1000-1400," stops
    // after its comma with no digit left, so that item is dropped and parsing ends.
    bool complete = false;
    while (true) {
      // A pair. Every non-digit is passed over, ';' too, so an item without a
      // pair takes its first pair from the text that follows.
      if (!skipToDigit(s, &pos)) break;  // item dropped
      const size_t pairStart = pos;
      size_t p = pos;
      const int from = readDigits(s, &p);
      const size_t gap = p;
      while (p < s.size() && !isDigit(s[p])) ++p;
      // The mark between the times is not checked, so "1000~1400" reads like "1000-1400". A start
      // time with no digit after it adds no range, yet the item is still kept.
      if (p > gap && p < s.size()) item.ranges.push_back({from, readDigits(s, &p)});
      // From the pair's start on to the next ',' (another pair) or ';' / end.
      size_t q = pairStart;
      while (q < s.size() && s[q] != ',' && s[q] != ';') ++q;
      // Whatever stands between the pair and the next mark is ignored: in "1000-1400-1600," the
      // 1600 is skipped.
      if (q < s.size() && s[q] == ',') {
        pos = q + 1;
        continue;
      }
      pos = q;
      complete = true;
      break;
    }
    if (!complete) break;
    // When a mode occurs twice the first item wins; the later ranges are not merged in.
    if (items.find(item.mode) == items.end()) items[item.mode] = item;
    // At the end of the text this moves one past s.size(), which still ends the loop.
    ++pos;  // past the ';'
  }

  // With no complete item the previous schedule stays in force.
  if (!items.empty()) GlobalInfo::setModeItems(items);
}

// ---------------------------------------------------------------------------
// Profile sync

std::string GlobalConfig::buildProfileRequest() {
  // Fills in just the address and the disk state; tag1 to tag3 go out with their defaults of -1, 0
  // and 0.
  ProfileConfigRequest req;
  req.mac = GlobalInfo::MacAddress;
  req.diskState = GlobalInfo::DiskState.load();
  CVideoPacket packet;
  packet.setCommand(PROFILE_CONFIG_CMD);
  std::string frame;
  if (packet.encodeMessageTo(frame, req) != 0) return std::string();
  return frame;
}

void GlobalConfig::syncProfileConfig(bool mayLookUp) {
  // The lookup may block on a cache miss (at most its time-out); from the
  // timer thread it runs before the layer's lock is taken.
  std::string host = ProfileServerHost;
  unsigned ip = 0;
  bool resolved = false;
  in_addr numeric{};
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
    ip = ntohl(numeric.s_addr);
    resolved = ip != 0xFFFFFFFFu;
  } else {
    std::vector<unsigned> addresses;
    const int found = mayLookUp ? publiclib::Dns::GetHostByName(host.c_str(), addresses, 3000)
                                : publiclib::Dns::GetCachedHostByName(host.c_str(), addresses);
    if (found > 0) {
      ip = addresses[0];
      resolved = ip != 0xFFFFFFFFu;
    }
  }

  publiclib::TcpLayer* layer = publiclib::Singleton<publiclib::TcpLayer>::GetInstance();
  if (layer == nullptr) return;
  publiclib::AutoLock lock(layer->GetLock());
  // Bytes left from the previous attempt would stand in front of the new frame, and a stale
  // m_profileDone would make OnTCPRecvData discard the new reply.
  ReleaseProfileRecv();
  m_profileDone = false;
  if (!m_profileLink.Create()) return;
  // Tested after the state is reset, so an unresolved host still ends the previous attempt. It
  // uses up no retry; the next period tries again.
  if (!resolved) {
    m_profileLink.Close();
    return;
  }
  const int port = ProfileServerPort.load();
  if (m_profileLink.Connect(ip, static_cast<unsigned short>(port), kProfileConnectTimeoutMs) != 0)
    m_profileLink.Close();
}

void GlobalConfig::ReleaseProfileRecv() {
  // A large reply must not keep its memory until the next one.
  std::string().swap(m_profileRecv);
}

size_t GlobalConfig::profileRecvCapacity() {
  publiclib::TcpLayer* layer = publiclib::Singleton<publiclib::TcpLayer>::m_pInstance.load();
  if (layer == nullptr) return m_profileRecv.capacity();
  publiclib::AutoLock lock(layer->GetLock());
  return m_profileRecv.capacity();
}

void GlobalConfig::onGetProfileFail(int flag) {
  if (flag == 0) return;
  // fetch_add returns the old count, so adding 1 numbers this failure. With two retries allowed,
  // failures 1 and 2 each start another attempt, and the third resets the count and leaves the
  // rest to the next period.
  const int count = m_profileRetry.fetch_add(1) + 1;
  if (count <= kProfileMaxRetries) {
    // The link events already hold the layer's lock and syncProfileConfig takes it again, so that
    // lock must let its owner re-enter.
    syncProfileConfig(false);  // on the TCP layer thread
  } else {
    m_profileRetry = 0;
  }
}

void GlobalConfig::OnTCPConnect(long /*user*/, int err) {
  if (err != 0) {
    onGetProfileFail(1);
    return;
  }
  const std::string frame = buildProfileRequest();
  // With nothing to send or no socket the attempt ends uncounted.
  if (frame.empty() || !m_profileLink.HasSocket()) return;
  m_profileLink.Send(frame.data(), static_cast<int>(frame.size()), kProfileSendTimeoutMs);
}

void GlobalConfig::OnTCPRecvData(long /*user*/, int err, const char* data, int len) {
  // Once the attempt is decided, further events of this link are ignored, so it cannot count two
  // failures.
  if (m_profileDone) return;
  if (err != 0 || len <= 0 || data == nullptr) {
    // Set before the call below, which may start a new attempt and put the flag back to false; the
    // other order would mark that new attempt as done.
    m_profileDone = true;
    onGetProfileFail(1);
    return;
  }
  m_profileRecv.append(data, static_cast<size_t>(len));
  const int check =
      CVideoPacket::checkPacket(reinterpret_cast<const unsigned char*>(m_profileRecv.data()),
                                static_cast<uint32_t>(m_profileRecv.size()));
  // The size bound ends the wait for a frame that is never completed, so the buffer cannot grow
  // without limit.
  if (check == CVideoPacket::CHECK_INCOMPLETE &&
      m_profileRecv.size() < CVideoPacket::MAX_PACKET_LEN)
    return;  // wait for the rest of the frame
  m_profileDone = true;
  int rc = -1;
  // A positive check is the frame's length, and bytes beyond it are left out. Otherwise rc stays
  // -1, so a malformed or oversized frame counts as a failure.
  if (check > 0)
    rc = applyProfileReply(reinterpret_cast<const unsigned char*>(m_profileRecv.data()),
                           static_cast<uint32_t>(check));
  // Freed after the apply, which reads straight from this buffer.
  ReleaseProfileRecv();
  if (rc != 0) onGetProfileFail(1);
}

void GlobalConfig::OnTCPError(long /*user*/, int /*err*/) {}

void GlobalConfig::OnTCPClose(long /*user*/, bool /*byPeer*/) {}

// Codes 1 to 4 tell which step failed: frame, command, payload or the server's own result. These
// checks precede the first store, so a refused reply changes nothing.
int GlobalConfig::applyProfileReply(const unsigned char* frame, uint32_t len) {
  CVideoPacket packet;
  if (packet.set_packet(frame, len) != 0 || packet.decode() != 0) return 1;
  if (packet.command() != PROFILE_CONFIG_CMD) return 2;
  ProfileConfigReply reply;
  if (!loam::MoxReadMessage(packet.payload.data(), packet.payload.size(), reply)) return 3;
  if (reply.result != 0) return 4;

  // Applied before the quota is looked at, so a reply with an unusable quota still sets the mode
  // and returns 0, without a retry.
  GlobalInfo::setUploadMode(reply.uploadMode, 0);

  // A quota that is not a number or is negative would wipe the cache: the
  // previous disk values stay.
  const double quota = reply.diskQuotaGB;
  if (!std::isfinite(quota) || quota < 0) return 0;
  // From MB to whole GB. With 102400 MB the total is 100 and the cap 80, so a quota of 128 is cut
  // to 80; the user limit becomes 0.4 * 80 * 1024 = 32768 MB and the prepush size 48 GB, or
  // 51539607552 bytes.
  const int64_t totalGB = GlobalInfo::DiskTotalSum.load() / 1024;
  const double cap = static_cast<double>(totalGB) * 0.8;
  const double q = quota < cap ? quota : cap;
  const double userLimit = 0.4 * q * 1024;
  const double size = q * 0.6 * 1024 * 1024 * 1024;
  // The bound lies just under the int64_t maximum, which keeps the casts below defined.
  if (!(size >= 0 && size < 9.2e18)) return 0;  // a figure no disk has
  GlobalInfo::UserDiskCacheLimit = static_cast<int64_t>(userLimit);
  if (CPrepushManager* prepush = publiclib::Singleton<CPrepushManager>::GetInstance())
    prepush->GetHlsPrePushManager().m_MaxCacheSize = static_cast<int64_t>(size);
  GlobalInfo::CacheSpaceSizeSet = static_cast<int64_t>(size);
  return 0;
}
