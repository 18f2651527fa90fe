// Peer packets: the 13-byte header opened by the frame byte 0xFE, the
// command bytes, and the bitmap and piece-data requests and responses of the
// upload side. Stateless static functions over caller buffers, callable from
// any thread. Byte orders are per field (the header and most counts
// little-endian, the length words and the data-response fields big-endian).
// Results: 0 success, 1 unknown command, 2 missing pointer, short packet or
// insufficient buffer. Writers never write past the capacity given; readers
// never read past the datagram.
#pragma once

#include <stdint.h>

struct P2PBitmapInfo {
  uint32_t serial = 0;  // from the 16-bit serial of the request
  uint32_t tptFileId = 0;
  uint32_t startBlock = 0;
  uint32_t blockCount = 0;
  unsigned char bitmap[1024] = {0};  // most significant bit first
  int bitmapLen = 0;
};

struct P2PDataInfo {
  uint32_t serial = 0;
  uint32_t tptFileId = 0;
  uint32_t blockId = 0;
  uint32_t pieceId = 0;  // first piece asked for; in a response the piece carried
  uint32_t pieceCount = 0;
  char data[2048] = {0};
  int dataLen = 0;
};

// Command bytes (offset 6) and the head commands they map to.
enum P2PCommandByte : unsigned char {
  P2P_CMD_REQ_HELLO = 0x0C,
  P2P_CMD_BITMAP_REQ = 0x41,
  P2P_CMD_QRY_SEEDS_RSP = 0x8B,
  P2P_CMD_BITMAP_RSP = 0xC5,
  P2P_CMD_DATA_RSP = 0xC7,
  P2P_CMD_DATA_REQ = 0xCC,
};
enum P2PHeadCommand {
  P2P_HEAD_BITMAP_REQ = 10001,
  P2P_HEAD_BITMAP_RSP = 10002,
  P2P_HEAD_DATA_REQ = 10003,
  P2P_HEAD_DATA_RSP = 10004,
  P2P_HEAD_HELLO = 10005,
};

const unsigned char kP2PFrameByte = 0xFE;
const int kP2PHeaderLen = 13;
// Shortest requests whose fields the readers take.
const int kP2PBitmapRequestMinLen = 35;
const int kP2PDataRequestMinLen = 37;
// Buffers of the send functions.
const int kP2PBitmapBufSize = 1024;
const int kP2PDataBufSize = 2048;

class ClientProtocolAdapter {
 public:
  // Head command of byte 6: 0; 1 for an unlisted byte; 2 for null data or
  // 12 bytes or fewer.
  static int resloveProtocolHeadCmd(const char* data, int len, int& headCmd);

  // Readers: 2 for null data or a request shorter than its fields (35 /
  // 37 bytes); info keeps what it held then.
  static int resloveBitmapRequest(const char* data, int len, P2PBitmapInfo& info);
  static int resloveDataRequest(const char* data, int len, P2PDataInfo& info);
  // No part of the daemon reads bitmap responses. 0.
  static int resloveBitmapResponse(const char* data, int len, P2PBitmapInfo& info);

  // Writers: len carries the capacity of out on entry and the packet length
  // on return. 2 when out is null, the capacity is under the minimum (1024
  // bitmap packets, 2048 data packets), the record's length field is out of
  // its range, or the packet would not fit.
  static int constructBitmapRequest(const P2PBitmapInfo& info, char* out, int& len);
  static int constructBitmapResponse(const P2PBitmapInfo& info, char* out, int& len);
  static int constructDataRequest(const P2PDataInfo& info, char* out, int& len);
  static int constructDataResponse(const P2PDataInfo& info, char* out, int& len);
};

// Builds a packet in a BufSize-byte buffer and, when that succeeded, sends
// it with adapter->UDP_SendtoData (its result is not looked at). The
// builder's result; 2 for a null adapter or ip.
template <int BufSize, class Net, class Info>
int P2PBuildAndSend(Net* adapter, const char* ip, unsigned short port, const Info& info,
                    int (*build)(const Info&, char*, int&)) {
  if (adapter == nullptr || ip == nullptr) return 2;
  char buf[BufSize];
  int len = BufSize;
  const int r = build(info, buf, len);
  if (r == 0) adapter->UDP_SendtoData(ip, port, buf, len);
  return r;
}
