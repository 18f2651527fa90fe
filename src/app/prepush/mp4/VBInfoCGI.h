// Client of the video service's "/getvrinfo": the information of one video
// in one format (file name, CDN base URLs, clips, key id).
//
// The owner sets format, vid and listener, then calls Go; one request runs
// at a time. The answer (or a failure) arrives on the TCP layer thread, or
// inside Go when the request cannot start. An unusable answer is retried
// while the client's life-long try counter is at most 3; the listener then
// gets exactly one call per request. Go returns 1, without a listener call,
// only for invalid parameters. The client takes no lock.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "app/prepush/mp4/VideoCGIRequest.h"

class IVBInfoCGICallback {
 public:
  virtual ~IVBInfoCGICallback() {}
  // result points to a VBInfoCGI::CGIResult when err is 0, else null.
  virtual void OnGetVBInfoCallback(int err, const char* context, const void* result) = 0;
};

class VBInfoCGI : public VideoXmlCGI {
 public:
  struct URLInfo {
    int vt = 0;
    std::string url;
  };
  struct ClipItem {
    int64_t size = 0;
    int idx = 0;
    std::string keyid;
  };
  struct CGIResult {
    int format = 0;
    bool segmented = false;
    std::string vid;
    std::string fileName;
    std::string keyid;     // unsegmented only
    int64_t fileSize = 0;  // unsegmented only
    std::vector<URLInfo> urls;
    std::vector<ClipItem> clips;
  };

  VBInfoCGI();
  VBInfoCGI(const VBInfoCGI&) = delete;
  VBInfoCGI& operator=(const VBInfoCGI&) = delete;

  // 0 started, 1 invalid parameters (no vid or format 0), else the
  // requester's code (the completion has then already run).
  int Go(const char* context) override;

  // Reads an answer, calls the listener or sets retry; 2 when the answer was
  // missing and no try was left, else 0.
  int ParseVinfoResult(int err, const char* data, int len, bool& retry);

  uint32_t m_format = 0;
  std::string m_vid;
  IVBInfoCGICallback* m_listener = nullptr;

 private:
  int Parse(int err, const char* data, int len, bool& retry) override {
    return ParseVinfoResult(err, data, len, retry);
  }
};
