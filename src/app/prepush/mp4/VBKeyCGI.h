// Client of the video service's "/getvbkey": the playback keys (vkeys) of
// one file or clip on the CDN named by vt.
//
// Same contract as VBInfoCGI: the owner sets the parameters and listener,
// calls Go; one request at a time; exactly one listener call per request
// that Go did not refuse with 1 (no vid, or vt below 0). No lock.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "app/prepush/mp4/VideoCGIRequest.h"

class IVBKeyCGICallback {
 public:
  virtual ~IVBKeyCGICallback() {}
  // result points to a VBKeyCGI::CGIResult when err is 0, else null.
  virtual void OnGetVBKeyCallback(int err, const char* context, unsigned int clipIndex,
                                  const void* result) = 0;
};

class VBKeyCGI : public VideoXmlCGI {
 public:
  struct IndexsVKey {
    int idx = 0;
    std::string key;
  };
  struct CGIResult {
    int format = 0;
    std::string vid;
    std::string fileName;
    std::vector<IndexsVKey> keys;
  };
  struct VKeyParam {
    int vt = -1;
    uint32_t format = 0;
    uint32_t clipIndex = 0;
    std::string vid;
    std::string fileName;
    std::string extra;
    bool segmented = true;
  };

  VBKeyCGI();
  VBKeyCGI(const VBKeyCGI&) = delete;
  VBKeyCGI& operator=(const VBKeyCGI&) = delete;

  void SetParam(const VKeyParam& p);

  // 0 started, 1 invalid parameters, else the requester's code (the
  // completion has then already run).
  int Go(const char* context) override;

  int ParseVBKeyResult(int err, const char* data, int len, bool& retry);

  int m_vt = -1;
  uint32_t m_format = 0;
  uint32_t m_clipIndex = 0;  // 0-based
  std::string m_vid;
  std::string m_fileName;  // kept, not sent
  std::string m_extra;     // kept, not sent
  bool m_segmented = true;
  IVBKeyCGICallback* m_listener = nullptr;

 private:
  int Parse(int err, const char* data, int len, bool& retry) override {
    return ParseVBKeyResult(err, data, len, retry);
  }
};
