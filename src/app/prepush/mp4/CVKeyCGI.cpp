/*
 * Requests the playback key for one file on one CDN and reads it into a CGIResult. Go checks the
 * parameters, builds the form body and calls Start; the answer comes in through the Parse override
 * to ParseVKeyResult, whose lambda is the reading step given to ReadAnswer.
 */
#include "app/prepush/mp4/CVKeyCGI.h"

#include <stdio.h>

#include "app/prepush/clientkey/ClientKey.h"
#include "app/prepush/clientkey/ClientKeyHelper.h"
#include "app/prepush/mp4/VideoCGIRequest.h"

namespace {
const VideoJsonCGI::Texts kTexts = {"ParseVKeyResult",
                                    "[prepush]%s(), json field \"s\" is invalid !!!\n",
                                    VideoJsonCGI::kErrUnreadable,
                                    "[prepush]%s(), cgi returns error !!!\n",
                                    true,
                                    "ch"};
}  // namespace

CVKeyCGI::CVKeyCGI() : VideoJsonCGI(kTexts) {}

int CVKeyCGI::Go(const char* context) {
  // Refused before Start, so the listener hears nothing and the return value 1 is the only sign.
  if (m_vid.empty() || m_fileName.empty() || m_vt < 0) {
    printf("%s(), Some parameters are invalid. vid is %s, file name is %s, cdn number is %d.\n",
           "Go", m_vid.c_str(), m_fileName.c_str(), m_vt);
    return 1;
  }
  using V = VideoCGIRequest;
  std::string body = "appVer=" + V::FormValue(GetAppVersion()) +
                     "&cKey=" + V::FormValue(GetClientKey(m_vid)) +
                     "&otype=json&encryptVer=2.0&newplatform=10303&platform=10303" +
                     "&sdtfrom=" + std::to_string(m_sdtfrom) + "&vid=" + V::FormValue(m_vid) +
                     "&filename=" + V::FormValue(m_fileName) + "&vt=" + std::to_string(m_vt) +
                     "&charge=" + std::to_string(m_charge);
  // A format of 0 means none was set and is left out of the body.
  if (m_format != 0) body += "&format=" + std::to_string(m_format);
  // lsky goes last with an empty value, so the token can simply be appended when there is a uin.
  body += "&uin=" + std::to_string(m_uin) + "&klong=" + std::to_string(m_klong) + "&lsky=";
  if (m_uin != 0) body += V::FormValue(m_lsky);
  return Start("/getclikey", body, context);
}

int CVKeyCGI::ParseVKeyResult(const char* data, int len) {
  CGIResult r;
  return ReadAnswer(
      data, len,
      [&r](const Json::Value& root) {
        const Json::Value& key = Member(root, "key");
        const Json::Value& ct = Member(root, "ct");
        if (!key.isString()) {
          printf("[prepush]%s(), json field \"key\" is invalid !!!\n", "ParseVKeyResult");
          // The cast makes this return an int like the final 0; a lambda without a declared type
          // needs all its returns to agree.
          return int(kErrField);
        }
        if (!ct.isInt()) {
          printf("[prepush]%s(), json field \"ct\" is invalid !!!\n", "ParseVKeyResult");
          return int(kErrField);
        }
        // ct has to be at least 1. All checks come before the first write to r, so a refused
        // answer leaves it at its defaults.
        if (ct.asInt() <= 0) {
          printf("[prepush]%s(), json value of ct field is invalid !!!\n", "ParseVKeyResult");
          return int(kErrField);
        }
        r.key = key.asString();
        r.ct = ct.asInt();
        // Optional fields: when absent or not an integer, level stays -1 and levelvalid and sp
        // stay 0.
        if (Member(root, "level").isInt()) r.level = Member(root, "level").asInt();
        if (Member(root, "levelvalid").isInt()) r.levelvalid = Member(root, "levelvalid").asInt();
        if (Member(root, "sp").isInt()) r.sp = Member(root, "sp").asInt();
        return 0;
      },
      &r);
}
