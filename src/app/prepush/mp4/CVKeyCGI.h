// Client of the JSON video service's "/getclikey": the playback key of one
// file on the CDN named by vt.
//
// Same contract as CVInfoCGI: the owner sets the request members and the
// listener, then calls Go; one request at a time; exactly one listener call
// per Go that is not refused with 1 (no vid, no file name, vt below 0). No
// lock.
#pragma once

#include <stdint.h>

#include <string>

#include "app/prepush/mp4/VideoJsonCGI.h"

class ICVKeyCGICallback {
 public:
  virtual ~ICVKeyCGICallback() {}
  // result points to a CVKeyCGI::CGIResult when err is 0, else null.
  virtual void OnGetCVKeyCallback(int err, const char* context, unsigned int clipIndex,
                                  const void* result) = 0;
};

class CVKeyCGI : public VideoJsonCGI {
 public:
  struct CGIResult {
    int ct = 0;
    int level = -1;
    int levelvalid = 0;
    int sp = 0;
    std::string key;
  };

  CVKeyCGI();

  // 0 started, 1 invalid parameters, else the requester's code (the
  // listener has then already been called).
  int Go(const char* context) override;
  // Reads an answer and ends the request: the error code (2 while retrying).
  int ParseVKeyResult(const char* data, int len);
  static void OnGetVKeyCompleted(void* user, int err, const char* data, int len) {
    OnCompleted(user, err, data, len);
  }

  int m_vt = -1;
  uint32_t m_format = 0;
  uint32_t m_sdtfrom = 2000;
  uint32_t m_klong = 1;
  uint32_t m_clipIndex = 0;
  uint64_t m_uin = 0;
  std::string m_vid, m_fileName, m_lsky;
  uint8_t m_charge = 0;
  ICVKeyCGICallback* m_listener = nullptr;

 private:
  int Parse(const char* data, int len) override { return ParseVKeyResult(data, len); }
  void Report(int err, const void* result) override {
    if (m_listener != nullptr)
      m_listener->OnGetCVKeyCallback(err, m_context.c_str(), m_clipIndex, result);
  }
};
