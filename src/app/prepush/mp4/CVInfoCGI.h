// Client of the JSON video service's "/getclient": the information of one
// video (formats, clips, CDN URLs, DRM data) for a vid or a cid.
//
// The owner sets the request members and the listener, then calls Go; one
// request at a time. Each Go that is not refused with 1 ends in exactly one
// listener call (after at most one retry per client life for a stale time or
// token), on the TCP layer thread or inside Go when the request cannot start.
// No lock.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "app/prepush/mp4/VideoJsonCGI.h"

class ICVInfoCGICallback {
 public:
  virtual ~ICVInfoCGICallback() {}
  // result points to a CVInfoCGI::CGIResult when err is 0, else null.
  virtual void OnGetCVInfoCallback(int err, const char* context, const void* result) = 0;
};

class CVInfoCGI : public VideoJsonCGI {
 public:
  struct FormatItem {
    int id = 0;
    int br = 0;
    int lmt = 0;
    int sl = 0;
    std::string name;
    std::string cname;
  };
  struct ClipItem {
    int64_t size = 0;
    int idx = 0;
    int duration = 0;  // seconds
    std::string cmd5;
    std::string keyid;
    std::string fvkey;
    int keyExpiry = 0;  // seconds; the video's etime for the first clip
  };
  struct URLItem {
    int dt = -1;
    int dtc = 0;
    int vt = 0;
    std::string url;
  };
  struct CGIResult {
    int preview = 0, st = 0, br = 0, fst = 0, ch = 0, sp = 0, type = 0, videotype = 0, dltype = 0;
    int duration = 0;  // seconds
    int formatId = 0;
    std::string formatName;
    std::string vid;
    std::string fileName;
    std::string pdUrl;
    std::string fsha;
    std::string ti;
    bool drm = false;
    std::map<std::string, std::string> drmValues;  // "ph" -> "val"
    std::vector<FormatItem> formats;
    std::vector<ClipItem> clips;
    std::vector<URLItem> urls;
  };

  CVInfoCGI();

  // 0 started, 1 without vid and cid, else the requester's code (the
  // listener has then already been called).
  int Go(const char* context) override;
  // Reads an answer and ends the request: the error code (2 while retrying).
  int ParseVinfoResult(const char* data, int len);
  // Fills item from one clip object; fields of another type are left as
  // they were.
  static void ParseClipItem(const Json::Value& v, ClipItem& item);
  static void OnGetVinfoCompleted(void* user, int err, const char* data, int len) {
    OnCompleted(user, err, data, len);
  }

  uint8_t m_sb = 0, m_dlna = 0, m_h265 = 0, m_ocx = 0;
  int m_dtype = -1;
  int m_ptime = -1;
  int m_speed = -1;
  uint32_t m_sdtfrom = 2000;
  uint32_t m_klong = 1;
  uint64_t m_uin = 0;
  std::string m_defn, m_vid, m_cid, m_lsky;
  ICVInfoCGICallback* m_listener = nullptr;

 private:
  int Parse(const char* data, int len) override { return ParseVinfoResult(data, len); }
  void Report(int err, const void* result) override {
    if (m_listener != nullptr) m_listener->OnGetCVInfoCallback(err, m_context.c_str(), result);
  }
  // The steps after the envelope of an "o" answer.
  int ReadInfo(const Json::Value& root, CGIResult& r);
};
