// A peer's bitmap and data requests as they arrive on the wire, built with
// the peer codec (the start block, which the codec leaves zero, is filled in).
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "p2p/p2pvfs/ClientProtocolAdapter.h"

namespace p2ptest {

// Four bytes of s at `at` (the caller checked they are there), big-endian.
inline uint32_t BE32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
         uint32_t(uint8_t(s[at + 2])) << 8 | uint32_t(uint8_t(s[at + 3]));
}

inline std::string BitmapReq(uint32_t tpt, uint32_t start, uint32_t count) {
  P2PBitmapInfo info;
  info.serial = 9;
  info.tptFileId = tpt;
  info.blockCount = count;
  char buf[kP2PBitmapBufSize];
  int len = sizeof(buf);
  EXPECT_EQ(0, ClientProtocolAdapter::constructBitmapRequest(info, buf, len));
  for (int i = 0; i < 4; ++i) buf[31 + i] = char((start >> (8 * i)) & 0xFF);  // LE start block
  return std::string(buf, size_t(len));
}

inline std::string DataReq(uint32_t tpt, uint32_t block, uint32_t piece, uint32_t count) {
  P2PDataInfo info;
  info.serial = 3;
  info.tptFileId = tpt;
  info.blockId = block;
  info.pieceId = piece;
  info.pieceCount = count;
  char buf[kP2PDataBufSize];
  int len = sizeof(buf);
  EXPECT_EQ(0, ClientProtocolAdapter::constructDataRequest(info, buf, len));
  return std::string(buf, size_t(len));
}

// A data response as a peer reads it: block number, piece number and
// payload length (big-endian at 14, 18 and 20), the payload after the
// 28-byte head. False for a datagram that is not one.
struct PieceAnswer {
  uint32_t block = 0;
  uint32_t piece = 0;
  uint32_t length = 0;
  std::string data;
};

inline bool ReadPieceAnswer(const std::string& d, PieceAnswer* out) {
  if (d.size() < 28 || uint8_t(d[6]) != P2P_CMD_DATA_RSP) return false;
  out->block = BE32(d, 14);
  out->piece = uint32_t(uint8_t(d[18])) << 8 | uint8_t(d[19]);
  out->length = BE32(d, 20);
  out->data = d.substr(28);
  return true;
}

}  // namespace p2ptest
