/*
 * Builds the form request for one video's details and turns the XML answer into a CGIResult. Go
 * checks the parameters, gets a client key and hands the body to Start; the completion comes back
 * through Parse to ParseVinfoResult, whose lambda runs only for a final outcome, not for an answer
 * that will be retried. A retry calls Go again, so m_vid and m_format must stay unchanged until
 * the listener has been called.
 */
#include "app/prepush/mp4/VBInfoCGI.h"

#include "GlobalInfo.h"
#include "PrepushReport.h"
#include "app/prepush/clientkey/CheckTimeCGI.h"
#include "app/prepush/clientkey/ClientKey.h"
#include "app/prepush/clientkey/ClientKeyHelper.h"
#include "app/prepush/mp4/VideoCGIRequest.h"
#include "log/LogService.h"

using tinyxml2::XMLElement;

VBInfoCGI::VBInfoCGI()
    : VideoXmlCGI("getvinfo", &PrepushReport::getvinfo_error_code,
                  &PrepushReport::getvinfo_error_type) {}

int VBInfoCGI::Go(const char* context) {
  if (m_vid.empty() || m_format == 0) {
    LOG_AT(LOG_INFO, "[prepush]%s(), Some parameters are invalid. vid is %s, format is %d.\n", "Go",
           m_vid.c_str(), static_cast<int>(m_format));
    return 1;
  }
  // Computed on each call rather than stored, so a retry sends a newly built key.
  const std::string cKey = GetClientKey(m_vid);
  const std::string body = "vid=" + VideoCGIRequest::FormValue(m_vid) +
                           "&appVer=" + VideoCGIRequest::FormValue(GetAppVersion()) +
                           "&cKey=" + VideoCGIRequest::FormValue(cKey) + "&encryptVer=5.1" +
                           "&platform=" + std::to_string(GlobalInfo::Platform) +
                           "&format=" + std::to_string(m_format);
  return Start("/getvrinfo", body, context);
}

int VBInfoCGI::ParseVinfoResult(int err, const char* data, int len, bool& retry) {
  return ReadXmlAnswer(
      err, data, len, retry, [this](int e, const XMLElement* vi, const XMLElement* cl) {
        // On an error vi and cl are null, so this branch must return before the field reads below.
        if (e != 0) {
          if (m_listener != nullptr) m_listener->OnGetVBInfoCallback(e, m_context.c_str(), nullptr);
          return;
        }
        CGIResult result;
        result.vid = VideoCGIRequest::ChildText(vi, "vid");
        result.format = VideoCGIRequest::ToInt(VideoCGIRequest::ChildInt(vi, "format", 0));
        result.fileName = VideoCGIRequest::ChildText(vi, "fn");
        if (const XMLElement* ul = vi->FirstChildElement("ul")) {
          for (const XMLElement* ui = ul->FirstChildElement("ui"); ui != nullptr;
               ui = ui->NextSiblingElement("ui")) {
            // An entry lacking either child is dropped whole, so a missing vt is not passed on as
            // 0.
            if (ui->FirstChildElement("url") == nullptr || ui->FirstChildElement("vt") == nullptr)
              continue;
            URLInfo u;
            u.vt = VideoCGIRequest::ToInt(VideoCGIRequest::ChildInt(ui, "vt", 0));
            u.url = VideoCGIRequest::ChildText(ui, "url");
            result.urls.push_back(u);
          }
        }
        for (const XMLElement* ci = cl->FirstChildElement("ci"); ci != nullptr;
             ci = ci->NextSiblingElement("ci")) {
          if (ci->FirstChildElement("idx") == nullptr ||
              ci->FirstChildElement("keyid") == nullptr || ci->FirstChildElement("cs") == nullptr)
            continue;
          ClipItem c;
          c.size = VideoCGIRequest::ChildInt(ci, "cs", 0);
          c.idx = VideoCGIRequest::ToInt(VideoCGIRequest::ChildInt(ci, "idx", 0));
          c.keyid = VideoCGIRequest::ChildText(ci, "keyid");
          result.clips.push_back(c);
        }
        // A positive fc means clips: fc 3 gives segmented true and leaves keyid empty and fileSize
        // 0, while 0 or no fc takes both from the answer.
        result.segmented = VideoCGIRequest::ChildInt(cl, "fc", 0) > 0;
        if (!result.segmented) {
          result.keyid = VideoCGIRequest::ChildText(cl, "keyid");
          result.fileSize = VideoCGIRequest::ChildInt(vi, "fs", 0);
        }
        // result lives in this call only, so the listener must copy what it wants to keep before
        // returning.
        if (m_listener != nullptr) m_listener->OnGetVBInfoCallback(0, m_context.c_str(), &result);
      });
}
