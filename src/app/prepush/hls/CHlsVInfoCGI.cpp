/*
 * Builds and sends the vinfo requests and turns their answers into one callback to the task. The
 * plain road first asks for an ads key and sends the vinfo request from that answer's handler; the
 * encrypted road sends a single request whose query is encrypted. Both end in
 * _OnGetVinfoCompleted, which parses the text and either reports it or, for an expired key, sends
 * once more. SetRequest has to come before a send, because the requests are built from the stored
 * settings. Locks are taken in the order TCP layer, then m_mutex.
 */
#include "app/prepush/hls/CHlsVInfoCGI.h"

#include <ctype.h>
#include <time.h>

#include "GlobalInfo.h"
#include "app/prepush/PrepushSettings.h"
#include "app/prepush/clientkey/ClientKey.h"
#include "app/prepush/clientkey/ClientKeyHelper.h"
#include "app/prepush/hls/HlsVinfoProtocol.h"
#include "p2p/p2pservice/base/P2PCommon.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/TcpLayer.h"

namespace prepush {

using publiclib::AutoLock;
using publiclib::CGIRequester;

std::string CHlsVInfoCGI::s_adsUrl = "http://ads.vidhub.invalid/";
std::string CHlsVInfoCGI::s_vinfoUrl = "http://vinfo.vidhub.invalid/getvrinfo";
std::string CHlsVInfoCGI::s_preinfoUrl = "http://prepush.vidhub.invalid/preinfo";

namespace {
constexpr int kKeyExpiredEm = 85;
constexpr int kKeyExpiredType = -3;
}  // namespace

CHlsVInfoCGI::CHlsVInfoCGI() : m_platform(GetPlatform()) {}

CHlsVInfoCGI::~CHlsVInfoCGI() {
  // After the resets no answer follows; then wait for one being handled.
  CloseLinks();
  AutoLock lock(m_mutex);
  m_pfnCallback = nullptr;
}

void CHlsVInfoCGI::SetRequest(int dtype, int platform, const std::string& vid,
                              const std::string& format, VinfoCallback callback, void* user) {
  AutoLock lock(m_mutex);
  m_dtype = dtype;
  m_platform = platform;
  mVid = vid;
  mFormat = format;
  m_pfnCallback = callback;
  m_pUser = user;
}

void CHlsVInfoCGI::CloseLinks() {
  publiclib::TcpLayer* layer = publiclib::Singleton<publiclib::TcpLayer>::GetInstance();
  // Without a TCP layer there is no lock to take, so the links are simply reset.
  if (layer == nullptr) {
    m_adscgi.Reset();
    m_vinfocgi.Reset();
    return;
  }
  AutoLock lock(layer->GetLock());
  m_adscgi.Reset();
  m_vinfocgi.Reset();
}

std::string CHlsVInfoCGI::EncryptedMac() {
  std::string mac = getLocalMac();
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : mac) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string enc;
  getMacsEnc(mac, 0, enc);
  return enc;
}

// Makes a link ready for reuse: the reset drops the previous exchange, and clearing the headers
// keeps them from piling up when the same requester sends again. Go is left to the caller.
void CHlsVInfoCGI::Prepare(CGIRequester& cgi, const std::string& url, const std::string& body,
                           CGIRequester::Callback callback, void* user) {
  cgi.Reset();
  cgi.SetURL(url);
  cgi.m_headers.clear();
  cgi.AddHeader("Accept: */*");
  cgi.AddHeader("Content-Type: application/x-www-form-urlencoded");
  cgi.AddHeader("User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)");
  cgi.AddHeader("Pragma: no-cache");
  cgi.SetPostData(body.data(), static_cast<int>(body.size()));
  cgi.m_callback = callback;
  cgi.m_user = user;
}

// ---------------------------------------------------------------------------
// Plain road

int CHlsVInfoCGI::AdsGo(const char* vid) {
  std::string ip;
  getLocalIP(ip);
  const long now = static_cast<long>(time(nullptr));
  const std::string mac = EncryptedMac();
  HLS_PRINT("DEBUG", "localIp=%s time=%ld strMacInfo=(%zu chars)", ip.c_str(), now, mac.size());
  const std::string body =
      "type=2&mac=" + FormEncode(mac) + "&ip=" + FormEncode(ip) + "&time=" + std::to_string(now);
  {
    // Set first: a request that fails at once calls back before Go returns.
    AutoLock lock(m_mutex);
    m_lastVid = vid != nullptr ? vid : "";
    // A new attempt gets its full retry allowance; the resends after an expired key go through
    // SendPlain or SendEncrypted, which leave the count alone.
    m_keyRetries = 0;
  }
  Prepare(m_adscgi, s_adsUrl, body, &CHlsVInfoCGI::OnGetAdsCompleted, this);
  const int rc = m_adscgi.Go();
  HLS_PRINT("DEBUG", "m_adscgi.Go rc=%d", rc);
  return rc;
}

int CHlsVInfoCGI::ParseAdsResult(const char* data, int length, std::string& key) {
  HLS_PRINT("DEBUG", "adsReturn: (%d bytes)", length);
  return ParseAdsAnswer(data, length, key);
}

void CHlsVInfoCGI::OnGetAdsCompleted(void* user, int err, const char* data, int length) {
  if (user != nullptr) static_cast<CHlsVInfoCGI*>(user)->OnAds(err, data, length);
}

// Second half of the plain road. Key and vid are copied out under the lock, then the ads link is
// reset, and SendPlain runs with the lock released because it takes m_mutex itself. When the ads
// request brings no key, m_adsKey keeps its earlier value, which is empty at first.
void CHlsVInfoCGI::OnAds(int err, const char* data, int length) {
  HLS_PRINT("DEBUG", "AdsKey nErrCode: %d", err);
  std::string key;
  std::string vid;
  {
    AutoLock lock(m_mutex);
    if (err == 0 && data != nullptr && length > 0 && ParseAdsResult(data, length, key) == 0) {
      m_adsKey = key;
      HLS_PRINT("DEBUG", "GetAdsKey succ!");
    }
    vid = m_lastVid;
  }
  m_adscgi.Reset();
  // A failed ads request still asks for the vinfo, with the key it has.
  SendPlain(vid);
}

void CHlsVInfoCGI::GetAdk(std::string& out) {
  const std::string mac = EncryptedMac();
  std::string key;
  {
    AutoLock lock(m_mutex);
    key = m_adsKey;
  }
  // The pairs are joined first and encoded as a whole, so their '&' and '=' become %26 and %3D and
  // the result travels as one dka value. SendPlain therefore adds it without encoding it again.
  const std::string text = "type=2&id=" + mac + "&adskey=" + key +
                           "&time=" + std::to_string(static_cast<long>(time(nullptr)));
  out = FormEncode(text);
}

int CHlsVInfoCGI::Go(const char* vid) {
  {
    AutoLock lock(m_mutex);
    m_keyRetries = 0;
  }
  return SendPlain(vid != nullptr ? vid : "");
}

int CHlsVInfoCGI::SendPlain(const std::string& vid) {
  std::string body;
  {
    AutoLock lock(m_mutex);
    // Ends the attempt with neither a request nor a callback, so a task waiting for the answer
    // leaves that state only by its timeout. The lock is released after this test because GetAdk
    // takes it too.
    if (mVid.empty()) {
      HLS_PRINT("DEBUG", "mVid is empty()");
      return 1;
    }
  }
  std::string dka;
  GetAdk(dka);
  const std::string mac = EncryptedMac();
  {
    AutoLock lock(m_mutex);
    // Computed for each send, not stored, so a resend after an expired key picks up the server
    // time and rand string just taken from the answer.
    const std::string cKey = GetClientKey(mVid);
    body = "platform=" + std::to_string(m_platform) + "&dtype=" + std::to_string(m_dtype) +
           "&appVer=" + FormEncode(GetAppVersion()) + "&vid=" + FormEncode(mVid) +
           "&format=" + FormEncode(mFormat) + "&spwm=1&dka=" + dka +
           "&guid=" + FormEncode(GlobalInfo::GUID) + "&pcba=" + FormEncode(mac) +
           "&cKey=" + FormEncode(cKey) + "&encryptVer=5.1";
    // The argument is only remembered for a resend; the vid in the request is mVid.
    m_lastVid = vid;
  }
  return StartVinfo(s_vinfoUrl, body, &CHlsVInfoCGI::OnGetVinfoCompleted_V1);
}

// ---------------------------------------------------------------------------
// Encrypted road

int CHlsVInfoCGI::EncryptVinfoGo(const char* vid) {
  {
    AutoLock lock(m_mutex);
    m_keyRetries = 0;
  }
  return SendEncrypted(vid != nullptr ? vid : "");
}

int CHlsVInfoCGI::SendEncrypted(const std::string& vid) {
  std::string query;
  {
    AutoLock lock(m_mutex);
    if (mVid.empty()) {
      HLS_PRINT("DEBUG", "mVid is empty()");
      return 1;
    }
    // Unlike the plain body, this query carries no dtype, dka, guid or pcba.
    query = "platform=" + std::to_string(m_platform) + "&appVer=" + FormEncode(GetAppVersion()) +
            "&vid=" + FormEncode(mVid) + "&format=" + FormEncode(mFormat) +
            "&cKey=" + FormEncode(GetClientKey(mVid)) + "&encryptVer=5.1";
    m_lastVid = vid;
  }
  const std::string body = "cmd=vrinfo&base=" + AESGCMEncryptAndBase64Encode(query);
  // Counts resends as well as first requests.
  GlobalInfo::unknownVideo.requestVinfoTimes += 1;
  return StartVinfo(s_preinfoUrl, body, &CHlsVInfoCGI::OnGetVinfoCompleted);
}

int CHlsVInfoCGI::StartVinfo(const std::string& url, const std::string& body,
                             CGIRequester::Callback callback) {
  // The callback passed in fixes how the answer is read: OnGetVinfoCompleted_V1 takes the body as
  // plain text, OnGetVinfoCompleted decrypts it first.
  Prepare(m_vinfocgi, url, body, callback, this);
  ++m_vinfoRequests;
  return m_vinfocgi.Go();
}

// ---------------------------------------------------------------------------
// Answers

void CHlsVInfoCGI::OnGetVinfoCompleted_V1(void* user, int err, const char* data, int length) {
  if (user != nullptr)
    static_cast<CHlsVInfoCGI*>(user)->_OnGetVinfoCompleted(err, data, length, false);
}

void CHlsVInfoCGI::OnGetVinfoCompleted(void* user, int err, const char* data, int length) {
  if (user != nullptr)
    static_cast<CHlsVInfoCGI*>(user)->_OnGetVinfoCompleted(err, data, length, true);
}

int CHlsVInfoCGI::ParseVinfoResult(const char* data, unsigned long length, bool& retry, int& type) {
  using zmp2p::CVideoInfo;
  if (m_videoInfo.Parse(data, length)) {
    const tinyxml2::XMLElement* vst =
        CVideoInfo::Child(m_videoInfo.Doc().RootElement(), "vl/vi/vst");
    type = vst != nullptr ? CVideoInfo::ElementInt(vst) : -1;
    return 0;
  }
  // Parse also returns false for a readable document whose status is not good, and that document
  // stays in m_videoInfo, so its error fields can be read here. Malformed XML leaves no root. An
  // empty text is turned away before parsing, so the root is then that of whatever document was
  // there before.
  const tinyxml2::XMLElement* root = m_videoInfo.Doc().RootElement();
  if (root == nullptr) return -1;
  const tinyxml2::XMLElement* em = root->FirstChildElement("em");
  const int emValue = em != nullptr ? CVideoInfo::ElementInt(em) : -1;
  const tinyxml2::XMLElement* typeEl = root->FirstChildElement("type");
  // Both values must match: em 85 with type -3 asks for a retry, while em 85 with another type is
  // a plain failure.
  if (typeEl != nullptr && emValue == kKeyExpiredEm &&
      CVideoInfo::ElementInt(typeEl) == kKeyExpiredType) {
    const tinyxml2::XMLElement* cur = root->FirstChildElement("curTime");
    const int64_t curTime = cur != nullptr ? CVideoInfo::ElementInt(cur) : -1;
    // A time that is not positive would make every later client key invalid.
    if (curTime > 0) SetServerTime(curTime);
    SetRandStr(CVideoInfo::ElementText(root->FirstChildElement("rand")));
    retry = true;
  }
  return -1;
}

void CHlsVInfoCGI::_OnGetVinfoCompleted(int err, const char* data, int length, bool encrypted) {
  bool again = false;
  std::string vid;
  {
    AutoLock lock(m_mutex);
    // A transport error or an empty body skips all of this and makes no callback; only the link is
    // reset at the end.
    if (err == 0 && data != nullptr && length > 0) {
      std::string vinfo;
      if (encrypted) {
        const int code = DecodeDecryptRebaseXML(m_videoInfo, data, length, vinfo);
        if (code != VINFO_DECODE_OK)
          HLS_PRINT("ERROR", "CHlsVinfoCGI decode or decrypt error. ret:%d, after:(%zu chars)",
                    code, vinfo.size());
      } else {
        vinfo.assign(data, static_cast<size_t>(length));
      }
      bool retry = false;
      int type = -1;
      m_parseResult = ParseVinfoResult(vinfo.c_str(), vinfo.size(), retry, type);
      // The first expired answer finds 0 < 1 and is sent again unreported; a second finds 1 < 1
      // false and reaches the callback with parse result -1.
      if (m_parseResult != 0 && retry && m_keyRetries < kMaxKeyExpiredRetries) {
        ++m_keyRetries;
        again = true;
        vid = m_lastVid;
      } else if (m_pfnCallback != nullptr) {
        HLS_PRINT("DEBUG", "GetVinfo succ!");
        // The text lives in a local string, so the receiver has to copy it before returning.
        // m_mutex is held during the call, so the receiver must not start or close a request from
        // it.
        m_pfnCallback(m_pUser, 0, vinfo.c_str(), static_cast<int>(vinfo.size()), m_parseResult,
                      type);
      }
    }
  }
  if (again) {
    // The new request closes and reopens the link.
    if (g_isVinfoEncrypt.load() != 0)
      SendEncrypted(vid);
    else
      SendPlain(vid);
    return;
  }
  m_vinfocgi.Reset();
}

}  // namespace prepush
