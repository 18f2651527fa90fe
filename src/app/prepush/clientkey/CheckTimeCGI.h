// The one server-time request of the prepush start: a GET of the time
// service (3 tries, 3000 ms, 0x8000-byte receive buffer) whose answer stores
// the server time and the rand string (ClientKeyHelper.h). Go and Stop run
// on the prepush start/stop thread with no prepush lock held; the completion
// runs on the TCP layer thread (see CGIRequester for the rules of a request).
#pragma once

#include <atomic>
#include <string>

#include "publiclib/network/CGIRequester.h"

class CheckTimeCGI : public publiclib::CGIRequester {
 public:
  // Host (optionally host:port) of the time, video-information and video-key
  // services.
  static std::string s_videoInfoHost;

  CheckTimeCGI();

  // Sends the time request: 0 when the connect has started, else a CGI code.
  int Go();

  // Ends a request in progress and frees the link and buffers, under the TCP
  // layer's lock so that no completion runs meanwhile; no callback follows.
  void Stop();

  // CGI completion (user is the CheckTimeCGI): parses, then frees the link
  // and buffers so that another Go may follow. Nothing for a null user.
  static void OnCheckTimeCompleted(void* user, int err, const char* data, int len);

  // 2 for a failed request or no data, else 0. Stores the rand string of a
  // successful answer, and its time only when that is positive.
  static int ParseCheckTimeResult(int err, const char* data, int len);

  // What the last completed request's answer gave (ParseCheckTimeResult's
  // code); -1 while none has completed since the last Go.
  int LastResult() const { return m_lastResult.load(); }

 private:
  std::atomic<int> m_lastResult{-1};
};
