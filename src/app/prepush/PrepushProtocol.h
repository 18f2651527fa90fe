// The records of the prepush server protocol: the query (PrePushReq) and its
// answer (PrePushResp) with their resource element, the HLS file-id report
// and its answer, as Mox fields carried in the payload of one access packet
// (CVideoPacket). Shared by the two clients (CPrepushInfoGetter,
// CPrepushInfoReportor), the tests and the fuzz targets; the exchange itself
// (links, time-outs) lives in the clients.
//
// Plain values and pure functions: any thread, no lock, no exception leaves
// them (the Decode* functions catch every decode fault).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "publiclib/mox/MoxInputStream.h"
#include "publiclib/mox/MoxOutputStream.h"
#include "publiclib/mox/MoxStructBase.h"
#include "publiclib/videocomm/CVideoPacket.h"

namespace PrePush {

// One pushed resource: element of the query's tag 3 and the answer's tag 4.
struct PrePushVidResource : loam::MoxStructBase {
  std::string vid;
  int64_t valid_time = 0;  // expiry, seconds since the epoch
  std::string format;
  std::string format_name;
  int32_t is_clip = 0;
  int32_t index = 0;     // clip number, 1-based, when is_clip
  int32_t downtype = 0;  // 1, 2 MP4; 3 HLS
  int64_t fileid = 0;
  int64_t extra = 0;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(vid, 0, true);
    is.read(valid_time, 1, true);
    is.read(format, 2, true);
    is.read(format_name, 3, true);
    is.read(is_clip, 4, true);
    is.read(index, 5, true);
    is.read(downtype, 6, true);
    is.read(fileid, 7, false);
    is.read(extra, 8, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(vid, 0);
    os.write(valid_time, 1);
    os.write(format, 2);
    os.write(format_name, 3);
    os.write(is_clip, 4);
    os.write(index, 5);
    os.write(downtype, 6);
    os.write(fileid, 7);
    os.write(extra, 8);
  }
};

// The query body.
struct PrePushReq {
  int32_t platform = 0;
  std::string guid;
  int32_t nat = 0;  // an unsigned 16-bit value
  std::vector<PrePushVidResource> last_resources;
  int64_t local_storage = 0;
  int64_t used = 0;
  int64_t period_write_size = 0;
  int64_t period_upload_size = 0;
  int32_t down_ability = 0;
  int32_t upload_ability = 0;
  int32_t user_mode = 0;
  int32_t cur_upload_ability = 0;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(platform, 0, true);
    is.read(guid, 1, true);
    is.read(nat, 2, true);
    is.read(last_resources, 3, true);
    is.read(local_storage, 4, true);
    is.read(used, 5, true);
    is.read(period_write_size, 6, true);
    is.read(period_upload_size, 7, true);
    is.read(down_ability, 8, true);
    is.read(upload_ability, 9, true);
    is.read(user_mode, 10, true);
    is.read(cur_upload_ability, 11, true);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(platform, 0);
    os.write(guid, 1);
    os.write(nat, 2);
    os.write(last_resources, 3);
    os.write(local_storage, 4);
    os.write(used, 5);
    os.write(period_write_size, 6);
    os.write(period_upload_size, 7);
    os.write(down_ability, 8);
    os.write(upload_ability, 9);
    os.write(user_mode, 10);
    os.write(cur_upload_ability, 11);
  }
};

// The query answer.
struct PrePushResp {
  int32_t is_pre_user_ = 0;
  int32_t is_pre_time_ = 0;
  int32_t errcode = 0;
  int32_t download_mode = 0;
  std::vector<PrePushVidResource> resources;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(is_pre_user_, 0, true);
    is.read(is_pre_time_, 1, true);
    is.read(errcode, 2, true);
    is.read(download_mode, 3, true);
    is.read(resources, 4, true);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(is_pre_user_, 0);
    os.write(is_pre_time_, 1);
    os.write(errcode, 2);
    os.write(download_mode, 3);
    os.write(resources, 4);
  }
};

// More resources than any real answer holds: such an answer is refused.
constexpr size_t kMaxAnswerResources = 4096;

}  // namespace PrePush

// The HLS file-id report body.
struct HlsFileIdReport {
  int32_t platform = 0;
  std::string guid;
  std::vector<int64_t> hlsFileID;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(platform, 0, true);
    is.read(guid, 1, true);
    is.read(hlsFileID, 2, true);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(platform, 0);
    os.write(guid, 1);
    os.write(hlsFileID, 2);
  }
};

// The report answer; read and not used.
struct HlsFileIdReportRsp {
  int32_t result = 0;

  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(result, 0, true);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(result, 0);
  }
};

namespace prepush_protocol {

// The access-packet frame for a message, encoded in place: command cmd,
// head kind, sequence, every other header field 0; a message whose encoding
// is over 0x200000 bytes goes as an empty payload. False when the frame
// cannot be built (out then empty).
template <class M>
bool EncodeMessageFrame(uint16_t cmd, uint8_t headKind, int64_t seq, const M& message,
                        std::string& out) {
  out.clear();
  CVideoPacket packet;
  packet.setCommand(cmd);
  packet.headKind = static_cast<int8_t>(headKind);
  packet.seq = seq;
  return packet.encodeMessageTo(out, message, CVideoPacket::MAX_PACKET_LEN) == 0;
}
// The same for a body already encoded (bytes taken as they are).
bool EncodeFrame(uint16_t cmd, uint8_t headKind, int64_t seq, const std::string& body,
                 std::string& out);
// The Mox encoding of a record; empty on failure.
template <class M>
std::string EncodeBody(const M& message) {
  try {
    loam::MoxOutputStream<loam::BufferWriter> os;
    message.writeTo(os);
    const loam::BufferWriter& w = os.buffer();
    return std::string(reinterpret_cast<const char*>(w.data()), static_cast<size_t>(w.length()));
  } catch (...) {
    return std::string();
  }
}

// The big-endian frame length at bytes 1-4 of at least 5 bytes.
inline uint32_t FrameLength(const unsigned char* data) {
  return static_cast<uint32_t>(data[1]) << 24 | static_cast<uint32_t>(data[2]) << 16 |
         static_cast<uint32_t>(data[3]) << 8 | data[4];
}

// The frame checks of both clients on len bytes: at least 5 bytes, length
// field equal to len, start mark 0x26, end mark 0x28, len at least 17.
bool FrameLooksWhole(const unsigned char* data, uint32_t len);

// Decodes a query answer frame into resp. False when the frame fails its
// checks or the packet does not decode, when the answer lists more than
// kMaxAnswerResources resources, or when a count or size in it passes the
// decode memory bound or memory runs out (resp then at its defaults). A body
// cut short or of the wrong shape is not a failure: the fields read before
// the fault keep their values, the rest their defaults.
bool DecodeQueryAnswer(const unsigned char* data, uint32_t len, PrePush::PrePushResp& resp);
// Decodes a report answer frame: true when the packet decoded (the body's
// faults are ignored).
bool DecodeReportAnswer(const unsigned char* data, uint32_t len, HlsFileIdReportRsp& rsp);

}  // namespace prepush_protocol
