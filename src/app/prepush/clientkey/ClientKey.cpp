/*
 * Obtains an auth token on a background thread and builds the enciphered client key of a video
 * with it. StartClientKeyModule runs CkeyMoudleInit once, which fills ckeyinfo and launches the
 * exchange; registration stores the token, or a text with the error code, there. GenCKey_V5
 * gathers ckeyinfo, the server time and the rand string, and GetCKeyV3 packs, hashes, enciphers
 * and encodes them. A key can be built while the exchange still runs, because CKeyInfo::GetToken
 * falls back to a text made from the GUID. StopClientKeyModule ends the exchange through a flag
 * and a pipe.
 */
#include "app/prepush/clientkey/ClientKey.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <new>
#include <thread>
#include <vector>

#include "GlobalInfo.h"
#include "app/prepush/clientkey/AuthTokenProtocol.h"
#include "app/prepush/clientkey/CKeyEnc.h"
#include "app/prepush/clientkey/CKeySettings.h"
#include "app/prepush/clientkey/ClientKeyHelper.h"
#include "log/LogService.h"
#include "p2p/p2pservice/base/P2PCipher.h"
#include "publiclib/network/Dns.h"

namespace {

const int kConnectWaitMs = 5000;
const int kRecvWaitMs = 5000;
const int kAttempts = 3;
// One less than kTokenCapacity, so the longest token that DecodeTokenReply accepts is kept whole.
const size_t kMaxToken = 511;
// The cKey carries at most this much of the token, although ckeyinfo keeps up to kMaxToken.
const size_t kMaxCKeyToken = 255;
const size_t kMaxField = 255;
const size_t kMaxPkgname = 32;
const int kMaxValues = 10;
const unsigned int kPlainCap = 5000;
const int kMaxKeyChars = 1024;
// GenCKey accepts only versions whose second byte is 0x51, as here.
const int kCKeyVersionV5 = 0x5103;

// Fill bytes of the cKey and token ciphers: the process-wide draw, which
// this module never reseeds.
uint8_t FillByte() { return static_cast<uint8_t>(P2P_RandomDraw() & 0xFFu); }

void PutBE32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// Writes the 16-bit length of the plaintext after its prefix.
void PutPlainLength(char* buf, unsigned int pos) {
  // pos counts these two bytes too: a plaintext that ends at 40 stores 38.
  buf[0] = static_cast<char>((pos - 2) >> 8);
  buf[1] = static_cast<char>(pos - 2);
}

// Stop of the exchange thread: the flag ends its attempts, the pipe cuts a
// socket wait short.
std::atomic<bool> g_exchangeStop{false};
// The byte written at a stop is not read back, so every later wait also returns at once.
int g_stopPipe[2] = {-1, -1};
// Read and written under g_exchangeLock, which also covers the making of the pipe.
bool g_exchangeStarted = false;
std::mutex g_exchangeLock;

// Polls the socket together with the stop pipe, if there is one. False means a stop, a time-out or
// a failed poll. An error or hang-up on the socket counts as ready, so that the caller's next
// socket call reports it.
bool WaitFd(int fd, short events, int ms) {
  pollfd p[2] = {{fd, events, 0}, {g_stopPipe[0], POLLIN, 0}};
  const nfds_t count = g_stopPipe[0] >= 0 ? 2 : 1;
  int r;
  do {
    // An interrupted poll starts again with the full ms, so signals can lengthen the wait.
    r = poll(p, count, ms);
  } while (r < 0 && errno == EINTR);
  // Tested before the socket, so a stop wins even when data has arrived.
  if (g_exchangeStop.load()) return false;
  return r > 0 && (p[0].revents & (events | POLLERR | POLLHUP)) != 0;
}

// What WaitRegistration and StopClientKeyModule block on. Both flags are read and written under
// mutex.
struct Registration {
  std::mutex mutex;
  std::condition_variable cond;
  bool started = false;
  bool done = false;
};

// Allocated once and not freed, so the detached thread can still use the mutex while statics are
// being destroyed.
Registration& Reg() {
  static Registration* reg = new Registration();
  return *reg;
}

std::once_flag g_moduleOnce;

}  // namespace

namespace CKEYENC {

// field is one of this object's own strings, touched only under the lock. A longer value is cut
// silently: a package name of 40 characters keeps its first 32.
void CKeyInfo::Store(std::string& field, const std::string& value, size_t max) {
  std::lock_guard<std::mutex> lock(m_mutex);
  field = value.substr(0, max);
}

std::string CKeyInfo::Load(const std::string& field) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return field;
}

void CKeyInfo::SetToken(const std::string& token) { Store(m_token, token, kMaxToken); }
void CKeyInfo::SetAppKey(const std::string& appKey) { Store(m_appKey, appKey, kMaxField); }
void CKeyInfo::SetGuid(const std::string& guid) { Store(m_guid, guid, kMaxField); }
void CKeyInfo::SetAppVer(const std::string& appVer) { Store(m_appVer, appVer, kMaxField); }
void CKeyInfo::SetPkgname(const std::string& name) { Store(m_pkgname, name, kMaxPkgname); }
void CKeyInfo::SetTokenPath(const std::string& path) { Store(m_tokenPath, path, kMaxField); }
void CKeyInfo::SetDeviceId(const std::string& id) { Store(m_deviceId, id, kMaxField); }
void CKeyInfo::SetDeviceModel(const std::string& model) { Store(m_deviceModel, model, kMaxField); }
void CKeyInfo::SetMac(const std::string& mac) { Store(m_mac, mac, kMaxField); }
void CKeyInfo::SetPlatform(int platform) { m_platform.store(platform); }
std::string CKeyInfo::GetTokenPath() { return Load(m_tokenPath); }
std::string CKeyInfo::GetDeviceId() { return Load(m_deviceId); }
std::string CKeyInfo::GetDeviceModel() { return Load(m_deviceModel); }
std::string CKeyInfo::GetMac() { return Load(m_mac); }
std::string CKeyInfo::GetAppKey() { return Load(m_appKey); }
std::string CKeyInfo::GetGuid() { return Load(m_guid); }
std::string CKeyInfo::GetAppVer() { return Load(m_appVer); }
std::string CKeyInfo::GetPkgname() { return Load(m_pkgname); }
int CKeyInfo::GetPlatform() { return m_platform.load(); }
// Until a token is stored the answer is "2" and the GUID, the form LocalToken builds. Both fields
// are read under one hold of the lock; calling Load here would lock the mutex twice.
std::string CKeyInfo::GetToken() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_token.empty() ? "2" + m_guid : m_token;
}

// Connects with a time limit: the socket is non-blocking during the connect, WaitFd waits for the
// outcome, and the old flags are put back so that the caller gets a blocking socket. The caller
// owns the descriptor; on -1 nothing is left open.
int CMSocket::OpenConnection(const char* host, unsigned short port) {
  if (host == nullptr || port == 0) return -1;
  in_addr addr{};
  // A dotted IPv4 address needs no lookup. For a name, the first address found is the only one
  // tried.
  if (inet_pton(AF_INET, host, &addr) != 1) {
    std::vector<unsigned> found;
    if (publiclib::Dns::GetHostByName(host, found, kConnectWaitMs) <= 0) return -1;
    addr.s_addr = htonl(found[0]);
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int flags = fcntl(fd, F_GETFL, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = addr;
  bool ok = flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  if (ok && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ok = errno == EINPROGRESS && WaitFd(fd, POLLOUT, kConnectWaitMs);
    // Writable also after a refused connect: the socket's error tells.
    int soError = 0;
    socklen_t soLen = sizeof(soError);
    ok = ok && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLen) == 0 && soError == 0;
  }
  if (!ok || fcntl(fd, F_SETFL, flags) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void CMSocket::CloseConnection(int fd) {
  if (fd >= 0) close(fd);
}

std::string CClient::s_authHost = "auth.vidhub.invalid";
std::string CClient::s_backupAuthHost = "auth-backup.vidhub.invalid";
unsigned short CClient::s_authPort = 8080;

CClient::~CClient() { Close(); }

// Closing first lets one client try the main host and then the backup without losing a descriptor.
bool CClient::Open(const char* host, unsigned short port) {
  Close();
  m_fd = OpenConnection(host, port);
  return m_fd >= 0;
}

void CClient::Close() {
  CloseConnection(m_fd);
  m_fd = -1;
}

bool CClient::OpenAuthServer(const char* host, unsigned short port) { return Open(host, port); }

void CClient::CloseAuthServer() { Close(); }

// Makes one attempt: it waits at most 10 microseconds (10000 ns) for room and counts a partial
// send as a failure. A failure closes the link, so the caller must Open again. MSG_NOSIGNAL turns
// a closed peer into an error instead of a SIGPIPE.
bool CClient::SendData(const char* data, int len) {
  if (m_fd >= 0 && len > 0) {
    const timespec wait{0, 10000};
    pollfd p{m_fd, POLLOUT, 0};
    if (ppoll(&p, 1, &wait, nullptr) > 0 && (p.revents & POLLOUT) != 0 &&
        send(m_fd, data, static_cast<size_t>(len), MSG_NOSIGNAL) == len) {
      return true;
    }
  }
  Close();
  return false;
}

// len is the room on entry and the byte count on success. One recv is taken as the whole reply;
// DecodeTokenReply's length check decides whether it is complete. Any failure closes the link.
int CClient::RecvData(char* buf, int& len) {
  if (m_fd < 0 || !WaitFd(m_fd, POLLIN, kRecvWaitMs)) {
    Close();
    return -2;
  }
  ssize_t n;
  do {
    n = recv(m_fd, buf, static_cast<size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  // 0 means that the peer closed the link without answering.
  if (n <= 0) {
    Close();
    return -1;
  }
  len = static_cast<int>(n);
  return 0;
}

int LocalToken(const char* guid, std::string& out) {
  out = "2";
  if (guid != nullptr) out += guid;
  return 0;
}

// Makes up to three attempts, each on a new connection with the main host before the backup, and
// returns the code of the last failure. out starts as "0" and the GUID and keeps that text on
// failure, since only a good reply overwrites it.
int GetToken(const char* guid, unsigned int platform, const char* appVer, char* out, int& outLen) {
  const std::string g = guid != nullptr ? guid : "";
  snprintf(out, kTokenCapacity, "0%s", g.c_str());
  outLen = static_cast<int>(g.size()) + 1;
  char key[16];
  if (g.empty() || !CKeySettings::Key(CKeySettings::s_tokenKeyHex, key)) return TOKEN_ERR_INPUT;
  char frame[kMaxAuthFrame];
  // Built once, so every attempt sends the same bytes.
  const int frameLen = BuildTokenRequest(g.c_str(), platform, appVer, key, &FillByte, frame);
  if (frameLen <= 0) return TOKEN_ERR_INPUT;

  // Also the answer when a stop was asked for before the first attempt.
  int code = TOKEN_ERR_CONNECT;
  for (int attempt = 0; attempt < kAttempts && !g_exchangeStop.load(); ++attempt) {
    CClient client;
    if (!client.Open(CClient::s_authHost.c_str(), CClient::s_authPort) &&
        !client.Open(CClient::s_backupAuthHost.c_str(), CClient::s_authPort)) {
      code = TOKEN_ERR_CONNECT;
      continue;
    }
    if (!client.SendData(frame, frameLen)) {
      code = TOKEN_ERR_SEND;
      continue;
    }
    char reply[kMaxAuthFrame];
    // RecvData replaces len with the byte count, so the room is set anew for each attempt.
    int len = kMaxAuthFrame;
    if (client.RecvData(reply, len) != 0) {
      code = TOKEN_ERR_RECV;
      continue;
    }
    int tokenLen = 0;
    code = DecodeTokenReply(reply, len, CKeySettings::s_replyMask, out, kTokenCapacity, &tokenLen);
    if (code == 0) {
      outLen = tokenLen;
      return 0;
    }
  }
  return code;
}

// Builds the plaintext, hashes it, enciphers it, and encodes header, cipher and hash as Base64
// text. Gives -1 for too many values and -2 when nothing was enciphered. A key too long for
// kMaxKeyChars gives 0 with out empty.
int GetCKeyV3(const std::string& token, unsigned int platform, unsigned int version,
              const std::string& appVer, const std::string& vid, unsigned int time,
              const std::string& appKey, const std::string& tag, const std::string& randStr,
              const std::string& pkgName, const int* values, int count, std::string& out) {
  out.clear();
  if (count > kMaxValues) return -1;
  if (count < 0 || (count > 0 && values == nullptr)) count = 0;
  std::vector<char> plain(kPlainCap);
  char* buf = plain.data();
  // Bytes 0 and 1 wait for the length, which is known only after the last field.
  unsigned int pos = 2;
  auto addStr = [&](const std::string& s, size_t max) {
    AddStr2buf(buf, s.data(), static_cast<unsigned int>(std::min(s.size(), max)), pos);
  };
  // Amounts to no cut: a string of this length cannot fit the plaintext, and AddStr2buf leaves it
  // out whole.
  const size_t any = kPlainCap;
  // The order of the appends is the format. Five integers fill bytes 2 to 21, so the first string
  // begins at byte 22.
  AddInt2Buf(buf, version, pos);
  AddInt2Buf(buf, CKeySettings::s_ckeyVersion, pos);
  AddInt2Buf(buf, platform, pos);
  AddInt2Buf(buf,
             appKey.empty() ? 0u
                            : BKDRHash(reinterpret_cast<const unsigned char*>(appKey.data()),
                                       static_cast<unsigned int>(appKey.size())),
             pos);
  AddInt2Buf(buf, time, pos);
  addStr(tag, any);
  addStr(randStr, any);
  addStr(appVer, any);
  addStr(vid, any);
  addStr(token, kMaxCKeyToken);
  AddInt2Buf(buf, 0, pos);
  AddInt2Buf(buf, 0, pos);
  // Bit i tells that values[i] follows; -1 marks an absent value, which takes no room. For {7, -1,
  // 3} the mask is 5 and only 7 and 3 are written, so the mask is needed to place them.
  unsigned int mask = 0;
  for (int i = 0; i < count; ++i)
    if (values[i] != -1) mask |= 1u << i;
  AddInt2Buf(buf, mask, pos);
  for (int i = 0; i < count; ++i)
    if (values[i] != -1) AddInt2Buf(buf, static_cast<unsigned int>(values[i]), pos);
  addStr(pkgName, any);
  PutPlainLength(buf, pos);
  // Taken after PutPlainLength because the hash covers the length bytes too.
  const unsigned int r = BKDRHash(reinterpret_cast<const unsigned char*>(buf), pos);

  char key[16];
  // Header 8, cipher at most pos + 17, hash 4.
  std::vector<char> packed(8 + pos + 17 + 4);
  int n = 0;
  if (CKeySettings::Key(CKeySettings::s_ckeyKeyHex, key))
    oi_symmetry_encrypt2(buf, static_cast<int>(pos), key, packed.data() + 8, &n, &FillByte);
  // n is still 0 when the key text is not 32 hex digits.
  if (n <= 0) return -2;

  // The header depends on the time alone: a private generator seeded with it
  // (the process-wide one is left alone).
  char state[128];
  // initstate_r requires a zeroed random_data, and state is the generator's storage, so it must
  // live as long as rd is used.
  random_data rd{};
  initstate_r(time, state, sizeof(state), &rd);
  for (int i = 0; i < 4; ++i) {
    int32_t v = 0;
    random_r(&rd, &v);
    // random_r gives no negative number, so t is 0 to 254. With t in byte i and magic ^ t in byte
    // 4 + i, the XOR of the two bytes gives the magic back.
    const uint8_t t = static_cast<uint8_t>(v % 255);
    packed[i] = static_cast<char>(t);
    packed[4 + i] = static_cast<char>(CKeySettings::s_headerMagic[i] ^ t);
  }
  PutBE32(packed.data() + 8 + n, r);
  const int total = 12 + n;
  // Four characters carry three bytes, so 1024 characters hold at most 768 bytes.
  if (total > kMaxKeyChars / 4 * 3) return 0;
  char text[kMaxKeyChars + 1];
  HexEnc(packed.data(), total, text, kMaxKeyChars);
  out = text;
  return 0;
}

// Packs like the cKey but without a header and with zero fill, so equal input gives equal text.
// out changes only on success.
int getMacEnc(const std::string& mac, unsigned int value, std::string& out) {
  if (mac.empty() || mac.size() > 64) return -1;
  try {
    // Length 2, value 4, string length 2 and at most 64 mac bytes make 72. The size check above
    // keeps to this; the appenders' own bound is far larger.
    char plain[2 + 4 + 2 + 64];
    unsigned int pos = 2;
    AddInt2Buf(plain, value, pos);
    AddStr2buf(plain, mac.data(), static_cast<unsigned int>(mac.size()), pos);
    PutPlainLength(plain, pos);
    const unsigned int r = BKDRHash(reinterpret_cast<const unsigned char*>(plain), pos);
    char key[16];
    char cipher[sizeof(plain) + 17 + 4];
    int n = 0;
    if (CKeySettings::Key(CKeySettings::s_macKeyHex, key))
      oi_symmetry_encrypt2_zero(plain, static_cast<int>(pos), key, cipher, &n);
    if (n <= 0) return -2;
    PutBE32(cipher + n, r);
    char text[kMaxKeyChars + 1];
    HexEnc(cipher, n + 4, text, kMaxKeyChars);
    // The allocation happens in this copy; the swap after it cannot throw, so out is not left half
    // written.
    std::string result(text);
    out.swap(result);
    return 0;
  } catch (const std::bad_alloc&) {
    return -10;
  }
}

}  // namespace CKEYENC

namespace CKEY {

// The object is not deleted, so the exchange thread can still use it while the process exits.
CKEYENC::CKeyInfo& ckeyinfo = *new CKEYENC::CKeyInfo();

// Reads the start of the command line and ends it at the first byte below 32; arguments are
// separated by NUL, so this is normally the program name. buf needs len + 1 bytes for the
// terminator. An empty text gives -4.
int getpinfo(int pid, char* buf, int len) {
  if (buf == nullptr || len < 0 || pid <= 0) return -1;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%u/cmdline", static_cast<unsigned>(pid));
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -2;
  const size_t n = fread(buf, 1, static_cast<size_t>(len), f);
  fclose(f);
  size_t end = 0;
  while (end < n && static_cast<unsigned char>(buf[end]) >= 32) ++end;
  buf[end] = '\0';
  return end == 0 ? -4 : 0;
}

// Blocks for the whole exchange, hence its own thread. A failure is stored as "0", the code and
// the GUID: code -2 with GUID "ab" gives "0-2ab", which then replaces the "2" form in later keys.
int registration(const char* appVer, int platform) {
  if (appVer == nullptr) return -1;
  ckeyinfo.SetAppVer(appVer);
  ckeyinfo.SetPlatform(platform);
  char token[CKEYENC::kTokenCapacity] = {0};
  int len = 0;
  const std::string guid = ckeyinfo.GetGuid();
  const int code =
      CKEYENC::GetToken(guid.c_str(), static_cast<unsigned int>(platform), appVer, token, len);
  if (code == 0) {
    ckeyinfo.SetToken(token);
  } else {
    ckeyinfo.SetToken("0" + std::to_string(code) + guid);
  }
  LOG_AT(LOG_INFO, "[prepush]auth token exchange %d", code);
  return code;
}

// The three extra texts are only checked for null.
int registration(const char* a, const char* b, const char* appVer, int platform, const char* c) {
  if (a == nullptr || b == nullptr || c == nullptr) return -1;
  return registration(appVer, platform);
}

void CkeyMoudleUnit() {}

// True tells that the exchange has ended, not that it brought a token. Without a started exchange
// it waits the full ms and gives false.
bool WaitRegistration(int ms) {
  Registration& reg = Reg();
  std::unique_lock<std::mutex> lock(reg.mutex);
  return reg.cond.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return reg.started && reg.done; });
}

}  // namespace CKEY

// Stores the GUID and package name before the thread starts, since registration reads the GUID
// from ckeyinfo.
void CkeyMoudleInit(const char* guid, const char* appVer, int platform) {
  CKEY::ckeyinfo.SetGuid(guid != nullptr ? guid : "");
  char buf[256] = {0};
  const int code = CKEY::getpinfo(static_cast<int>(getpid()), buf, 255);
  // When the command line cannot be read, the code itself becomes the name, for example "-2".
  CKEY::ckeyinfo.SetPkgname(code == 0 ? std::string(buf) : std::to_string(code));
  {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    Reg().started = true;
  }
  // Copied because the thread may outlive the caller's text.
  const std::string ver = appVer != nullptr ? appVer : "";
  std::lock_guard<std::mutex> guard(g_exchangeLock);
  // One exchange per process, and none after a stop, because the flag is not cleared again.
  if (g_exchangeStarted || g_exchangeStop.load()) return;
  // Without a pipe the exchange still runs, but a stop is noticed only when the current wait ends.
  if (g_stopPipe[0] < 0 && pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    g_stopPipe[0] = g_stopPipe[1] = -1;
  try {
    // Detached: it ends on its own; StopClientKeyModule waits for its end.
    std::thread([ver, platform] {
      CKEY::registration("", "", ver.c_str(), platform, "");
      Registration& reg = Reg();
      // Setting done under the mutex keeps a waiter from missing the notice between its test and
      // its sleep.
      std::lock_guard<std::mutex> lock(reg.mutex);
      reg.done = true;
      reg.cond.notify_all();
    }).detach();
    g_exchangeStarted = true;
    // A process that leaves through exit() (not the daemon's _exit) ends the
    // exchange before the statics it reads are destroyed.
    atexit([] { StopClientKeyModule(); });
  } catch (...) {  // no thread: the cKey carries "2"+GUID as while waiting
  }
}

// Can be called repeatedly, also before a start. The exchange thread does not take g_exchangeLock,
// so holding it during the wait cannot block that thread.
void StopClientKeyModule() {
  std::lock_guard<std::mutex> guard(g_exchangeLock);
  // Set before the byte is written, so that a wait woken by the pipe finds the flag.
  g_exchangeStop = true;
  if (g_stopPipe[1] >= 0) {
    const char byte = 1;
    ssize_t ignored = write(g_stopPipe[1], &byte, 1);
    (void)ignored;
  }
  // Without a thread done would not be set, and the wait below would last its full 10 seconds.
  if (!g_exchangeStarted) return;
  // Its waits end at the stop pipe; a host lookup in progress is bounded by
  // its own time-out.
  Registration& reg = Reg();
  std::unique_lock<std::mutex> lock(reg.mutex);
  reg.cond.wait_for(lock, std::chrono::seconds(10), [&] { return reg.done; });
}

// Runs at every key; concurrent first callers wait until CkeyMoudleInit has returned, so they find
// the GUID stored. The exchange itself is not waited for.
void StartClientKeyModule() {
  std::call_once(g_moduleOnce, [] {
    // The MAC address serves as the GUID.
    CkeyMoudleInit(GlobalInfo::MacAddress.c_str(), GlobalInfo::AppVersion.c_str(),
                   GlobalInfo::Platform);
  });
}

// Refuses a time of 0 or less and a version whose second byte is not 0x51. A 0 tells only that the
// arguments were accepted; out is empty when GetCKeyV3 made no key.
int GenCKey(int platform, const std::string& appVer, int version, int64_t time,
            const std::string& vid, const std::string& randStr, const std::string& tag,
            const int* values, int count, std::string& out) {
  out.clear();
  if (time <= 0 || ((version >> 8) & 0xFF) != 0x51) return -1;
  CKEYENC::GetCKeyV3(CKEY::ckeyinfo.GetToken(), static_cast<unsigned int>(platform),
                     static_cast<unsigned int>(version), appVer, vid,
                     static_cast<unsigned int>(time), CKEY::ckeyinfo.GetAppKey(), tag, randStr,
                     CKEY::ckeyinfo.GetPkgname(), values, count, out);
  return 0;
}

std::string GenCKey_V5(const std::string& vid) {
  StartClientKeyModule();
  int64_t t = g_llServerTime.load();
  // A server time of 0 counts as unknown, and the local clock stands in.
  if (t == 0) t = static_cast<int64_t>(::time(nullptr));
  // A single 0 is a present value, so the mask is 1 and one zero integer follows it.
  const int values[1] = {0};
  std::string out;
  const int code = GenCKey(GlobalInfo::Platform, GlobalInfo::AppVersion, kCKeyVersionV5, t, vid,
                           GetRandStr(), CKEYENC::CKeySettings::s_clientTag, values, 1, out);
  LOG_AT(LOG_INFO, "[prepush]GenCKey ret %d", code);
  return out;
}

std::string GetClientKey(const std::string& vid) { return GenCKey_V5(vid); }

int getMacsEnc(const std::string& mac, unsigned int value, std::string& out) {
  return CKEYENC::getMacEnc(mac, value, out);
}

int getVersion(char* out) {
  if (out == nullptr) return -1;
  // Five characters and the NUL, so out needs room for six bytes.
  memcpy(out, "1.0.0", 6);
  return 0;
}
