// The prepush server's side of its protocol for tests: answer frames as the
// server sends them and the client's query read back from its frame.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "app/prepush/PrepushProtocol.h"
#include "publiclib/videocomm/CVideoPacket.h"

namespace testsupport {

// An access-packet frame of command cmd around body (the test fails when it
// does not encode).
inline std::string PrepushFrame(uint16_t cmd, const std::string& body) {
  std::string frame;
  EXPECT_TRUE(prepush_protocol::EncodeFrame(cmd, 3, 1, body, frame));
  return frame;
}

// The frame of a query answer.
inline std::string PrepushAnswer(const PrePush::PrePushResp& resp) {
  return PrepushFrame(PREPUSH_QUERY_CMD, prepush_protocol::EncodeBody(resp));
}

// Takes one whole access-packet frame off the front of in; a length no
// frame may have drops what was received.
inline bool TakeFrame(std::string& in, std::string* frame) {
  if (in.size() < 5) return false;
  const uint32_t len =
      prepush_protocol::FrameLength(reinterpret_cast<const unsigned char*>(in.data()));
  if (len < 5) {
    in.clear();
    return false;
  }
  if (in.size() < len) return false;
  *frame = in.substr(0, len);
  in.erase(0, len);
  return true;
}

// A received frame's header and query body; false when the frame does not
// decode.
inline bool ParsePrepushQuery(const std::string& bytes, CVideoPacket& packet,
                              PrePush::PrePushReq& req) {
  if (packet.set_packet(reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<uint32_t>(bytes.size())) != 0 ||
      packet.decode() != 0)
    return false;
  loam::MoxInputStream<loam::BufferReader> is(packet.payload.data(), packet.payload.size());
  try {
    req.readFrom(is);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace testsupport
