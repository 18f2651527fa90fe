/*
 * Pins the wire format of the punch protocol by comparing encoded messages with literal bytes and
 * by decoding handwritten datagrams. The bytes are written as hex text: Str builds string fields,
 * and DecodeHex turns a line of hex into bytes, runs Decode and checks its result code. In a
 * field's head byte the high nibble is the tag and the low nibble the type, so a changed tag,
 * width or default shows up as a byte difference. The last test sorts rejected input into bad
 * head, bad body and ignored.
 */
#include "p2p/p2pservice/punchservice/PunchProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex_bytes.h"

using namespace punchservice::PunchProtocol;
using testsupport::hexBytes;
using testsupport::toHex;

namespace {

// "1.2.3.4" as a short Mox string at `tagNibble`.
std::string Str(const char* headByte, const std::string& text) {
  std::string hex = std::string(headByte) + " ";
  char n[4];
  snprintf(n, sizeof(n), "%02X", static_cast<unsigned>(text.size()));
  hex += n;
  for (unsigned char c : text) {
    snprintf(n, sizeof(n), " %02X", c);
    hex += n;
  }
  return hex + " ";
}

// Uses EXPECT because an ASSERT cannot return from a function with a return value. After a
// mismatch the caller still gets whatever Decode left in r.
Received DecodeHex(const std::string& hex, DecodeResult expected) {
  const std::vector<uint8_t> b = hexBytes(hex);
  Received r;
  EXPECT_EQ(Decode(b.data(), b.size(), r), expected) << hex;
  return r;
}

}  // namespace

TEST(PunchProtocol, ClientMessagesGolden) {
  LoginReq login;
  login.uin = 200;
  // 1A opens the head struct at tag 1, 10 01 is version 1, 2C is cmd 0 in the form without a value
  // byte, and 0B closes the head. Then 21 00 C8 is uin 200 in two bytes.
  EXPECT_EQ(toHex(Encode(login)), "1A 10 01 2C 0B 21 00 C8");

  LoginReq logout;
  logout.head.cmd = PUNCH_CMD_LOGOUT;
  logout.uin = 200;
  EXPECT_EQ(toHex(Encode(logout)), "1A 10 01 20 03 0B 21 00 C8");

  // A uin of 2^31 or more takes the 64-bit form.
  login.uin = 0x80000000u;
  EXPECT_EQ(toHex(Encode(login)), "1A 10 01 2C 0B 23 00 00 00 00 80 00 00 00");

  HeartbeatReq hb;
  hb.uin = 200;
  hb.punches = 1;
  hb.goodAcks = 0;
  hb.serverRelays = 300;
  // Each counter takes the shortest form that holds it: 1 is 30 01, 0 is just 4C, and 300 is 51 01
  // 2C.
  EXPECT_EQ(toHex(Encode(hb)), "1A 10 01 20 05 0B 21 00 C8 30 01 4C 51 01 2C");

  RelayDataReq relay;
  relay.serial = 5;
  relay.ip = "10.0.0.1";
  relay.port = 8000;
  relay.uin = 300;
  relay.ip2 = "203.0.113.9";
  relay.port2 = 40000;
  // Port 8000 fits a signed 16-bit field (41 1F 40), but 40000 exceeds 32767 and needs the 32-bit
  // form (72 00 00 9C 40).
  EXPECT_EQ(toHex(Encode(relay)),
            toHex(hexBytes("1A 10 01 20 0B 0B 20 05 " + Str("36", "10.0.0.1") +
                           "41 1F 40 51 01 2C " + Str("66", "203.0.113.9") + "72 00 00 9C 40")));

  RelayAck ack;
  ack.head.cmd = PUNCH_CMD_DIRECT_RELAY_ACK;
  ack.serial = 5;
  EXPECT_EQ(toHex(Encode(ack)), "1A 10 01 20 0C 0B 20 05 3C");
}

TEST(PunchProtocol, ServerMessagesDecode) {
  // Login answer with errcode -2, its ip and port read and kept.
  Received r = DecodeHex("1A 10 01 20 01 0B 20 FE " + Str("36", "1.2.3.4") + "41 1F 40", DECODE_OK);
  EXPECT_EQ(r.head.cmd, PUNCH_CMD_LOGIN_RSP);
  // The single byte FE has to be sign-extended, or this would read 254.
  EXPECT_EQ(r.answer.errcode, -2);
  EXPECT_EQ(r.answer.ip, "1.2.3.4");
  EXPECT_EQ(r.answer.port, 8000);

  // A redirect, and the encoder of server answers agrees with it.
  ServerAnswer redirect;
  redirect.head.cmd = PUNCH_CMD_REDIRECT;
  redirect.ip = "127.0.0.3";
  redirect.port = 8001;
  const std::vector<uint8_t> bytes = Encode(redirect);
  EXPECT_EQ(toHex(bytes),
            toHex(hexBytes("1A 10 01 20 02 0B 2C " + Str("36", "127.0.0.3") + "41 1F 41")));
  ASSERT_EQ(Decode(bytes.data(), bytes.size(), r), DECODE_OK);
  EXPECT_EQ(r.answer.ip, "127.0.0.3");
  EXPECT_EQ(r.answer.port, 8001);

  // A relay request whose uin arrives in the 64-bit form keeps its low bits;
  // fields with higher tags after the body are skipped.
  r = DecodeHex("1A 10 01 20 07 0B 20 09 " + Str("36", "10.0.0.1") + "41 1F 40 " +
                    "53 00 00 00 01 00 00 01 2C " + Str("66", "203.0.113.9") + "72 00 00 9C 40 " +
                    "80 07",
                DECODE_OK);
  EXPECT_EQ(r.relay.head.cmd, PUNCH_CMD_RELAY_DATA);
  EXPECT_EQ(r.relay.serial, 9);
  // The eight bytes hold 2^32 + 300, of which the low 32 bits are 300.
  EXPECT_EQ(r.relay.uin, 300u);
  EXPECT_EQ(r.relay.ip2, "203.0.113.9");
  EXPECT_EQ(r.relay.port2, 40000);

  r = DecodeHex("1A 10 01 20 08 0B 20 05 30 07", DECODE_OK);
  EXPECT_EQ(r.ack.serial, 5);
  EXPECT_EQ(r.ack.result, 7);
}

TEST(PunchProtocol, MalformedAndIgnoredDatagrams) {
  struct Case {
    const char* name;
    std::string hex;
    DecodeResult expected;
  } const cases[] = {
      {"empty head struct", "1A 0B 21 00 C8", DECODE_BAD_HEAD},
      {"head without cmd", "1A 10 01 0B", DECODE_BAD_HEAD},
      {"no head at tag 1", "21 00 C8", DECODE_BAD_HEAD},
      {"head cut short", "1A 10", DECODE_BAD_HEAD},
      {"head is not a struct", "10 01 21 00 C8", DECODE_BAD_HEAD},
      {"heartbeat answer without ip and port", "1A 10 01 20 06 0B 2C", DECODE_BAD_BODY},
      {"login answer with a string errcode", "1A 10 01 20 01 0B 26 01 30 36 01 31 41 1F 40",
       DECODE_BAD_BODY},
      {"relay with a 64-bit port", "1A 10 01 20 0B 0B 20 05 36 01 31 43 00 00 00 00 00 00 1F 40",
       DECODE_BAD_BODY},
      {"ack without result", "1A 10 01 20 0C 0B 20 05", DECODE_BAD_BODY},
      {"string longer than the datagram", "1A 10 01 20 01 0B 2C 36 40 31", DECODE_BAD_BODY},
      {"login (cmd 0)", "1A 10 01 2C 0B 21 00 C8", DECODE_IGNORED},
      {"logout (cmd 3)", "1A 10 01 20 03 0B 21 00 C8", DECODE_IGNORED},
      {"cmd 4", "1A 10 01 20 04 0B", DECODE_IGNORED},
      {"heartbeat (cmd 5)", "1A 10 01 20 05 0B 21 00 C8 30 01 4C 5C", DECODE_IGNORED},
      {"cmd 13", "1A 10 01 20 0D 0B", DECODE_IGNORED},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, since the check inside DecodeHex reports the same source line
    // for all rows.
    SCOPED_TRACE(c.name);
    DecodeHex(c.hex, c.expected);
  }
  Received r;
  // Called directly because data() of an empty vector need not be null.
  EXPECT_EQ(Decode(nullptr, 0, r), DECODE_BAD_HEAD);
}
