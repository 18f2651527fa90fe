// Fetches the video information of one HLS prepush task, by the plain road
// (ads token, then getvrinfo) or the encrypted one (/preinfo through the
// module's AES-GCM), chosen by the task with GlobalConfig::IsVinfoEncrypt.
//
// Threads: the task starts requests on the timer thread; answers arrive on
// the TCP layer thread (or, for a request that fails at once, on the caller's
// thread). m_mutex guards the request settings and the answer handling, and
// the answer callback into the task runs under it, so the task takes the
// same lock (GetMutex) for the state it shares with the callback. No call
// here holds m_mutex across CGIRequester::Go or Reset; the caller must not
// hold it across AdsGo, Go, EncryptVinfoGo or CloseLinks either.
// Nothing here prints or logs a key or a vinfo text (lengths and codes only).
#pragma once

#include <atomic>
#include <string>

#include "app/prepush/hls/CVideoInfo.h"
#include "publiclib/Mutex.h"
#include "publiclib/network/CGIRequester.h"

namespace prepush {

class CHlsVInfoCGI {
 public:
  // (user, 0, vinfo, length, parseResult (0 usable, -1 not), video type).
  typedef void (*VinfoCallback)(void* user, int err, const char* vinfo, int length, int parseResult,
                                int type);

  // Endpoints: http URLs, the host may carry ":port".
  static std::string s_adsUrl;      // "http://ads.vidhub.invalid/"
  static std::string s_vinfoUrl;    // "http://vinfo.vidhub.invalid/getvrinfo"
  static std::string s_preinfoUrl;  // "http://prepush.vidhub.invalid/preinfo"
  // Key-expired answers that restart one attempt; the next one is reported.
  static constexpr int kMaxKeyExpiredRetries = 1;

  CHlsVInfoCGI();
  ~CHlsVInfoCGI();
  CHlsVInfoCGI(const CHlsVInfoCGI&) = delete;
  CHlsVInfoCGI& operator=(const CHlsVInfoCGI&) = delete;

  // The settings of the next request (under m_mutex).
  void SetRequest(int dtype, int platform, const std::string& vid, const std::string& format,
                  VinfoCallback callback, void* user);

  // Each starts a new attempt: 0 started, 1 (Go, EncryptVinfoGo) when no vid
  // is set, else a CGIRequester error code (the answer path then runs).
  int AdsGo(const char* vid) EXCLUDES(m_mutex);
  int Go(const char* vid) EXCLUDES(m_mutex);
  int EncryptVinfoGo(const char* vid) EXCLUDES(m_mutex);
  // Closes both links and drops their buffers; no answer follows. Takes the
  // TCP layer's lock, so it never overlaps an answer that starts the next
  // request.
  void CloseLinks() EXCLUDES(m_mutex);

  // The dka value: the form encoding of "type=2&id=<mac>&adskey=<key>&time=<s>".
  void GetAdk(std::string& out);
  static int ParseAdsResult(const char* data, int length, std::string& key);
  // 0 usable (type the root/vl/vi/vst value, -1 without it), -1 not; retry
  // set for a key-expired answer (em 85, type -3), after storing its server
  // time (when positive) and rand string.
  // Under m_mutex (the answer handling holds it).
  int ParseVinfoResult(const char* data, unsigned long length, bool& retry, int& type)
      REQUIRES(m_mutex);

  static void OnGetAdsCompleted(void* user, int err, const char* data, int length);
  static void OnGetVinfoCompleted_V1(void* user, int err, const char* data, int length);
  static void OnGetVinfoCompleted(void* user, int err, const char* data, int length);

  publiclib::Mutex& GetMutex() const RETURN_CAPABILITY(m_mutex) { return m_mutex; }
  // Requests started on the vinfo link since construction (tests).
  int VinfoRequests() const { return m_vinfoRequests.load(); }

 private:
  // The router MAC, lower-cased and encrypted by getMacsEnc.
  static std::string EncryptedMac();
  void OnAds(int err, const char* data, int length);
  void _OnGetVinfoCompleted(int err, const char* data, int length, bool encrypted);
  // The vinfo request of the current attempt.
  int SendPlain(const std::string& vid);
  int SendEncrypted(const std::string& vid);
  int StartVinfo(const std::string& url, const std::string& body,
                 publiclib::CGIRequester::Callback callback);
  static void Prepare(publiclib::CGIRequester& cgi, const std::string& url, const std::string& body,
                      publiclib::CGIRequester::Callback callback, void* user);

  mutable publiclib::Mutex m_mutex;
  int m_dtype GUARDED_BY(m_mutex) = 3;
  int m_platform GUARDED_BY(m_mutex) = 0;
  std::string mVid GUARDED_BY(m_mutex);
  std::string mFormat GUARDED_BY(m_mutex);
  VinfoCallback m_pfnCallback GUARDED_BY(m_mutex) = nullptr;
  void* m_pUser GUARDED_BY(m_mutex) = nullptr;
  publiclib::CGIRequester m_vinfocgi;
  publiclib::CGIRequester m_adscgi;
  std::string m_adsKey GUARDED_BY(m_mutex);
  zmp2p::CVideoInfo m_videoInfo GUARDED_BY(m_mutex);
  int m_parseResult GUARDED_BY(m_mutex) = -1;
  std::string m_lastVid GUARDED_BY(m_mutex);
  int m_keyRetries GUARDED_BY(m_mutex) = 0;
  std::atomic<int> m_vinfoRequests{0};
};

}  // namespace prepush
