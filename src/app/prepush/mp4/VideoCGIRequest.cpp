/*
 * Sets up form POSTs, checks and reads XML answers, and drives the retry loop of the XML clients.
 * A client's Go calls Start, which prepares m_req and launches it; OnCompleted receives the answer
 * and calls Parse, which leads to ReadXmlAnswer. That function either reports the outcome or asks
 * for a retry, in which case OnCompleted saves the error fields and calls Go again. m_doc carries
 * the answer from the reader to NoteError, and m_tries bounds the loop.
 */
#include "app/prepush/mp4/VideoCGIRequest.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <tinyxml2.h>

#include "KivaReportHelper.h"
#include "app/prepush/clientkey/CheckTimeCGI.h"
#include "app/prepush/clientkey/ClientKeyHelper.h"
#include "log/LogService.h"

void VideoCGIRequest::Configure(publiclib::CGIRequester& req) {
  req.m_maxTries = 3;
  req.m_timeout = 3000;
  req.m_recvBufSize = 0x8000;
}

std::string VideoCGIRequest::FormValue(const std::string& value) {
  return KivaReportHelper::UrlEncode(value);
}

void VideoCGIRequest::PreparePost(publiclib::CGIRequester& req, const std::string& host,
                                  const std::string& path, const std::string& body,
                                  publiclib::CGIRequester::Callback callback, void* user) {
  req.SetURL("http://" + host + path);
  req.SetPostData(body.data(), static_cast<int>(body.size()));
  req.m_method = publiclib::CGIRequester::HTTP_POST;
  // The same requester serves the retries too, so old headers are cleared or they would pile up
  // with each call.
  req.m_headers.clear();
  req.AddHeader("Accept: */*");
  req.AddHeader("Content-Type: application/x-www-form-urlencoded");
  req.AddHeader("User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)");
  req.AddHeader("Pragma: no-cache");
  req.m_callback = callback;
  req.m_user = user;
}

int VideoCGIRequest::ReadAnswer(tinyxml2::XMLDocument& doc, const char* data, int len,
                                tinyxml2::XMLElement*& vi, tinyxml2::XMLElement*& cl) {
  vi = nullptr;
  cl = nullptr;
  // Emptied before the checks, so that after a missing answer NoteError finds no root and yields
  // -1 and -1 instead of the previous answer's fields.
  doc.Clear();
  if (data == nullptr || len <= 0) return kErrUnreadable;
  if (doc.Parse(data, static_cast<size_t>(len)) != tinyxml2::XML_SUCCESS) return kErrUnreadable;
  tinyxml2::XMLElement* root = doc.RootElement();
  if (root == nullptr) return kErrUnreadable;
  const tinyxml2::XMLElement* s = root->FirstChildElement("s");
  // Just the first letter is tested, so "ok" passes as well as "o". The document stays loaded when
  // this check fails, which lets NoteError read em and type from it.
  if (s == nullptr || s->GetText() == nullptr || s->GetText()[0] != 'o') return kErrUnreadable;
  tinyxml2::XMLElement* vl = root->FirstChildElement("vl");
  if (vl == nullptr) return kErrIncomplete;
  // vi and cl point into doc and are valid until it is next cleared or parsed.
  vi = vl->FirstChildElement("vi");
  if (vi == nullptr) return kErrIncomplete;
  cl = vi->FirstChildElement("cl");
  if (cl == nullptr) return kErrIncomplete;
  return 0;
}

std::string VideoCGIRequest::ChildText(const tinyxml2::XMLElement* e, const char* name) {
  const tinyxml2::XMLElement* c = e != nullptr ? e->FirstChildElement(name) : nullptr;
  const char* t = c != nullptr ? c->GetText() : nullptr;
  return t != nullptr ? std::string(t) : std::string();
}

int64_t VideoCGIRequest::ChildInt(const tinyxml2::XMLElement* e, const char* name, int64_t def) {
  const tinyxml2::XMLElement* c = e != nullptr ? e->FirstChildElement(name) : nullptr;
  if (c == nullptr) return def;
  const char* t = c->GetText();
  if (t == nullptr) return 0;
  errno = 0;
  char* end = nullptr;
  // Trailing text is ignored: "12ab" gives 12, while "ab" leaves end at t and gives 0.
  const long long v = strtoll(t, &end, 10);
  if (end == t) return 0;
  return v;  // strtoll saturates at the int64 bounds
}

const tinyxml2::XMLElement* VideoCGIRequest::Root(const tinyxml2::XMLDocument& doc) {
  return doc.RootElement();
}

int VideoCGIRequest::ToInt(int64_t v) {
  // Saturates instead of wrapping: 3000000000 becomes 2147483647.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

void VideoCGIRequest::NoteError(const tinyxml2::XMLDocument& doc, const char* what, int& em,
                                int& type) {
  const tinyxml2::XMLElement* root = doc.RootElement();
  em = ToInt(ChildInt(root, "em", -1));
  type = ToInt(ChildInt(root, "type", -1));
  LOG_AT(LOG_ERROR, "%s CGI error:%d, errorType:%d", what, em, type);
  // Done before the retry's Go, which builds a new key after the time and rand string are stored.
  // An answer without rand sets an empty string.
  if (em == 85 && type == -3) {
    const int64_t now = ChildInt(root, "curTime", -1);
    if (now > 0) SetServerTime(now);
    SetRandStr(ChildText(root, "rand"));
  }
}

// ---------------------------------------------------------------------------
// VideoXmlCGI

VideoXmlCGI::VideoXmlCGI(const char* what, int PrepushReport::*code, int PrepushReport::*type)
    : m_what(what), m_codeField(code), m_typeField(type) {
  VideoCGIRequest::Configure(m_req);
}

int VideoXmlCGI::GetErrorTye() {
  return VideoCGIRequest::ToInt(VideoCGIRequest::ChildInt(m_doc.RootElement(), "type", -1));
}

std::string VideoXmlCGI::GetRandFlagStr() {
  return VideoCGIRequest::ChildText(m_doc.RootElement(), "rand");
}

int VideoXmlCGI::Start(const char* path, const std::string& body, const char* context) {
  VideoCGIRequest::PreparePost(m_req, CheckTimeCGI::s_videoInfoHost, path, body,
                               &VideoXmlCGI::OnCompleted, this);
  // Stored first: a request that cannot start completes inside Go.
  m_context = context != nullptr ? context : "";
  const int r = m_req.Go();
  LOG_AT(LOG_INFO, "[prepush]start %s", m_what);
  return r;
}

void VideoXmlCGI::OnCompleted(void* user, int err, const char* data, int len) {
  VideoXmlCGI* self = static_cast<VideoXmlCGI*>(user);
  LOG_AT(LOG_INFO, "[prepush]finish %s, errorCode:%d", self != nullptr ? self->m_what : "", err);
  if (self == nullptr) return;
  bool retry = false;
  self->Parse(err, data, len, retry);
  if (!retry) return;
  int em = 0, type = 0;
  VideoCGIRequest::NoteError(self->m_doc, self->m_what, em, type);
  g_PrepushReport.Update([&](PrepushReport& r) {
    // The member pointers given to the constructor let this one function write either client's
    // pair of report fields.
    r.*(self->m_codeField) = em;
    r.*(self->m_typeField) = type;
  });
  // A copy, because Start assigns m_context from the pointer that Go receives.
  const std::string context = self->m_context;
  // If the request cannot start, OnCompleted runs nested inside this call; the m_tries limit ends
  // that recursion.
  self->Go(context.c_str());
}

int VideoXmlCGI::ReadXmlAnswer(int err, const char* data, int len, bool& retry,
                               const Report& report) {
  retry = false;
  const bool missing = err != 0 || data == nullptr || len <= 0;
  // Once earlier failures have used up the tries, a missing answer is reported at once as 2. With
  // m_tries at 3 it still goes on below and is reported as kErrUnreadable.
  if (missing && m_tries > 3) {
    m_doc.Clear();
    report(2, nullptr, nullptr);
    return 2;
  }
  tinyxml2::XMLElement* vi = nullptr;
  tinyxml2::XMLElement* cl = nullptr;
  // A failed transfer passes null even if some data came with it, so a partial body is not parsed.
  const int e = VideoCGIRequest::ReadAnswer(m_doc, missing ? nullptr : data, len, vi, cl);
  if (e == 0) {
    report(0, vi, cl);
    return 0;
  }
  // An unusable answer counts against the client's life-long tries.
  m_error = e;
  ++m_tries;
  // Starting from 0, three unusable answers raise the counter to 1, 2 and 3 and are each retried;
  // the fourth makes it 4 and is reported with its error e.
  if (m_tries <= 3) {
    m_error = 0;
    retry = true;
    return 0;
  }
  report(e, nullptr, nullptr);
  return 0;
}
