/*
 * Asks for the keys of one file or clip and unpacks the XML answer into idx and key pairs.
 * SetParam fills the request fields, Go builds the form body from them, and ParseVBKeyResult gives
 * ReadXmlAnswer a lambda that passes the final outcome to the listener. A retry runs Go again on
 * the same members, so they must not change while a request is open.
 */
#include "app/prepush/mp4/VBKeyCGI.h"

#include "PrepushReport.h"
#include "app/prepush/clientkey/CheckTimeCGI.h"
#include "app/prepush/clientkey/ClientKey.h"
#include "app/prepush/clientkey/ClientKeyHelper.h"
#include "app/prepush/mp4/VideoCGIRequest.h"
#include "log/LogService.h"

using tinyxml2::XMLElement;

VBKeyCGI::VBKeyCGI()
    : VideoXmlCGI("getvbkey", &PrepushReport::getvkey_error_code,
                  &PrepushReport::getvkey_error_type) {}

void VBKeyCGI::SetParam(const VKeyParam& p) {
  m_vt = p.vt;
  m_format = p.format;
  m_clipIndex = p.clipIndex;
  m_vid = p.vid;
  m_fileName = p.fileName;
  m_extra = p.extra;
  m_segmented = p.segmented;
}

int VBKeyCGI::Go(const char* context) {
  if (m_vid.empty() || m_vt < 0) {
    LOG_AT(LOG_DEBUG, "%s(), Some parameters are invalid. vid is %s, cdn number is %d.\n", "Go",
           m_vid.c_str(), m_vt);
    return 1;
  }
  const std::string cKey = GetClientKey(m_vid);
  std::string body = "vid=" + VideoCGIRequest::FormValue(m_vid);
  // A format of 0 leaves the field out instead of refusing the request, unlike VBInfoCGI::Go.
  if (m_format != 0) body += "&format=" + std::to_string(m_format);
  body += "&vt=" + std::to_string(m_vt);
  // The request counts clips from 1 and uses 0 for an unsegmented file: m_clipIndex 4 sends idx=5.
  // Widening to 64 bits first keeps 4294967295 from wrapping to 0.
  body += "&idx=" + std::to_string(m_segmented ? int64_t(m_clipIndex) + 1 : 0);
  body += "&platform=" + std::to_string(GetPlatform());
  body += "&sdtform=" + std::to_string(GetSdtForm());
  body += "&cKey=" + VideoCGIRequest::FormValue(cKey);
  body += "&encryptVer=5.1";
  body += "&appVer=" + VideoCGIRequest::FormValue(GetAppVersion());
  return Start("/getvbkey", body, context);
}

int VBKeyCGI::ParseVBKeyResult(int err, const char* data, int len, bool& retry) {
  return ReadXmlAnswer(
      err, data, len, retry, [this](int e, const XMLElement* vi, const XMLElement* cl) {
        if (e != 0) {
          // The listener gets the 0-based m_clipIndex back, not the idx that was sent, so it can
          // match the call to its clip.
          if (m_listener != nullptr)
            m_listener->OnGetVBKeyCallback(e, m_context.c_str(), m_clipIndex, nullptr);
          return;
        }
        CGIResult result;
        result.vid = VideoCGIRequest::ChildText(vi, "vid");
        result.format = VideoCGIRequest::ToInt(VideoCGIRequest::ChildInt(vi, "format", 0));
        result.fileName = VideoCGIRequest::ChildText(vi, "filename");
        for (const XMLElement* ci = cl->FirstChildElement("ci"); ci != nullptr;
             ci = ci->NextSiblingElement("ci")) {
          if (ci->FirstChildElement("idx") == nullptr || ci->FirstChildElement("key") == nullptr)
            continue;
          IndexsVKey k;
          k.idx = VideoCGIRequest::ToInt(VideoCGIRequest::ChildInt(ci, "idx", 0));
          k.key = VideoCGIRequest::ChildText(ci, "key");
          result.keys.push_back(k);
        }
        if (m_listener != nullptr)
          m_listener->OnGetVBKeyCallback(0, m_context.c_str(), m_clipIndex, &result);
      });
}
