/*
 * Pins down the wire format of four peer messages byte by byte, then checks that unknown commands,
 * short input and oversized records are refused. The golden tests fill a record, let
 * ClientProtocolAdapter build the packet and compare it with hand-written hex; the two request
 * tests also parse it back. The len argument goes in as buffer capacity and comes out as packet
 * length, so it must be set again before a call that needs the full capacity. The last test sends
 * through FakeNet, which keeps the bytes in memory.
 */
#include "p2p/p2pvfs/ClientProtocolAdapter.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "p2p/p2pvfs/P2PBitmapHelper.h"
#include "p2p/p2pvfs/P2PUploadHelper.h"
#include "support/hex_bytes.h"

namespace {

using testsupport::hexBytes;
using testsupport::toHex;

// The range is half-open: Hex(out, 13, 35) prints 22 bytes. A `to` below `from` would turn into a
// huge size_t.
std::string Hex(const char* p, int from, int to) {
  return toHex(reinterpret_cast<const uint8_t*>(p) + from, static_cast<size_t>(to - from));
}

// Records what would go out on the UDP socket.
struct FakeNet {
  // The helpers take the network type as a template parameter, so matching their call is enough.
  // The bytes are copied, replacing those of the previous call, and can be examined after the
  // helper has returned.
  int UDP_SendtoData(const char* ip, unsigned short port, const char* data, int len) {
    sent.assign(data, data + len);
    lastIp = ip;
    lastPort = port;
    return 0;
  }
  std::vector<char> sent;
  std::string lastIp;
  unsigned short lastPort = 0;
};

TEST(ClientProtocolAdapter, BitmapRequestGoldenAndReadBack) {
  P2PBitmapInfo info;
  info.serial = 0x5A17;
  info.tptFileId = 7;
  info.blockCount = 20;
  info.startBlock = 99;  // the writer always sends 0
  char out[1024];
  int len = sizeof(out);
  ASSERT_EQ(0, ClientProtocolAdapter::constructBitmapRequest(info, out, len));
  ASSERT_EQ(67, len);
  // The little-endian length after FE leaves out the first three bytes: 67 - 3 = 64 = 0x40. The
  // serial appears twice after the command byte. The other golden packets follow the same two
  // rules.
  EXPECT_EQ("FE 40 00 00 00 E0 41 17 5A 17 5A 00 00", Hex(out, 0, 13));
  // All little-endian here: file id at offset 17, block count at 27, start block at 31.
  EXPECT_EQ("00 00 00 00 07 00 00 00 04 00 00 00 00 0B 14 00 00 00 00 00 00 00", Hex(out, 13, 35));
  EXPECT_EQ("00 00 00", Hex(out, 35, 38));  // B = 3 zero bytes
  std::string tail = "00 00 00 18";
  for (int i = 0; i < 25; ++i) tail += " 00";
  EXPECT_EQ(tail, Hex(out, 38, 67));

  P2PBitmapInfo back;
  ASSERT_EQ(0, ClientProtocolAdapter::resloveBitmapRequest(out, len, back));
  EXPECT_EQ(0x5A17u, back.serial);
  EXPECT_EQ(7u, back.tptFileId);
  EXPECT_EQ(0u, back.startBlock);
  EXPECT_EQ(20u, back.blockCount);
}

TEST(ClientProtocolAdapter, BitmapResponseGolden) {
  P2PBitmapInfo info;
  info.serial = 0x12345;  // only the low 16 bits travel
  info.startBlock = 8;
  info.blockCount = 20;
  info.bitmapLen = 3;
  info.bitmap[0] = 0xF0;
  info.bitmap[1] = 0x0F;
  info.bitmap[2] = 0x80;
  char out[1024];
  int len = sizeof(out);
  ASSERT_EQ(0, ClientProtocolAdapter::constructBitmapResponse(info, out, len));
  // The map starts at offset 33, so three map bytes give 36.
  ASSERT_EQ(36, len);
  EXPECT_EQ(
      "FE 21 00 00 00 DE C5 45 23 45 23 00 00"
      " 00 00 00 00 00 01 04 00 00 00 00 0B 14 00 00 00 08 00 00 00 F0 0F 80",
      Hex(out, 0, len));
}

TEST(ClientProtocolAdapter, DataRequestGoldenAndReadBack) {
  P2PDataInfo info;
  info.serial = 0x0102;
  info.tptFileId = 0x0A0B0C0D;
  info.blockId = 5;
  info.pieceId = 10;
  info.pieceCount = 3;
  char out[2048];
  int len = sizeof(out);
  ASSERT_EQ(0, ClientProtocolAdapter::constructDataRequest(info, out, len));
  ASSERT_EQ(53, len);
  // The file id is big-endian here, unlike in the bitmap request, while the count and the pairs
  // are little-endian. Each piece carries its own 8-byte block and piece pair, (5,10), (5,11),
  // (5,12), which makes 29 + 3 * 8 = 53 bytes.
  EXPECT_EQ(
      "FE 32 00 00 00 DE CC 02 01 02 01 00 00 03 00 00 00 00 00 00 00 00 00 00 00 0A 0B 0C 0D"
      " 05 00 00 00 0A 00 00 00 05 00 00 00 0B 00 00 00 05 00 00 00 0C 00 00 00",
      Hex(out, 0, len));
  P2PDataInfo back;
  ASSERT_EQ(0, ClientProtocolAdapter::resloveDataRequest(out, len, back));
  EXPECT_EQ(0x0102u, back.serial);
  EXPECT_EQ(3u, back.pieceCount);
  EXPECT_EQ(0x0A0B0C0Du, back.tptFileId);
  EXPECT_EQ(5u, back.blockId);
  // The reader reports the piece number of the first pair; the rest follow from the count.
  EXPECT_EQ(10u, back.pieceId);
}

TEST(ClientProtocolAdapter, DataResponseGolden) {
  P2PDataInfo info;
  info.serial = 0xBEEF;
  info.tptFileId = 0x11223344;
  info.blockId = 0x01020304;
  info.pieceId = 70000;  // 70000 mod 65536 = 4464 = 0x1170
  info.dataLen = 1024;
  for (int i = 0; i < 1024; ++i) info.data[i] = static_cast<char>(i);
  char out[2048];
  int len = sizeof(out);
  ASSERT_EQ(0, ClientProtocolAdapter::constructDataResponse(info, out, len));
  ASSERT_EQ(1052, len);
  // Block, piece, data length and file id are big-endian in this message, and the payload starts
  // at offset 28.
  EXPECT_EQ("FE 19 04 00 00 DE C7 EF BE EF BE 00 00 00 01 02 03 04 11 70 00 00 04 00 11 22 33 44",
            Hex(out, 0, 28));
  EXPECT_EQ(0, memcmp(info.data, out + 28, 1024));
}

TEST(ClientProtocolAdapter, HeadCommandsAndShortOrHostileInput) {
  const struct {
    unsigned char cmd;
    int result, head;
  } cmds[] = {{0x41, 0, 10001}, {0xC5, 0, 10002}, {0xCC, 0, 10003}, {0xC7, 0, 10004},
              {0x0C, 0, 10005}, {0x8B, 1, -1},    {0x00, 1, -1},    {0xFF, 1, -1}};
  for (const auto& c : cmds) {
    char pkt[13] = {0};
    pkt[6] = static_cast<char>(c.cmd);
    // Reset for each row, so that -1 afterwards proves an unknown command left it alone.
    int head = -1;
    EXPECT_EQ(c.result, ClientProtocolAdapter::resloveProtocolHeadCmd(pkt, 13, head)) << int(c.cmd);
    EXPECT_EQ(c.head, head);
    EXPECT_EQ(2, ClientProtocolAdapter::resloveProtocolHeadCmd(pkt, 12, head));
  }
  int head = 0;
  EXPECT_EQ(2, ClientProtocolAdapter::resloveProtocolHeadCmd(nullptr, 100, head));

  // Requests shorter than their fields are refused, never read past.
  std::vector<char> req(34, 0x7F);
  P2PBitmapInfo bitmap;
  // The start block ends at offset 35, so 34 bytes are one short.
  EXPECT_EQ(2, P2PBitmapHelper::acceptBitmapRequest(req.data(), 34, bitmap));
  EXPECT_EQ(0u, bitmap.blockCount);
  req.resize(35, 0x7F);
  EXPECT_EQ(0, P2PBitmapHelper::acceptBitmapRequest(req.data(), 35, bitmap));
  req.resize(36);
  P2PDataInfo data;
  // One complete pair ends at 29 + 8 = 37 bytes, the shortest request taken.
  EXPECT_EQ(2, P2PUploadHelper::acceptDataRequest(req.data(), 36, data));
  EXPECT_EQ(2, P2PUploadHelper::acceptDataRequest(nullptr, 100, data));
  req.resize(37, 0x7F);
  EXPECT_EQ(0, P2PUploadHelper::acceptDataRequest(req.data(), 37, data));
  // Hostile values come through as they are, for the geometry checks above.
  EXPECT_EQ(0x7F7F7F7Fu, data.pieceCount);

  // Writers never pass the capacity, whatever the record says.
  char out[2048];
  int len = sizeof(out);
  P2PBitmapInfo huge;
  // Rounding up to bytes in 32 bits would wrap: 0xFFFFFFFF + 7 becomes 6, which gives no map bytes
  // and a size that seems to fit.
  huge.blockCount = 0xFFFFFFFFu;
  EXPECT_EQ(2, ClientProtocolAdapter::constructBitmapRequest(huge, out, len));
  huge.blockCount = 7681;  // 64 + 961 > 1024
  // The accepted call below reuses this value, so a refusal must leave the capacity in place.
  len = 1024;
  EXPECT_EQ(2, ClientProtocolAdapter::constructBitmapRequest(huge, out, len));
  huge.blockCount = 7680;
  EXPECT_EQ(0, ClientProtocolAdapter::constructBitmapRequest(huge, out, len));
  // 33 + 992 = 1025, one byte too many.
  huge.bitmapLen = 992;
  len = 1024;
  EXPECT_EQ(2, ClientProtocolAdapter::constructBitmapResponse(huge, out, len));
  huge.bitmapLen = -1;
  EXPECT_EQ(2, ClientProtocolAdapter::constructBitmapResponse(huge, out, len));
  // One map byte makes a 34-byte packet, so this refusal is not about the packet outgrowing the
  // buffer.
  len = 1023;
  huge.bitmapLen = 1;
  EXPECT_EQ(2, ClientProtocolAdapter::constructBitmapResponse(huge, out, len));
  P2PDataInfo big;
  // 29 + 253 * 8 = 2053 is over 2048, while 252 pairs give 2045.
  big.pieceCount = 253;
  len = 2048;
  EXPECT_EQ(2, ClientProtocolAdapter::constructDataRequest(big, out, len));
  // Times 8 in 32 bits this would wrap to -8 and look small enough.
  big.pieceCount = 0xFFFFFFFFu;
  EXPECT_EQ(2, ClientProtocolAdapter::constructDataRequest(big, out, len));
  big.pieceCount = 252;
  EXPECT_EQ(0, ClientProtocolAdapter::constructDataRequest(big, out, len));
  // 28 + 2021 = 2049, again one byte over.
  big.dataLen = 2021;
  len = 2048;
  EXPECT_EQ(2, ClientProtocolAdapter::constructDataResponse(big, out, len));
  big.dataLen = 1 << 30;
  EXPECT_EQ(2, ClientProtocolAdapter::constructDataResponse(big, out, len));
  EXPECT_EQ(2, ClientProtocolAdapter::constructDataResponse(big, nullptr, len));
}

TEST(ClientProtocolAdapter, HelpersSendOnlyWhatCouldBeBuilt) {
  FakeNet net;
  P2PBitmapInfo info;
  info.serial = 3;
  info.bitmapLen = 1;
  info.bitmap[0] = 0x80;
  EXPECT_EQ(0, P2PBitmapHelper::sendBitmapResponse(&net, "127.0.0.1", 4000, info));
  EXPECT_EQ(34u, net.sent.size());
  EXPECT_EQ("127.0.0.1", net.lastIp);
  EXPECT_EQ(4000, net.lastPort);
  // A bare nullptr has no type to deduce from, so the network type is spelled out.
  EXPECT_EQ(2, P2PBitmapHelper::sendBitmapResponse<FakeNet>(nullptr, "127.0.0.1", 1, info));
  EXPECT_EQ(2, P2PBitmapHelper::sendBitmapResponse(&net, nullptr, 1, info));

  // Without this the 34 bytes sent above would hide whether the refused request sent anything.
  net.sent.clear();
  info.blockCount = 8000;  // 64 + 1000 bytes: does not fit the 1024-byte buffer
  EXPECT_EQ(2, P2PBitmapHelper::sendBitmapRequest(&net, "127.0.0.1", 4000, info));
  EXPECT_TRUE(net.sent.empty());

  P2PDataInfo data;
  data.dataLen = 10;
  EXPECT_EQ(0, P2PUploadHelper::sendDataResponse(&net, "127.0.0.1", 4001, data));
  EXPECT_EQ(38u, net.sent.size());
  data.pieceCount = 2;
  EXPECT_EQ(0, P2PUploadHelper::sendDataRequest(&net, "127.0.0.1", 4001, data));
  // 29 + 2 * 8 = 45: the request size follows the piece count and ignores dataLen.
  EXPECT_EQ(45u, net.sent.size());
}

}  // namespace
