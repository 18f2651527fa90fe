// Turns one pushed MP4 resource (vid, format, clip) into its CDN URLs:
// UpdateVInfo fetches the video information, GetUrls the vkey of one clip on
// the first CDN, and the results go to the owner's IVInfoCallback.
//
// Every UpdateVInfo and GetUrls ends in exactly one listener call, also when
// the request cannot be sent (then inside the call, with the call's non-zero
// code as err). The owner calls them with no lock that its listener takes
// (they start network requests) and never starts a second request of one
// helper while one runs; the helper takes no lock. Listener calls run on the
// TCP layer thread, or inside the call.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "app/prepush/mp4/VBInfoCGI.h"
#include "app/prepush/mp4/VBKeyCGI.h"

class IVInfoCallback {
 public:
  virtual ~IVInfoCallback() {}
  virtual void OnUpdateVInfoFinished(int err, const char* vid, unsigned int formatId,
                                     unsigned int answerFormat, int segmented, int clipIndex,
                                     unsigned int downtype) = 0;
  virtual void OnGetUrlsFinished(int err, const char* vid, unsigned int formatId,
                                 unsigned int clipIndex, const std::string& urls) = 0;
};

class CVideoInfoHelper : public IVBInfoCGICallback, public IVBKeyCGICallback {
 public:
  struct URLInfo {
    int vt = 0;
    std::string url;
  };
  struct ClipInfo {
    int64_t size = 0;
    int idx = 0;
    std::string keyid;
    std::string vkey;
  };
  struct FormatInfo {
    bool segmented = false;
    std::string vid;
    std::string fileName;
    std::string formatName;
    std::string keyid;
    int64_t fileSize = 0;
    std::vector<URLInfo> urls;
    std::vector<ClipInfo> clips;
  };

  CVideoInfoHelper(const char* vid, unsigned int formatId, int segmented, int clipIndex,
                   const char* formatName, unsigned int downtype, IVInfoCallback* listener);
  ~CVideoInfoHelper() override;
  CVideoInfoHelper(const CVideoInfoHelper&) = delete;
  CVideoInfoHelper& operator=(const CVideoInfoHelper&) = delete;

  // 1 empty vid, 2 started, 3 not started.
  int UpdateVInfo(unsigned int format);
  // 0 started, 5 not started by the key client, 6 no information, 7 clip
  // index out of range, 8 no URL.
  int GetUrls(unsigned int format, unsigned int clipIndex);
  // "%s.%u.%s.%u" of vid, format id, format name and downtype.
  std::string GetKeyEx() const;
  // ";"-terminated URLs of clipIndex (empty for a clip out of range).
  static void MakeUpUrls(unsigned int clipIndex, FormatInfo& info, std::string& urls,
                         std::string& key);
  // The file name of clip clipIndex: "." + (clipIndex + 1) inserted before
  // the last '.' (unchanged without one).
  static std::string ClipFileName(const std::string& name, unsigned int clipIndex);
  // The record under key, or null.
  FormatInfo* Find(const std::string& key);

  void OnGetVBInfoCallback(int err, const char* context, const void* result) override;
  void OnGetVBKeyCallback(int err, const char* context, unsigned int clipIndex,
                          const void* result) override;

  std::map<std::string, FormatInfo*> m_formats;  // owned records, by helper key
  bool mbDiscard = false;

 private:
  VBInfoCGI m_infoCGI;
  VBKeyCGI m_keyCGI;
  IVInfoCallback* m_listener;
  std::string m_vid;
  unsigned int m_formatId;
  std::string m_formatName;
  unsigned int m_downtype;
  int m_segmented;
  int m_clipIndex;
};
