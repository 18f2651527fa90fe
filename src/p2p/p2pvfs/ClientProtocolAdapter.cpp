/*
 * Reads and writes the peer packets field by field at fixed offsets. resloveProtocolHeadCmd
 * classifies a datagram by its command byte; the readers check only pointer and length, so the
 * caller must pick the one that fits the command. Each builder computes the total size, checks it
 * against the capacity, lets PutHeader fill the first 13 bytes and then adds its own fields. All
 * checks come before the first write, so a refused call leaves out and len unchanged.
 */
#include "p2p/p2pvfs/ClientProtocolAdapter.h"

#include <string.h>

#include "p2p/p2pservice/base/P2PByteOrder.h"

namespace {

using p2pbytes::LoadBE32;
using p2pbytes::LoadLE16;
using p2pbytes::LoadLE32;
using p2pbytes::StoreBE16;
using p2pbytes::StoreBE32;
using p2pbytes::StoreLE16;
using p2pbytes::StoreLE32;

// Common header: frame byte, length after the first three bytes, marker,
// command, the 16-bit serial and the same value widened.
void PutHeader(unsigned char* p, int64_t total, unsigned char marker, unsigned char cmd,
               uint32_t serial) {
  memset(p, 0, kP2PHeaderLen);
  p[0] = kP2PFrameByte;
  // The length leaves out the frame byte and its own two bytes: a 33-byte packet stores 30.
  StoreLE16(p + 1, static_cast<uint32_t>(total - 3));
  p[5] = marker;
  p[6] = cmd;
  // Both serial fields carry the low 16 bits only: 0x12345 goes out as 0x2345 twice. The readers
  // take the one at offset 7.
  const uint32_t s16 = serial & 0xFFFFu;
  StoreLE16(p + 7, s16);
  StoreLE32(p + 9, s16);
}

const unsigned char kMarkerBitmapReq = 0xE0;
const unsigned char kMarkerOther = 0xDE;

}  // namespace

int ClientProtocolAdapter::resloveProtocolHeadCmd(const char* data, int len, int& headCmd) {
  // At least 13 bytes, a full header, must be there. headCmd is written only when the command is
  // listed.
  if (data == nullptr || len <= 12) return 2;
  switch (static_cast<unsigned char>(data[6])) {
    case P2P_CMD_BITMAP_REQ:
      headCmd = P2P_HEAD_BITMAP_REQ;
      return 0;
    case P2P_CMD_BITMAP_RSP:
      headCmd = P2P_HEAD_BITMAP_RSP;
      return 0;
    case P2P_CMD_DATA_REQ:
      headCmd = P2P_HEAD_DATA_REQ;
      return 0;
    case P2P_CMD_DATA_RSP:
      headCmd = P2P_HEAD_DATA_RSP;
      return 0;
    case P2P_CMD_REQ_HELLO:
      headCmd = P2P_HEAD_HELLO;
      return 0;
    default:
      return 1;
  }
}

int ClientProtocolAdapter::resloveBitmapRequest(const char* data, int len, P2PBitmapInfo& info) {
  // 35 is the end of the last field read, four bytes at offset 31; a bitmap behind it is not
  // looked at.
  if (data == nullptr || len < kP2PBitmapRequestMinLen) return 2;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  info.serial = LoadLE16(p + 7);
  info.tptFileId = LoadLE32(p + 17);
  info.blockCount = LoadLE32(p + 27);
  info.startBlock = LoadLE32(p + 31);
  return 0;
}

int ClientProtocolAdapter::resloveDataRequest(const char* data, int len, P2PDataInfo& info) {
  if (data == nullptr || len < kP2PDataRequestMinLen) return 2;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  info.serial = LoadLE16(p + 7);
  // Taken as the peer sent it, not compared with the datagram length. Only the first block and
  // piece pair is read, whatever the count.
  info.pieceCount = LoadLE32(p + 13);
  // Big-endian here, while the bitmap request carries the same id little-endian;
  // constructDataRequest matches this.
  info.tptFileId = LoadBE32(p + 25);
  info.blockId = LoadLE32(p + 29);
  info.pieceId = LoadLE32(p + 33);
  return 0;
}

int ClientProtocolAdapter::resloveBitmapResponse(const char*, int, P2PBitmapInfo&) { return 0; }

int ClientProtocolAdapter::constructBitmapRequest(const P2PBitmapInfo& info, char* out, int& len) {
  const int64_t n = info.blockCount;
  // One bit per block, rounded up to bytes: 10 blocks need 2, for a total of 66. The 64-bit type
  // keeps a huge blockCount from wrapping past the capacity check.
  const int64_t b = (n + 7) / 8;
  const int64_t total = 64 + b;
  if (out == nullptr || len < kP2PBitmapBufSize || total > len) return 2;
  unsigned char* p = reinterpret_cast<unsigned char*>(out);
  // PutHeader clears only the header, so the bitmap area and the 29-byte tail need this to go out
  // as zeros.
  memset(p, 0, static_cast<size_t>(total));
  PutHeader(p, total, kMarkerBitmapReq, P2P_CMD_BITMAP_REQ, info.serial);
  StoreLE32(p + 17, info.tptFileId);
  p[21] = 0x04;
  // Counts the two 4-byte words at 27 and 31 plus the bitmap: 10 for 10 blocks.
  StoreBE32(p + 23, static_cast<uint32_t>(8 + b));
  StoreLE32(p + 27, info.blockCount);
  // Start block (31..34) and the bitmap placeholder stay zero.
  p[35 + b + 3] = 0x18;
  len = static_cast<int>(total);
  return 0;
}

int ClientProtocolAdapter::constructBitmapResponse(const P2PBitmapInfo& info, char* out, int& len) {
  const int m = info.bitmapLen;
  // m is bounded by the bitmap array before 33 + m is formed, so the sum cannot overflow and the
  // copy stays inside the record. A 1024-byte buffer takes at most 991 bitmap bytes.
  if (out == nullptr || len < kP2PBitmapBufSize || m < 0 ||
      m > static_cast<int>(sizeof(info.bitmap)) || 33 + m > len)
    return 2;
  unsigned char* p = reinterpret_cast<unsigned char*>(out);
  const int total = 33 + m;
  PutHeader(p, total, kMarkerOther, P2P_CMD_BITMAP_RSP, info.serial);
  static const unsigned char kConst[8] = {0, 0, 0, 0, 0, 1, 4, 0};
  memcpy(p + 13, kConst, sizeof(kConst));
  StoreBE32(p + 21, static_cast<uint32_t>(m + 8));
  StoreLE32(p + 25, info.blockCount);
  StoreLE32(p + 29, info.startBlock);
  memcpy(p + 33, info.bitmap, static_cast<size_t>(m));
  len = total;
  return 0;
}

int ClientProtocolAdapter::constructDataRequest(const P2PDataInfo& info, char* out, int& len) {
  const int64_t k = info.pieceCount;
  // 8 bytes per piece: 3 pieces make 53 bytes, and a 2048-byte buffer holds at most 252 pieces. A
  // count of 0 builds 29 bytes, which resloveDataRequest refuses as too short.
  const int64_t total = 29 + 8 * k;
  if (out == nullptr || len < kP2PDataBufSize || total > len) return 2;
  unsigned char* p = reinterpret_cast<unsigned char*>(out);
  PutHeader(p, total, kMarkerOther, P2P_CMD_DATA_REQ, info.serial);
  StoreLE32(p + 13, info.pieceCount);
  memset(p + 17, 0, 8);
  StoreBE32(p + 25, info.tptFileId);
  // Asks for consecutive pieces of one block: pieceId 4 with count 3 writes pieces 4, 5 and 6,
  // each after the same block id.
  for (int64_t j = 0; j < k; ++j) {
    StoreLE32(p + 29 + 8 * j, info.blockId);
    StoreLE32(p + 33 + 8 * j, info.pieceId + static_cast<uint32_t>(j));
  }
  len = static_cast<int>(total);
  return 0;
}

int ClientProtocolAdapter::constructDataResponse(const P2PDataInfo& info, char* out, int& len) {
  const int d = info.dataLen;
  // The packet must fit as well as the record: with a 2048-byte buffer at most 2020 data bytes
  // pass, though data holds 2048.
  if (out == nullptr || len < kP2PDataBufSize || d < 0 || d > static_cast<int>(sizeof(info.data)) ||
      28 + d > len)
    return 2;
  unsigned char* p = reinterpret_cast<unsigned char*>(out);
  const int total = 28 + d;
  PutHeader(p, total, kMarkerOther, P2P_CMD_DATA_RSP, info.serial);
  p[13] = 0;
  StoreBE32(p + 14, info.blockId);
  // The field has 16 bits, so only the low half of pieceId is carried.
  StoreBE16(p + 18, info.pieceId & 0xFFFFu);
  StoreBE32(p + 20, static_cast<uint32_t>(d));
  StoreBE32(p + 24, info.tptFileId);
  memcpy(p + 28, info.data, static_cast<size_t>(d));
  len = total;
  return 0;
}
