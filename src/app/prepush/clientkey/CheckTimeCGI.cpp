/*
 * Runs the server-time request on top of CGIRequester. Go sets the URL and the callback, the
 * completion parses the answer into the process-wide time and rand string, and Stop cuts a request
 * short.
 */
#include "app/prepush/clientkey/CheckTimeCGI.h"

#include <stdlib.h>

#include "app/prepush/clientkey/CSyncTime.h"
#include "app/prepush/clientkey/ClientKeyHelper.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/TcpLayer.h"

std::string CheckTimeCGI::s_videoInfoHost = "vv.vidhub.invalid";

CheckTimeCGI::CheckTimeCGI() {
  m_method = HTTP_GET;
  m_maxTries = 3;
  m_timeout = 3000;
  m_recvBufSize = 0x8000;
}

int CheckTimeCGI::Go() {
  // A URL that varies between requests keeps an HTTP cache from answering with an old time.
  const long r = random();
  SetURL("http://" + s_videoInfoHost + "/checktime?otype=xml&randum=" + std::to_string(r));
  m_headers.clear();
  m_callback = &CheckTimeCGI::OnCheckTimeCompleted;
  m_user = this;
  // Set before the send, since the completion may run on the other thread before Go returns and
  // its result must not be overwritten.
  m_lastResult.store(-1);
  return CGIRequester::Go();
}

void CheckTimeCGI::Stop() {
  publiclib::TcpLayer* layer = publiclib::Singleton<publiclib::TcpLayer>::m_pInstance.load();
  if (layer == nullptr) {
    Reset();
    return;
  }
  publiclib::AutoLock lock(layer->GetLock());
  Reset();
}

void CheckTimeCGI::OnCheckTimeCompleted(void* user, int err, const char* data, int len) {
  if (user == nullptr) return;
  CheckTimeCGI* self = static_cast<CheckTimeCGI*>(user);
  const int result = ParseCheckTimeResult(err, data, len);
  // Reset frees the buffers, so parsing comes first. The result is stored last: whoever sees it
  // finds the link already released.
  self->Reset();
  self->m_lastResult.store(result);
}

int CheckTimeCGI::ParseCheckTimeResult(int err, const char* data, int len) {
  if (err != 0 || data == nullptr || len <= 0) return 2;
  const CSyncTime answer(data, static_cast<size_t>(len));
  if (!answer.IsSuccess()) return 0;
  // A missing or unusable time keeps the last good one.
  const int64_t t = answer.GetTime();
  if (t > 0) SetServerTime(t);
  SetRandStr(answer.GetRandFlagStr());
  return 0;
}
