// Server-tunable settings of the daemon core with their compiled-in defaults,
// and the two exchanges that change them while the daemon runs:
// - configuration sync: an HTTP GET to the configuration service whose answer
//   is "WROutputJson=" followed by a flat JSON object of settings;
// - profile sync: one CVideoPacket request and reply over a short TCP link to
//   the profile server, which sets the upload mode and the disk quota.
// One 1000 ms timer (GlobalConfig::Init) starts both on the timer thread;
// answers, replies and retries run on the TCP layer thread.
//
// The numeric settings are atomics written on the TCP layer thread and read
// by any thread without a lock. The server addresses (GlobalConfigURL,
// ProfileServerHost, ProfileServerPort) are set before Init and only read
// afterwards. A profile attempt is started under the TCP layer's lock, so a
// period start on the timer thread and a retry on the layer thread never
// touch the profile link at the same time; no lock of GlobalConfig's own is
// held while the TCP layer or the CGI requester is called.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include "publiclib/Singleton.h"
#include "publiclib/TimerThread.h"
#include "publiclib/network/TcpLink.h"

namespace publiclib {
class CGIRequester;
}

class GlobalConfig : public publiclib::Singleton<GlobalConfig> {
 public:
  GlobalConfig();
  virtual ~GlobalConfig();
  GlobalConfig(const GlobalConfig&) = delete;
  GlobalConfig& operator=(const GlobalConfig&) = delete;

  // Where the configuration request goes: host and path with the query
  // "/commdatav2?cmd=54"; version, channel and platform are appended.
  static std::string GlobalConfigURL;
  // Address of the video-information service's "/getvinfo" (nothing uses it).
  static std::string ProfileConfigDomain;
  // The profile server: a host name or a dotted IPv4 address, and its port.
  static std::string ProfileServerHost;
  static std::atomic<int> ProfileServerPort;  // 15577

  static constexpr int kProfileConnectTimeoutMs = 3000;
  static constexpr int kProfileSendTimeoutMs = 3000;
  static constexpr int kProfileMaxRetries = 2;
  // Keys and values of the configuration answer are cut to this length.
  static constexpr size_t kMaxConfigText = 1023;
  // Tokens of one configuration answer, the end token included.
  static constexpr int kMaxConfigTokens = 100;

  // Applied configuration answers not yet aged out: +1 per applied answer,
  // -1 per second of the global state's timer while above 0.
  static std::atomic<int> CGIGetConfigNew;
  // A configuration request is in flight; a due period starts nothing.
  static std::atomic<bool> mbCGIWorking;

  static std::atomic<int> GlobalConfigSyncInterval;  // s, 600; 1..86400
  static constexpr int kMaxConfigSyncInterval = 86400;
  static std::atomic<int> ProfileConfigSyncInterval;  // s, 60; <= 0 stops it
  static std::atomic<int> MinLogLevel;                // 6
  static std::atomic<int>& IsVinfoEncrypt;            // 0, kept with the prepush settings
  static std::atomic<int>& PeriodReportInterval;      // s, 600, kept with the prepush settings
  static std::atomic<int> MemoryCacheLimit;           // MB, 20
  // KB/s; the upload limit of the forbid upload mode.
  static std::atomic<int> P2PMinUploadSpeedForOnePeer;  // 10
  static std::atomic<int> MaxNoP2PUploadHour;           // 2
  static std::atomic<int> P2PUploadSpeedLimit;          // 1000, unused
  static std::atomic<int> DiskCacheLimit;               // 4096, unused
  static std::atomic<int> PrePushInterval;              // 600, unused

  // Start-up (main thread, last step): binds the profile link's events and
  // arms the 1000 ms timer. 0.
  int Init();
  // Shut-down (main thread, first step): disarms the timer and abandons a
  // configuration request in flight. 0.
  int DeInit();
  // Timer thread: starts the configuration request every
  // GlobalConfigSyncInterval ticks and the profile exchange every
  // ProfileConfigSyncInterval ticks (both at tick 0).
  void OnTimer(int timerId, int tick);

  // Starts one configuration request unless one is in flight. Timer thread.
  static void syncGlobalConfig();
  // "<GlobalConfigURL>&version=..&channel_id=..&platform=..", at most 2047
  // characters.
  static std::string constructGlobalCGIURL();
  // ProfileConfigDomain followed by "?mac=xxx" and "?token=xxx".
  static std::string constructProfileCGIURL();
  // The requester's completion callback (TCP layer thread, or the caller of
  // a Go that failed at once): result 0 applies the body of exactly `length`
  // bytes and counts it in CGIGetConfigNew; every result clears mbCGIWorking.
  // 0.
  static int OnGetConfigCompleted(void* user, int result, const char* body, int length);
  // Parses an answer of `length` bytes (not read past it) and applies every
  // setting it holds, then the upload-mode rule. An answer without the
  // "WROutputJson=" prefix (any case), whose JSON does not parse or has more
  // than 100 tokens is ignored whole. 0.
  static int resolveConfig(const char* text, size_t length);
  // Applies one setting; unknown keys and values that fail their rule are
  // ignored. Null texts do nothing.
  static void resolveConfigKeyValue(const char* key, const char* value);
  // Parses an upload-mode schedule such as "1,1000-1400,1800-2400;3,0000-0800"
  // and hands it to GlobalInfo::setModeItems when it holds a complete item.
  static void resolveUploadModeRange(const char* text);

  // Starts one profile attempt: closes the previous link, resolves the host
  // (a failure ends the attempt without a callback), connects. Timer thread
  // or TCP layer thread; runs under the TCP layer's lock except the host
  // lookup, which runs before it. mayLookUp false (a retry on the TCP layer
  // thread) takes the host from the cache only, so no lookup ever runs on
  // the layer thread.
  void syncProfileConfig(bool mayLookUp = true);
  // Retry rule: a non-zero flag counts one failure and starts a new attempt
  // while at most kProfileMaxRetries have followed the period's first one.
  void onGetProfileFail(int flag);
  // Profile link events (TCP layer thread, under the layer's lock).
  virtual void OnTCPConnect(long user, int err);
  virtual void OnTCPRecvData(long user, int err, const char* data, int len);
  virtual void OnTCPError(long user, int err);
  virtual void OnTCPClose(long user, bool byPeer);

  // The request frame of the profile exchange, encoded; empty when encoding
  // fails.
  static std::string buildProfileRequest();
  // Applies one complete reply frame. 0 applied; non-zero is one failure.
  static int applyProfileReply(const unsigned char* frame, uint32_t len);

  int profileRetryCount() const { return m_profileRetry.load(); }
  // Bytes the reply buffer keeps allocated; takes the TCP layer's lock.
  size_t profileRecvCapacity();

 private:
  publiclib::TimerT<GlobalConfig> m_timer;
  publiclib::TcpLink<GlobalConfig> m_profileLink;
  std::atomic<int> m_profileRetry{0};
  // Reply bytes collected until a whole frame is there (TCP layer thread,
  // and syncProfileConfig under the layer's lock).
  std::string m_profileRecv;
  bool m_profileDone = false;
  // Empties m_profileRecv and frees its memory.
  void ReleaseProfileRecv();

  // Made on the first request and kept for the life of the process, like the
  // singletons, so no exit-time destructor races the TCP layer thread.
  static publiclib::CGIRequester* mCGIRequester;
};
