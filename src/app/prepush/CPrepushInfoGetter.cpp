/*
 * Asks the prepush server one question per connection and hands the outcome to the owner's
 * callback. QueryPrepushInfo connects the link, OnConnect builds and sends the request, and OnRecv
 * gathers bytes until a whole frame can be decoded. Success leaves through DecodeVideoPacket and
 * failure through DisptchError. Both set m_answered, which makes later connect and receive events
 * do nothing and keeps a query from being reported twice.
 */
#include "app/prepush/CPrepushInfoGetter.h"

#include <string.h>

#include <list>
#include <new>

#include "GlobalInfo.h"
#include "app/prepush/PrepushLink.h"
#include "app/prepush/clientkey/ClientKeyHelper.h"
#include "log/LogService.h"
#include "publiclib/videocomm/CVideoPacket.h"

std::string CPrepushInfoGetter::PrepushServerHost = "prepush.vidhub.invalid";
std::atomic<int> CPrepushInfoGetter::PrepushServerPort{1863};

namespace {
// Local failures share the callback's error argument with the link's own codes: the first is for a
// bad length or mark, the second for a frame that does not decode or an exception in a handler.
constexpr int kFrameRefused = -1;
constexpr int kAnswerUndecodable = -2;
}  // namespace

CPrepushInfoGetter::CPrepushInfoGetter() {
  m_link.SetOwner(this, &CPrepushInfoGetter::OnConnect, &CPrepushInfoGetter::OnRecv,
                  &CPrepushInfoGetter::OnError, &CPrepushInfoGetter::OnClose, 0);
}

CPrepushInfoGetter::~CPrepushInfoGetter() {
  // Cleared first, so an event handled during the close finds no owner to call. The buffer goes
  // after the link because OnRecv writes into it.
  m_pCallback = nullptr;
  m_link.Close();
  ReleaseBuffer();
}

bool CPrepushInfoGetter::QueryPrepushInfo(int cmd) {
  const prepush_link::ConnectResult r = prepush_link::Reconnect(
      m_link, PrepushServerHost, PrepushServerPort.load(), kConnectTimeoutMs, [this, cmd] {
        // State of the previous query must be gone before the new connection's events arrive: a
        // leftover m_answered would make OnConnect return without sending, and leftover bytes
        // would precede the new answer.
        m_cmd = cmd;
        m_recvLen = 0;
        m_answered = false;
      });
  LOG_AT(LOG_INFO, "[prepush]connect prepush server return %d ip:%s", r.code, r.ip);
  return r.code == 0;
}

bool CPrepushInfoGetter::BuildQueryFrame(uint16_t cmd, std::string& frame) {
  PrePush::PrePushReq req;
  req.platform = GetPlatform();
  req.guid = GetUserGUID();
  req.nat = static_cast<uint16_t>(GetNatType());
  std::list<int64_t> ids;
  GlobalInfo::GetLastFileID(ids);
  // Sized first, then filled in list order: ids 7 and 9 become entries 0 and 1.
  req.last_resources.resize(ids.size());
  size_t i = 0;
  for (int64_t id : ids) req.last_resources[i++].fileid = id;
  req.local_storage = GetDiskCacheLimit();
  req.used = GetDiskCacheSum();
  req.period_write_size = GetPeriodWriteSize();
  req.period_upload_size = GetPeriodUploadsizeP2P();  // advances its reference: once per query
  req.down_ability = GetDownloadAbility();
  req.upload_ability = GetMaxUploadAbility();
  req.user_mode = GetUserMode();
  req.cur_upload_ability = GetUploadSpeedLimit();
  LOG_AT(LOG_INFO,
         "platform:%d, guid:%s nat:%d, local_storage:%d, used:%d, down_ability:%d, "
         "upload_ability:%d, user_mode:%d, cur_upload_ability:%d\n",
         req.platform, req.guid.c_str(), req.nat, static_cast<int>(req.local_storage),
         static_cast<int>(req.used), req.down_ability, req.upload_ability, req.user_mode,
         req.cur_upload_ability);
  return prepush_protocol::EncodeMessageFrame(cmd, 3, 1, req, frame);
}

void CPrepushInfoGetter::SendVideoPacket() {
  std::string frame;
  if (!BuildQueryFrame(static_cast<uint16_t>(m_cmd), frame)) return;
  if (!m_link.HasSocket()) return;
  // A failed send gets no answer and so no callback.
  m_link.Send(frame.data(), static_cast<int>(frame.size()), kSendTimeoutMs);
}

void CPrepushInfoGetter::OnConnect(long, int err) {
  try {
    LOG_AT(LOG_INFO, "[prepush]OnConnect return %d", err);
    if (m_answered) return;
    if (err != 0) {
      LOG_AT(LOG_DEBUG, "[prepush]connect failed, errCode = %d.\n", err);
      DisptchError(err);
      return;
    }
    SendVideoPacket();
  } catch (...) {
    DisptchError(kAnswerUndecodable);
  }
}

// Appends a chunk to the receive buffer, dropping what exceeds the largest frame. Growth doubles
// the needed size: 100 bytes into an empty buffer allocate 200, and 150 more need 250 and allocate
// 500, if the limit allows. The cap still fits the data, since n never exceeds room. False means
// the allocation failed and the held bytes are gone.
bool CPrepushInfoGetter::Hold(const char* data, int len) {
  // Past the largest frame nothing more is needed to judge it.
  const int64_t room = static_cast<int64_t>(CVideoPacket::MAX_PACKET_LEN) - m_recvLen;
  const int64_t n = len < room ? len : room;
  if (n <= 0) return true;
  if (m_recvLen + n >= m_recvCapacity) {
    int64_t capacity = 2 * (m_recvLen + n);
    if (capacity > CVideoPacket::MAX_PACKET_LEN) capacity = CVideoPacket::MAX_PACKET_LEN;
    char* grown = new (std::nothrow) char[static_cast<size_t>(capacity)];
    if (grown == nullptr) {
      ReleaseBuffer();
      return false;
    }
    // On the first chunk m_recvBuf is null, which memcpy must not be given.
    if (m_recvLen > 0) memcpy(grown, m_recvBuf, static_cast<size_t>(m_recvLen));
    delete[] m_recvBuf;
    m_recvBuf = grown;
    m_recvCapacity = capacity;
  }
  memcpy(m_recvBuf + m_recvLen, data, static_cast<size_t>(n));
  m_recvLen += n;
  return true;
}

void CPrepushInfoGetter::ReleaseBuffer() {
  delete[] m_recvBuf;
  m_recvBuf = nullptr;
  m_recvLen = 0;
  m_recvCapacity = 0;
}

void CPrepushInfoGetter::OnRecv(long, int err, const char* data, int len) {
  try {
    if (m_answered) return;
    if (err != 0) {
      DisptchError(err);
      return;
    }
    if (data == nullptr || len <= 0 || !Hold(data, len)) return;
    if (m_recvLen < 5) return;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(m_recvBuf);
    const uint32_t frameLen = prepush_protocol::FrameLength(b);
    // A length no frame may have is refused at once; a plausible one is
    // awaited whole.
    const bool impossible = b[0] != PACKET_START_MARK || frameLen < CVideoPacket::MIN_PACKET_LEN ||
                            frameLen > CVideoPacket::MAX_PACKET_LEN;
    if (!impossible && m_recvLen < frameLen) return;
    // The order matters: b[frameLen - 1] is read only once the length is in range and that many
    // bytes are held. For an acceptable length of 40, 30 held bytes wait, while 45 check b[39] and
    // leave 5 undecoded.
    if (impossible || b[frameLen - 1] != PACKET_END_MARK) {
      LOG_AT(LOG_ERROR, "[prepush]CVideoPacket::checkPacket failed! data.len:%d",
             static_cast<int>(m_recvLen));
      DisptchError(kFrameRefused);
      return;
    }
    if (!DecodeVideoPacket(0, m_recvBuf, static_cast<int>(frameLen)))
      DisptchError(kAnswerUndecodable);
  } catch (...) {
    // If the owner's callback threw during a delivery, m_answered is already set, so this closes
    // the link without a second report.
    DisptchError(kAnswerUndecodable);
  }
}

bool CPrepushInfoGetter::DecodeVideoPacket(int error, const char* data, int len) {
  PrePush::PrePushResp resp;
  const unsigned char* frame = reinterpret_cast<const unsigned char*>(data);
  if (len < 0 || !prepush_protocol::FrameLooksWhole(frame, static_cast<uint32_t>(len))) {
    LOG_AT(LOG_DEBUG, "[prepush]check packet failed\n");
    return false;
  }
  if (!prepush_protocol::DecodeQueryAnswer(frame, static_cast<uint32_t>(len), resp)) return false;
  // One answer per query: the link goes before the owner hears of it, so
  // nothing follows the delivery.
  m_answered = true;
  m_link.Close();
  // data points into this buffer, so nothing may read it from here on.
  ReleaseBuffer();
  if (IPrepushInfoCallback* cb = m_pCallback.load()) cb->OnQueryPrepushInfoFinished(error, resp);
  return true;
}

void CPrepushInfoGetter::DisptchError(int error) {
  // Taken before the flag is set: a repeated call still closes and releases but does not notify
  // again.
  const bool first = !m_answered;
  m_answered = true;
  m_link.Close();
  ReleaseBuffer();
  if (!first) return;
  if (IPrepushInfoCallback* cb = m_pCallback.load()) {
    try {
      cb->OnQueryPrepushInfoFinished(error, PrePush::PrePushResp());
    } catch (...) {
      // The owner's fault stays with the owner; the layer thread goes on.
    }
  }
}

void CPrepushInfoGetter::OnError(long, int err) {
  try {
    LOG_AT(LOG_DEBUG, "[prepush]socket error:%d\n", err);
    if (err != 0) DisptchError(err);
  } catch (...) {
  }
}

// Tells the owner nothing and leaves m_answered and the held bytes alone; the next query resets
// them.
void CPrepushInfoGetter::OnClose(long, bool) {
  m_link.Close();
  LOG_AT(LOG_DEBUG, "[prepush]socket close\n");
}
