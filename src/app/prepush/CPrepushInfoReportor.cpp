/*
 * Reports the HLS file ids to the report server over one link object that every report reuses.
 * ReportPrepushInfo only starts the connect; the ids are collected, framed and sent from
 * OnConnect, and OnRecv closes the link when a chunk decodes as an answer. The link is the only
 * state kept between reports.
 */
#include "app/prepush/CPrepushInfoReportor.h"

#include "GlobalInfo.h"
#include "app/prepush/PrepushLink.h"
#include "app/prepush/PrepushProtocol.h"
#include "app/prepush/clientkey/ClientKeyHelper.h"
#include "log/LogService.h"
#include "platform/meshcore/meshcoreEx.h"
#include "publiclib/videocomm/CVideoPacket.h"

std::string CPrepushInfoReportor::ReportServerHost = "prepush-report.vidhub.invalid";
std::atomic<int> CPrepushInfoReportor::ReportServerPort{1863};

namespace {
constexpr int kConnectTimeoutMs = 3000;
constexpr int kSendTimeoutMs = 3000;
}  // namespace

CPrepushInfoReportor::CPrepushInfoReportor() {
  m_link.SetOwner(this, &CPrepushInfoReportor::OnConnect, &CPrepushInfoReportor::OnRecv,
                  &CPrepushInfoReportor::OnError, &CPrepushInfoReportor::OnClose, 0);
}

CPrepushInfoReportor::~CPrepushInfoReportor() { m_link.Close(); }

bool CPrepushInfoReportor::ReportPrepushInfo() {
  // The reset step is empty because this class holds no bytes or flags of the old connection.
  const prepush_link::ConnectResult r = prepush_link::Reconnect(
      m_link, ReportServerHost, ReportServerPort.load(), kConnectTimeoutMs, [] {});
  LOG_AT(LOG_INFO, "[proxy-prepush-Monitor] connect prepush server return %d ip:%s", r.code, r.ip);
  return r.code == 0;
}

bool CPrepushInfoReportor::BuildReportFrame(const std::vector<int64_t>& ids, std::string& frame) {
  HlsFileIdReport report;
  report.platform = GetPlatform();
  report.guid = GetUserGUID();
  report.hlsFileID = ids;
  LOG_AT(LOG_INFO, "[proxy-prepush-Monitor] hlsFileID.size=%d platform=%d guid=%s\n",
         static_cast<int>(ids.size()), report.platform, report.guid.c_str());
  return prepush_protocol::EncodeMessageFrame(PREPUSH_FILEID_REPORT_CMD, 3, 1, report, frame);
}

void CPrepushInfoReportor::SendFileIDList() {
  std::vector<int64_t> ids;
  // The ids are read when the connect ends, not when the report was asked for, so the list is that
  // of the later moment.
  GetHLSFileID(ids);
  if (ids.empty()) return;  // nothing to report; the link stays
  std::string frame;
  if (!BuildReportFrame(ids, frame) || !m_link.HasSocket()) return;
  m_link.Send(frame.data(), static_cast<int>(frame.size()), kSendTimeoutMs);
}

void CPrepushInfoReportor::OnConnect(long, int) {
  // The report goes whatever the connect's outcome; a failed link simply
  // takes nothing.
  try {
    SendFileIDList();
  } catch (...) {
  }
}

void CPrepushInfoReportor::OnRecv(long, int err, const char* data, int len) {
  try {
    LOG_AT(LOG_INFO, "[proxy-prepush-Monitor] OnRecv:...errCode =%d\n", err);
    if (err != 0 || data == nullptr || len < 5) return;
    // Each chunk is judged alone.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(data);
    const uint32_t frameLen = prepush_protocol::FrameLength(b);
    // Keeps b[frameLen - 1] below inside the chunk. Bytes after the frame are ignored: of a
    // 50-byte chunk whose length field says 40, the first 40 are judged.
    if (static_cast<uint32_t>(len) < frameLen) return;
    // The minimum length is tested before the end mark, since a length field of 0 would make
    // frameLen - 1 wrap to 4294967295.
    if (b[0] != PACKET_START_MARK || frameLen < CVideoPacket::MIN_PACKET_LEN ||
        b[frameLen - 1] != PACKET_END_MARK) {
      LOG_AT(LOG_ERROR, "[proxy-prepush-Monitor]CVideoPacket::checkPacket failed! data.len:%d",
             len);
      return;
    }
    HlsFileIdReportRsp rsp;
    if (!prepush_protocol::FrameLooksWhole(b, frameLen)) {
      LOG_AT(LOG_DEBUG, "[proxy-prepush-Monitor]check packet failed\n");
    } else if (prepush_protocol::DecodeReportAnswer(b, frameLen, rsp)) {
      LOG_AT(LOG_INFO, "[proxy-prepush-Monitor]  onRecv Decode success close tcp.\n");
      m_link.Close();
      return;
    }
    LOG_AT(LOG_ERROR, "[proxy-prepush-Monitor]CVideoPacket::checkPacket decode failed! data.len:%d",
           len);
  } catch (...) {
  }
}

// A failed link needs no cleanup here: the next ReportPrepushInfo closes it and makes a new
// socket.
void CPrepushInfoReportor::OnError(long, int) {}

void CPrepushInfoReportor::OnClose(long, bool) {}
