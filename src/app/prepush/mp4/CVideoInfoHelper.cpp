/*
 * Fetches the information of a video, then a playback key, and joins the two into finished CDN
 * URLs. UpdateVInfo comes first: it files a FormatInfo in m_formats, which OnGetVBInfoCallback
 * fills from the answer. GetUrls needs that record to request a key, and OnGetVBKeyCallback stores
 * the answer and has MakeUpUrls build the list. The map key travels as the request context, which
 * is how each callback finds its record again. Results and errors go to the one listener.
 */
#include "app/prepush/mp4/CVideoInfoHelper.h"

#include <stdio.h>

#include "app/prepush/clientkey/ClientKeyHelper.h"
#include "app/prepush/mp4/VideoCGIRequest.h"
#include "log/LogService.h"

// Null strings become empty ones. An empty vid is accepted here and refused later by UpdateVInfo.
CVideoInfoHelper::CVideoInfoHelper(const char* vid, unsigned int formatId, int segmented,
                                   int clipIndex, const char* formatName, unsigned int downtype,
                                   IVInfoCallback* listener)
    : m_listener(listener),
      m_vid(vid != nullptr ? vid : ""),
      m_formatId(formatId),
      m_formatName(formatName != nullptr ? formatName : ""),
      m_downtype(downtype),
      m_segmented(segmented),
      m_clipIndex(clipIndex) {}

CVideoInfoHelper::~CVideoInfoHelper() {
  // Cancelling waits for an answer being handled on the layer thread, which
  // reads the listener and the records; only then do they go.
  m_keyCGI.Cancel();
  m_infoCGI.Cancel();
  m_listener = nullptr;
  // The map owns its records through plain pointers, so they have to be deleted by hand.
  for (auto& kv : m_formats) delete kv.second;
  m_formats.clear();
}

// Joins the four values that identify a record: vid "abc", format 10, name "hd" and downtype 1
// give "abc.10.hd.1".
std::string CVideoInfoHelper::GetKeyEx() const {
  char buf[64];
  snprintf(buf, sizeof buf, ".%u.", m_formatId);
  return m_vid + buf + m_formatName + "." + std::to_string(m_downtype);
}

// Looks up without inserting; operator[] would leave a null record behind for an unknown key.
CVideoInfoHelper::FormatInfo* CVideoInfoHelper::Find(const std::string& key) {
  auto it = m_formats.find(key);
  return it != m_formats.end() ? it->second : nullptr;
}

std::string CVideoInfoHelper::ClipFileName(const std::string& name, unsigned int clipIndex) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return name;
  // Clip numbers in names start at 1, so "a.mp4" with index 0 becomes "a.1.mp4". The sum is made
  // in 64 bits so that the largest index does not wrap to 0.
  return name.substr(0, dot) + "." + std::to_string(uint64_t(clipIndex) + 1) + name.substr(dot);
}

int CVideoInfoHelper::UpdateVInfo(unsigned int format) {
  if (m_vid.empty()) {
    LOG_AT(LOG_DEBUG, "[prepush]%s(), vid is empty.\n", "UpdateVInfo");
    if (m_listener != nullptr) m_listener->OnUpdateVInfoFinished(1, "", 0, 0, 0, 0, 0);
    return 1;
  }
  const std::string key = GetKeyEx();
  // A reference to the map slot: a new key inserts null, and the assignment below stores the new
  // record in the map itself. A repeated call reuses the record, whose old URLs and clips stay
  // until the next good answer.
  FormatInfo*& info = m_formats[key];
  if (info == nullptr) info = new FormatInfo();
  info->formatName = m_formatName;
  m_infoCGI.m_format = format;
  m_infoCGI.m_vid = m_vid;
  m_infoCGI.m_listener = this;
  const int r = m_infoCGI.Go(key.c_str());
  // Only refused parameters end without a completion.
  if (r == 1 && m_listener != nullptr) m_listener->OnUpdateVInfoFinished(1, "", 0, 0, 0, 0, 0);
  // The return tells only whether the request started (2) or not (3); the outcome comes through
  // the listener.
  return r == 0 ? 2 : 3;
}

void CVideoInfoHelper::OnGetVBInfoCallback(int err, const char* context, const void* result) {
  if (m_listener == nullptr) return;
  if (err != 0 || result == nullptr) {
    // Success without a result is reported as -1, so the listener never sees 0 with nothing behind
    // it.
    m_listener->OnUpdateVInfoFinished(err != 0 ? err : -1, "", 0, 0, 0, 0, 0);
    return;
  }
  FormatInfo* info = Find(context != nullptr ? context : "");
  if (info == nullptr) {
    m_listener->OnUpdateVInfoFinished(-1, "", 0, 0, 0, 0, 0);
    return;
  }
  LOG_AT(LOG_DEBUG, "%s(), find successful, ullUserKey = %s.\n", "OnGetVBInfoCallback", context);
  const VBInfoCGI::CGIResult& r = *static_cast<const VBInfoCGI::CGIResult*>(result);
  info->vid = r.vid;
  info->fileName = r.fileName;
  info->segmented = r.segmented;
  info->keyid = r.keyid;
  info->fileSize = r.fileSize;
  // Both lists are emptied first, so a second answer replaces the entries and does not add to
  // them.
  info->urls.clear();
  for (const auto& u : r.urls) info->urls.push_back(URLInfo{u.vt, u.url});
  info->clips.clear();
  // The last member, the clip's vkey, starts empty and is filled by OnGetVBKeyCallback.
  for (const auto& c : r.clips) info->clips.push_back(ClipInfo{c.size, c.idx, c.keyid, ""});
  m_listener->OnUpdateVInfoFinished(0, r.vid.c_str(), m_formatId,
                                    static_cast<unsigned int>(r.format), m_segmented, m_clipIndex,
                                    m_downtype);
}

// The tests build on each other: the later ones read info and rely on the null test before them.
// Index 3 with three clips gives 7, since indexes start at 0. On an error the same code goes to
// the listener and to the caller.
int CVideoInfoHelper::GetUrls(unsigned int format, unsigned int clipIndex) {
  int code = 0;
  const std::string key = GetKeyEx();
  FormatInfo* info = Find(key);
  if (info == nullptr) {
    LOG_AT(LOG_DEBUG, "[prepush]%s(), format is %u, that format doesn't exist.", "GetUrls", format);
    code = 6;
  } else if (info->segmented && clipIndex >= info->clips.size()) {
    LOG_AT(LOG_DEBUG, "[prepush]%s(), index out of range. index is %u, size is %lu", "GetUrls",
           clipIndex, static_cast<unsigned long>(info->clips.size()));
    code = 7;
  } else if (info->urls.empty()) {
    LOG_AT(LOG_DEBUG, "[prepush]%s(), size of url array is zero", "GetUrls");
    code = 8;
  }
  if (code != 0) {
    if (m_listener != nullptr) m_listener->OnGetUrlsFinished(code, "", 0, 0, "");
    return code;
  }
  VBKeyCGI::VKeyParam p;
  // front() is valid because an empty list ended in code 8 above. The key is requested for the
  // first CDN only, yet MakeUpUrls puts it on every URL.
  p.vt = info->urls.front().vt;
  p.format = m_formatId;
  p.clipIndex = clipIndex;
  p.vid = m_vid;
  p.fileName = info->segmented ? ClipFileName(info->fileName, clipIndex) : info->fileName;
  p.segmented = info->segmented;
  m_keyCGI.SetParam(p);
  m_keyCGI.m_listener = this;
  const int r = m_keyCGI.Go(key.c_str());
  // Listener and caller both get 5 here; the requester's own code is not passed on.
  if (r == 1 && m_listener != nullptr) m_listener->OnGetUrlsFinished(5, "", 0, 0, "");
  return r == 0 ? 0 : 5;
}

void CVideoInfoHelper::OnGetVBKeyCallback(int err, const char* context, unsigned int clipIndex,
                                          const void* result) {
  if (m_listener == nullptr) return;
  if (err != 0 || result == nullptr) {
    m_listener->OnGetUrlsFinished(err != 0 ? err : -1, "", 0, 0, "");
    return;
  }
  FormatInfo* info = Find(context != nullptr ? context : "");
  LOG_AT(LOG_DEBUG, "[prepush]%s(), clip count is %lu", "OnGetVBKeyCallback",
         static_cast<unsigned long>(info != nullptr ? info->clips.size() : 0));
  if (info == nullptr) {
    m_listener->OnGetUrlsFinished(-1, "", 0, 0, "");
    return;
  }
  const VBKeyCGI::CGIResult& r = *static_cast<const VBKeyCGI::CGIResult*>(result);
  // An answer without keys is not an error here: the URLs are then built with an empty vkey.
  std::string key = r.keys.empty() ? std::string() : r.keys.front().key;
  std::string urls;
  if (!info->segmented) {
    info->fileName = r.fileName;
    MakeUpUrls(clipIndex, *info, urls, key);
  } else {
    // Tested again because the clip list may have been replaced since GetUrls checked the index.
    // The 64-bit sum keeps the largest index from wrapping to 0 and passing.
    if (uint64_t(clipIndex) + 1 > info->clips.size()) {
      m_listener->OnGetUrlsFinished(-1, "", 0, 0, "");
      return;
    }
    info->clips[clipIndex].vkey = key;
    info->fileName = r.fileName;
    // For a segmented file MakeUpUrls takes the key from the clip record, so this argument is only
    // a placeholder.
    std::string none;
    MakeUpUrls(clipIndex, *info, urls, none);
  }
  m_listener->OnGetUrlsFinished(0, m_vid.c_str(), m_formatId, clipIndex, urls);
}

// Writes one URL per CDN into urls, each followed by ';', the last one too. The list is cleared
// first, so an index out of range yields an empty string. key is read only for an unsegmented
// file.
void CVideoInfoHelper::MakeUpUrls(unsigned int clipIndex, FormatInfo& info, std::string& urls,
                                  std::string& key) {
  urls.clear();
  if (info.segmented && clipIndex >= info.clips.size()) return;
  LOG_AT(LOG_DEBUG, "[prepush]%s(), count of url is %lu.\n", "MakeUpUrls",
         static_cast<unsigned long>(info.urls.size()));
  const std::string name = info.segmented ? ClipFileName(info.fileName, clipIndex) : info.fileName;
  const std::string& vkey = info.segmented ? info.clips[clipIndex].vkey : key;
  const std::string tail =
      "&sdtform=" + std::to_string(GetSdtForm()) + "&platform=" + std::to_string(GetPlatform());
  for (size_t i = 0; i < info.urls.size(); ++i) {
    std::string u = info.urls[i].url;
    // Adds the slash only when it is missing: "cdn/v" and "cdn/v/" both lead to "cdn/v/a.mp4".
    if (u.empty() || u.back() != '/') u += '/';
    u += name;
    // The log line stops before the key.
    LOG_AT(LOG_DEBUG, "[prepush]%s(), The %zuth url is %s.\n", "MakeUpUrls", i, u.c_str());
    // The key is form-encoded because characters such as '&' or '+' in it would change the query.
    u += "?vkey=" + VideoCGIRequest::FormValue(vkey) + tail;
    urls += u + ";";
  }
}
