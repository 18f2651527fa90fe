/*
 * Posts requests to the JSON video host, unwraps the answers and grants one retry. Start launches
 * the request; OnCompleted sends a failed transfer straight to Finish and other answers to the
 * client's Parse, from which ReadAnswer runs the envelope check and then the client's own body
 * function. Both paths meet in Finish, which either reports to the client or calls Go again. A
 * retry rebuilds the request from the client's members, so these must stay unchanged until the
 * report.
 */
#include "app/prepush/mp4/VideoJsonCGI.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <memory>

#include "app/prepush/clientkey/ClientKeyHelper.h"
#include "app/prepush/mp4/VideoCGIRequest.h"

std::string VideoJsonCGI::s_jsonVideoHost = "vjson.vidhub.invalid";

// The struct is copied but its strings are not, so the texts it points to must outlive the client.
VideoJsonCGI::VideoJsonCGI(const Texts& texts) : m_texts(texts) {
  VideoCGIRequest::Configure(m_req);
}

bool VideoJsonCGI::NeedToRetry(int err, int subErr) {
  printf("[prepush]%s(), nCGIError = %d, nCGISubError = %d.\n", "NeedToRetry", err, subErr);
  if (err == 85) {
    if (subErr == -3) printf("[prepush]%s(), wrong time !!!\n", "NeedToRetry");
    if (subErr == -13) printf("[prepush]%s(), wrong token !!!\n", "NeedToRetry");
    return true;
  }
  return (err >= -7 && err <= -1) || err == 50 || err == 52 || err == 64 || err == 70;
}

const Json::Value& VideoJsonCGI::Member(const Json::Value& v, const char* name) {
  // The type is tested first because JsonCpp's find does not accept values such as strings or
  // arrays. The returned reference points into v and lasts no longer than v does.
  if (!v.isObject()) return Json::Value::nullSingleton();
  const Json::Value* m = v.find(name, name + strlen(name));
  return m != nullptr ? *m : Json::Value::nullSingleton();
}

int VideoJsonCGI::Seconds(const std::string& text) {
  char* end = nullptr;
  const double d = strtod(text.c_str(), &end);
  if (end == text.c_str() || std::isnan(d)) return 0;
  // The limits are tested before the cast, since converting a double outside the int range is
  // undefined. "12.9" gives 12 and "inf" gives INT_MAX.
  if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(d);
}

int VideoJsonCGI::Start(const char* path, const std::string& body, const char* context) {
  VideoCGIRequest::PreparePost(m_req, s_jsonVideoHost, path, body, &VideoJsonCGI::OnCompleted,
                               this);
  m_context = context != nullptr ? context : "";
  return m_req.Go();
}

int VideoJsonCGI::ReadEnvelope(const char* data, int len, Json::Value& root) {
  const char* fn = m_texts.fn;
  // Text before the first brace is skipped, so an answer wrapped as x={...} is read from the brace
  // on.
  const char* begin = data != nullptr && len > 0
                          ? static_cast<const char*>(memchr(data, '{', static_cast<size_t>(len)))
                          : nullptr;
  if (begin == nullptr) return kErrNoJson;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // Nesting beyond this limit makes JsonCpp throw, which ReadAnswer turns into kErrUnreadable.
  builder["stackLimit"] = 64;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errs;
  if (!reader->parse(begin, data + len, &root, &errs)) return kErrUnreadable;
  const Json::Value& s = Member(root, "s");
  if (!s.isString()) {
    // The text itself is the printf format, so it may hold at most one conversion, a %s for fn.
    // The same goes for cgiError.
    if (m_texts.sInvalid != nullptr) printf(m_texts.sInvalid, fn);
    return m_texts.sInvalidCode;
  }
  if (s.asString() == "o") return 0;

  printf(m_texts.cgiError, fn);
  // With defaultCode50 set, an answer without an integer em counts as 50, which NeedToRetry
  // accepts. Otherwise the code stays 0, is not retried and is returned as 50 at the end.
  m_errorCode = m_texts.defaultCode50 ? 50 : 0;
  m_subError = 0;
  if (!Member(root, "em").isNull()) {
    const Json::Value& em = Member(root, "em");
    if (em.isInt()) {
      m_errorCode = em.asInt();
      printf("[prepush]%s(), cgi error code = %d.\n", fn, m_errorCode);
    }
    const Json::Value& msg = Member(root, "msg");
    if (msg.isString()) {
      m_errorMsg = msg.asString();
      printf("[prepush]%s(), cgi error msg = %s.\n", fn, m_errorMsg.c_str());
    }
    const Json::Value& type = Member(root, "type");
    const Json::Value& sub = Member(root, m_texts.subField);
    if (type.isInt())
      m_subError = type.asInt();
    else if (sub.isInt())
      m_subError = sub.asInt();
    const Json::Value& now = Member(root, "curTime");
    if (now.isInt64() && now.asInt64() > 0) SetServerTime(now.asInt64());
  }
  if (m_retryAllowed && NeedToRetry(m_errorCode, m_subError)) {
    // Cleared before the retry starts, so a first em of 85 is retried and a second one is reported
    // as 85 instead of looping.
    m_retryAllowed = false;
    printf("[prepush]%s(), the time is wrong, neet to retry !!!\n", fn);
    return kRetrying;
  }
  // An error answer always reaches the listener with a non-zero code.
  return m_errorCode != 0 ? m_errorCode : 50;
}

int VideoJsonCGI::ReadAnswer(const char* data, int len,
                             const std::function<int(const Json::Value&)>& body,
                             const void* result) {
  int code;
  try {
    Json::Value root;
    code = ReadEnvelope(data, len, root);
    if (code == 0) code = body(root);
  } catch (...) {
    code = kErrUnreadable;
  }
  // Placed after the try block, so a code set by the catch takes the same single path to the
  // listener as the others.
  return Finish(code, result);
}

int VideoJsonCGI::Finish(int code, const void* result) {
  if (code == kRetrying) {
    // Copied because Start overwrites m_context from the pointer passed to Go.
    const std::string context = m_context;
    // A retry that cannot start reports through the completion; one refused
    // for its parameters is reported here.
    if (Go(context.c_str()) == 1) Report(1, nullptr);
    return kErrNoJson;
  }
  m_errorCode = code;
  Report(code, code == 0 ? result : nullptr);
  return code;
}

void VideoJsonCGI::OnCompleted(void* user, int err, const char* data, int len) {
  VideoJsonCGI* self = static_cast<VideoJsonCGI*>(user);
  if (self == nullptr) return;
  if (err != 0 || data == nullptr || len <= 0) {
    // A transport failure skips NeedToRetry, so the one retry is spent on error answers of the
    // service only.
    self->Finish(err != 0 ? err : kErrNoJson, nullptr);
    return;
  }
  self->Parse(data, len);
}
