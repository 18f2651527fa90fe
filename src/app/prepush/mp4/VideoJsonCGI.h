// Shared machinery of the JSON video-service clients (getclient, getclikey):
// the POST set-up on the JSON video host, the answer envelope (JSON from the
// first '{', the "s" rule, the error fields, a positive curTime stored as the
// server time) and the one retry per client life for a stale time or token.
//
// Every Go that starts (returns anything but 1) ends in exactly one listener
// call: a failed request or an unusable or error answer with a non-zero code
// and a null result. The completion runs on the TCP layer thread (or inside
// Go when the requester cannot start); no exception leaves it. The client
// takes no lock; its owner runs one request at a time. Messages go to
// standard output; no key is printed.
#pragma once

#include <json/json.h>

#include <functional>
#include <string>

#include "publiclib/network/CGIRequester.h"

class VideoJsonCGI {
 public:
  // Answer errors: no JSON object, unreadable JSON or a bad "s", a missing
  // field, a bad value, an unknown download type.
  enum { kErrNoJson = 2, kErrUnreadable = 3, kErrField = 4, kErrValue = 5, kErrDlType = 6 };

  // The JSON video host, shared by both clients.
  static std::string s_jsonVideoHost;

  virtual ~VideoJsonCGI() {}
  VideoJsonCGI(const VideoJsonCGI&) = delete;
  VideoJsonCGI& operator=(const VideoJsonCGI&) = delete;

  virtual int Go(const char* context) = 0;
  // True for error codes that mean a stale time or token: 85 (any sub
  // error), -7 to -1, 50, 52, 64 and 70.
  static bool NeedToRetry(int err, int subErr);

  // A member of an object, null for a missing member or a non-object.
  static const Json::Value& Member(const Json::Value& v, const char* name);
  // Whole seconds of a decimal text: 0 for junk, clamped to the int range.
  static int Seconds(const std::string& text);

  // The message texts and rules that differ between the two clients.
  struct Texts {
    const char* fn;        // function name of the messages
    const char* sInvalid;  // message for a bad "s", null for none
    int sInvalidCode;      // code for a bad "s"
    const char* cgiError;  // message for "s" other than "o"
    bool defaultCode50;    // the error code becomes 50 before em is read
    const char* subField;  // sub error field after "type"
  };

  int m_errorCode = 0;
  std::string m_errorMsg;
  int m_subError = 0;
  bool m_retryAllowed = true;

 protected:
  explicit VideoJsonCGI(const Texts& texts);

  // Posts body to path on the JSON video host; the context is stored before
  // the start (a request that cannot start completes inside Go).
  int Start(const char* path, const std::string& body, const char* context);
  // Reads an answer and ends the request: the envelope, then for "s" "o"
  // body(root), which fills *result and gives the code (0 success). A JsonCpp
  // exception counts as kErrUnreadable. The listener gets the code with
  // result (null unless 0), or the one retry starts (then 2 is returned).
  int ReadAnswer(const char* data, int len, const std::function<int(const Json::Value&)>& body,
                 const void* result);
  // Reads an answer and ends the request; the error code (2 while retrying).
  virtual int Parse(const char* data, int len) = 0;
  // The listener call of the client.
  virtual void Report(int err, const void* result) = 0;
  static void OnCompleted(void* user, int err, const char* data, int len);

  std::string m_context;

 private:
  static constexpr int kRetrying = -1000;
  // The envelope into root: 0 for "s" "o", kRetrying when the answer asks for
  // the one retry, else the error code to report.
  int ReadEnvelope(const char* data, int len, Json::Value& root);
  // Ends a request with code (see ReadAnswer).
  int Finish(int code, const void* result);
  Texts m_texts;
  // Last, so that it is destroyed first: no completion runs after it.
  publiclib::CGIRequester m_req;
};
