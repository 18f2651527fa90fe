// Shared pieces of the video-information and video-key clients: the POST
// set-up of a form request, form-value encoding, and the XML answer rules
// (the "s" check, the error fields). Plain functions on the caller's thread;
// no lock, no state of their own.
#pragma once

#include <stdint.h>
#include <tinyxml2.h>

#include <functional>
#include <string>

#include "PrepushReport.h"
#include "publiclib/network/CGIRequester.h"

class VideoCGIRequest {
 public:
  // Answer errors of the XML clients.
  enum { kErrNoAnswer = 2, kErrUnreadable = 3, kErrIncomplete = 4 };

  // 3 tries, 3000 ms, a 0x8000-byte receive buffer.
  static void Configure(publiclib::CGIRequester& req);
  // A form value, percent-encoded so that it cannot add fields.
  static std::string FormValue(const std::string& value);
  // "http://" + host + path as a POST of body with the four header lines of
  // the video service, completing on callback(user, ...).
  static void PreparePost(publiclib::CGIRequester& req, const std::string& host,
                          const std::string& path, const std::string& body,
                          publiclib::CGIRequester::Callback callback, void* user);

  // Parses data into doc: 0 with vl/vi and vi/cl found (cl may be null only
  // when requireCl is false), kErrUnreadable (no XML, no root, no "s" or "s"
  // not beginning with 'o') or kErrIncomplete (no vl, vi or cl).
  static int ReadAnswer(tinyxml2::XMLDocument& doc, const char* data, int len,
                        tinyxml2::XMLElement*& vi, tinyxml2::XMLElement*& cl);

  // Text of a child, "" when absent or empty.
  static std::string ChildText(const tinyxml2::XMLElement* e, const char* name);
  // Decimal value of a child; def when absent, 0 when empty or not a number,
  // clamped to the int64 range.
  static int64_t ChildInt(const tinyxml2::XMLElement* e, const char* name, int64_t def);
  // The answer's root, or null.
  static const tinyxml2::XMLElement* Root(const tinyxml2::XMLDocument& doc);

  // After an unusable answer: em and type of the root (-1 when absent),
  // logged; on em 85 with type -3 (the cKey has expired) a positive curTime
  // becomes the server time and the "rand" text the rand string.
  static void NoteError(const tinyxml2::XMLDocument& doc, const char* what, int& em, int& type);

  // Clamp of a 64-bit value to int.
  static int ToInt(int64_t v);
};

// The request and retry machinery of one XML client (getvrinfo, getvbkey):
// the try counter counts failed answers over the client's whole life; an
// unusable answer is retried while it is at most 3, with a fresh cKey, after
// storing the answer's error fields (and on an expired cKey the server time
// and rand string). No lock; one request at a time.
class VideoXmlCGI {
 public:
  virtual ~VideoXmlCGI() {}
  // The root's "type" as an int (0 when not a number), -1 without one.
  virtual int GetErrorTye();
  // The root's "rand" text, empty without one.
  virtual std::string GetRandFlagStr();
  // Ends a request in progress without a listener call.
  void Cancel() { m_req.Reset(); }
  virtual int Go(const char* context) = 0;

 protected:
  // what: "getvinfo" or "getvbkey" (log lines); code and type: the fields
  // of the report record that take an unusable answer's em and type.
  VideoXmlCGI(const char* what, int PrepushReport::*code, int PrepushReport::*type);
  // Posts body to path on the video host, context stored before the start.
  int Start(const char* path, const std::string& body, const char* context);
  // The answer reader: calls the listener or sets retry; 2 when the answer
  // was missing and no try was left.
  virtual int Parse(int err, const char* data, int len, bool& retry) = 0;
  // The listener call of one answer: err 0 with vi and cl of an answer that
  // reads (the client takes its fields from them), else err with both null.
  typedef std::function<void(int err, const tinyxml2::XMLElement* vi,
                             const tinyxml2::XMLElement* cl)>
      Report;
  // Reads an answer by the rules above: a missing one with no try left is
  // reported as 2 (and 2 returned); one that reads is reported as 0; an
  // unusable one sets retry or, with no try left, is reported with its
  // error. 0 unless 2.
  int ReadXmlAnswer(int err, const char* data, int len, bool& retry, const Report& report);

  std::string m_context;
  tinyxml2::XMLDocument m_doc{true, tinyxml2::PRESERVE_WHITESPACE};
  int m_error = 0;
  int m_tries = 0;

 private:
  static void OnCompleted(void* user, int err, const char* data, int len);
  const char* m_what;
  int PrepushReport::*m_codeField;
  int PrepushReport::*m_typeField;
  // Last, so that it is destroyed first: no completion runs after it.
  publiclib::CGIRequester m_req;
};
