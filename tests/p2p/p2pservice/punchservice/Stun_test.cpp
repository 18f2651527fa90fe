/*
 * Exercises the STUN codec on memory buffers, without a socket. Messages are either filled in as
 * structs and encoded, or written as hex attributes, wrapped in a header by Message and handed to
 * Parse, which captures std::clog so that a refusal can be matched to its diagnostic. The cases
 * move from a golden request and a full round trip to sizes at and just past each bound, then to
 * what a failed parse leaves in the struct. The last case covers random numbers, credentials and
 * the stream output of addresses and ids.
 */
#include "p2p/p2pservice/punchservice/Stun.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "StunText.h"
#include "support/StreamCapture.h"
#include "support/hex_bytes.h"

using namespace punchservice;
using stuntest::Text;
using testsupport::hexBytes;
using testsupport::toHex;

namespace {

// Zeroing clears each has... flag, and those flags decide what the encoder writes. Without it,
// stack leftovers could switch on attributes the case never set.
StunMessage Empty() {
  StunMessage m;
  memset(&m, 0, sizeof(m));
  return m;
}

// A zero sizeValue means no key, and the encoder then adds no MESSAGE-INTEGRITY. The exact 28
// bytes of the golden request depend on that.
StunAtrString NoPassword() {
  StunAtrString s;
  memset(&s, 0, sizeof(s));
  return s;
}

// Address and port are plain host-order numbers: 0x7F000002 stands for 127.0.0.2. Family 1 is
// IPv4, the one family the parser accepts.
StunAtrAddress4 Addr(uint32_t ip, uint16_t port) {
  StunAtrAddress4 a;
  a.pad = 0;
  a.family = 1;
  a.ipv4.addr = ip;
  a.ipv4.port = port;
  return a;
}

// A message: header with its length computed, then the attribute bytes.
std::vector<uint8_t> Message(uint16_t type, const std::string& attrsHex) {
  std::vector<uint8_t> attrs = attrsHex.empty() ? std::vector<uint8_t>() : hexBytes(attrsHex);
  // Type and length go out high byte first. The length counts the attributes and not the 20-byte
  // header: one attribute with a 4-byte value gives 00 08 in a message of 28 bytes.
  std::vector<uint8_t> m = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                            static_cast<uint8_t>(attrs.size() >> 8),
                            static_cast<uint8_t>(attrs.size())};
  // The id is the fixed run A0 to AF, so a case can recognise it after parsing.
  for (int i = 0; i < 16; ++i) m.push_back(static_cast<uint8_t>(0xA0 + i));
  m.insert(m.end(), attrs.begin(), attrs.end());
  return m;
}

bool Parse(const std::vector<uint8_t>& bytes, StunMessage& msg, std::string* log = nullptr) {
  // Must exist before the parse starts, since the diagnostics are written to std::clog during the
  // call. The text is fetched below while the capture is still active.
  testsupport::StreamCapture cap(std::clog);
  const bool ok = stunParseMessage(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<uint32_t>(bytes.size()), msg, false);
  if (log) *log = cap.Text();
  return ok;
}

}  // namespace

TEST(StunCodec, BindingRequestWithChangeRequestZeroIsTheGolden28Bytes) {
  StunMessage m = Empty();
  m.header.type = BindRequestMsg;
  for (int i = 0; i < 16; ++i) m.header.id.octet[i] = static_cast<unsigned char>(i + 1);
  m.hasChangeRequest = true;
  // The flag and not the value decides whether the attribute is sent, so a change request of zero
  // still takes 8 bytes. Together with the header that makes 28.
  m.changeRequest = 0;
  char buf[2048];
  const uint32_t n = stunEncodeMessage(m, buf, sizeof(buf), NoPassword(), false);
  EXPECT_EQ(toHex(buf, n),
            "00 01 00 08 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 00 03 00 04 00 00 00 00");
}

TEST(StunCodec, EveryAttributeRoundTrips) {
  StunMessage m = Empty();
  m.header.type = BindResponseMsg;
  for (int i = 0; i < 16; ++i) m.header.id.octet[i] = static_cast<unsigned char>(0xF0 - i);
  m.hasMappedAddress = true, m.mappedAddress = Addr(0x01020304, 5);
  m.hasResponseAddress = true, m.responseAddress = Addr(0x0A000001, 1000);
  // Two separate bits, 2 and 4, which come back as 6 after the parse.
  m.hasChangeRequest = true, m.changeRequest = ChangeIpFlag | ChangePortFlag;
  m.hasSourceAddress = true, m.sourceAddress = Addr(0x7F000002, 3478);
  m.hasChangedAddress = true, m.changedAddress = Addr(0x7F000003, 3479);
  // The texts in this message are 4 or 8 characters long because string lengths must be multiples
  // of four; the failure table has a string of 6 bytes refused.
  m.hasUsername = true, m.username = Text("user");
  m.hasPassword = true, m.password = Text("passpass");
  m.hasErrorCode = true;
  // Class and number are stored apart: 4 and 20 together stand for error 420.
  m.errorCode.errorClass = 4, m.errorCode.number = 20;
  memcpy(m.errorCode.reason, "Unknown!", 8), m.errorCode.sizeReason = 8;
  m.hasUnknownAttributes = true;
  // An even count, because the list is handled in groups of two types.
  m.unknownAttributes.numAttributes = 2;
  m.unknownAttributes.attrType[0] = 0x0030, m.unknownAttributes.attrType[1] = 0x0031;
  m.hasReflectedFrom = true, m.reflectedFrom = Addr(0xC0000201, 7);
  m.hasXorMappedAddress = true, m.xorMappedAddress = Addr(0x01020304, 5);
  m.xorOnly = true;
  m.hasServerName = true, m.serverName = Text("srv-0.1.");
  m.hasSecondaryAddress = true, m.secondaryAddress = Addr(0x08080808, 53);

  char buf[2048];
  // A non-empty password makes the encoder append MESSAGE-INTEGRITY. That is why the parsed
  // message has the flag at the end although m never sets it.
  const uint32_t n = stunEncodeMessage(m, buf, sizeof(buf), Text("pw"), false);
  ASSERT_GT(n, 20u);
  // The casts to uint8_t matter where char is signed: a length byte of 0x80 or more would
  // otherwise turn negative and spoil the sum.
  EXPECT_EQ(((static_cast<uint8_t>(buf[2]) << 8) | static_cast<uint8_t>(buf[3])), int(n - 20));

  // Starts from zero, so a flag found set afterwards was set by the parser.
  StunMessage p = Empty();
  ASSERT_TRUE(stunParseMessage(buf, n, p, false));
  EXPECT_EQ(p.header.type, BindResponseMsg);
  EXPECT_TRUE(p.header.id == m.header.id);
  // Compares field by field, leaving out the pad byte, which carries no information.
  auto same = [](const StunAtrAddress4& a, const StunAtrAddress4& b) {
    return a.family == b.family && a.ipv4.addr == b.ipv4.addr && a.ipv4.port == b.ipv4.port;
  };
  EXPECT_TRUE(p.hasMappedAddress && same(p.mappedAddress, m.mappedAddress));
  EXPECT_TRUE(p.hasResponseAddress && same(p.responseAddress, m.responseAddress));
  EXPECT_TRUE(p.hasChangeRequest);
  EXPECT_EQ(p.changeRequest, 6u);
  EXPECT_TRUE(p.hasSourceAddress && same(p.sourceAddress, m.sourceAddress));
  EXPECT_TRUE(p.hasChangedAddress && same(p.changedAddress, m.changedAddress));
  EXPECT_TRUE(p.hasUsername);
  EXPECT_STREQ(p.username.value, "user");
  EXPECT_TRUE(p.hasPassword);
  EXPECT_STREQ(p.password.value, "passpass");
  EXPECT_TRUE(p.hasErrorCode);
  EXPECT_EQ(p.errorCode.errorClass, 4);
  EXPECT_EQ(p.errorCode.number, 20);
  EXPECT_STREQ(p.errorCode.reason, "Unknown!");
  EXPECT_TRUE(p.hasUnknownAttributes);
  EXPECT_EQ(p.unknownAttributes.numAttributes, 2);
  EXPECT_EQ(p.unknownAttributes.attrType[1], 0x0031);
  EXPECT_TRUE(p.hasReflectedFrom && same(p.reflectedFrom, m.reflectedFrom));
  EXPECT_TRUE(p.hasXorMappedAddress && same(p.xorMappedAddress, m.xorMappedAddress));
  EXPECT_TRUE(p.xorOnly);
  EXPECT_TRUE(p.hasServerName);
  EXPECT_STREQ(p.serverName.value, "srv-0.1.");
  EXPECT_TRUE(p.hasSecondaryAddress && same(p.secondaryAddress, m.secondaryAddress));
  EXPECT_TRUE(p.hasMessageIntegrity);
}

TEST(StunCodec, EncoderRefusesABufferTooSmall) {
  StunMessage m = Empty();
  m.header.type = BindRequestMsg;
  m.hasChangeRequest = true;
  // One byte less than the 28 this request needs. The second call offers 19 bytes, not even enough
  // for the header. In both cases the refusal is a returned length of 0.
  char buf[27];
  EXPECT_EQ(stunEncodeMessage(m, buf, sizeof(buf), NoPassword(), false), 0u);
  EXPECT_EQ(stunEncodeMessage(m, buf, 19, NoPassword(), false), 0u);
}

TEST(StunCodec, ParseFailureTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    const char* text;  // expected in the diagnostics, or empty
  };
  std::vector<uint8_t> shortMsg(19, 0);
  // The appended byte makes a datagram of 29 bytes while the header still announces 8, the two
  // numbers expected in the diagnostic.
  std::vector<uint8_t> lenMismatch = Message(1, "00 03 00 04 00 00 00 00");
  lenMismatch.push_back(0);
  std::vector<uint8_t> lenMismatchLess = Message(1, "00 03 00 04 00 00 00 00");
  // The opposite mismatch: the header announces 12 attribute bytes and only 8 follow.
  lenMismatchLess[3] = 12;
  // Two hex digits make one byte, so this is a reason of 255 bytes, each 0x44.
  const std::string reason255(255 * 2, '4');
  const std::string reason257(257 * 2, '4');
  std::ostringstream ec259, ec261;
  // The attribute length includes the 4 bytes before the reason: 0x0103 is 259, or 4 + 255, and
  // 0x0105 is 261, or 4 + 257.
  ec259 << "00 09 01 03 00 00 04 14 " << reason255;
  ec261 << "00 09 01 05 00 00 04 14 " << reason257;
  const Case cases[] = {
      {"shorter than a header", shortMsg, false, "Bad message"},
      {"header only", Message(1, ""), true, ""},
      {"length larger than datagram", lenMismatch, false, "doesn't match message size: 8 - 29"},
      {"length smaller than datagram", lenMismatchLess, false, "doesn't match"},
      {"attribute past the end", Message(1, "00 01 00 0C 00 01 00 05 01 02 03 04"), false,
       "claims attribute is larger than size of message (attribute type=1)"},
      {"truncated attribute head", Message(1, "00 01"), false, "claims attribute"},
      {"address of 7 bytes", Message(1, "00 01 00 07 00 01 00 05 01 02 03 00"), false,
       "hdrLen wrong for Address"},
      {"ipv6 family", Message(1, "00 01 00 08 00 02 00 05 01 02 03 04"), false,
       "ipv6 not supported"},
      {"family 0x41", Message(1, "00 05 00 08 00 41 00 05 01 02 03 04"), false,
       "bad address family: A"},
      {"change request of 8 bytes", Message(1, "00 03 00 08 00 00 00 00 00 00 00 00"), false,
       "Incorrect size for ChangeRequest"},
      {"string of 6 bytes", Message(1, "00 06 00 06 61 62 63 64 65 66 00 00"), false,
       "Bad length string 6"},
      {"integrity of 16 bytes", Message(1, "00 08 00 10 " + std::string(32, '0')), false,
       "MessageIntegrity must be 20 bytes"},
      {"error code of 3 bytes", Message(1, "00 09 00 03 00 00 04 00"), false,
       "head on Error too large"},
      {"error code of 4 bytes", Message(1, "00 09 00 04 00 00 04 14"), true, ""},
      {"error code of 259 bytes", Message(1, ec259.str()), true, ""},
      {"error code of 261 bytes", Message(1, ec261.str()), false, "problem parsing ErrorCode"},
      {"unknown attributes of 6 bytes", Message(1, "00 0A 00 06 00 30 00 31 00 32 00 00"), false,
       "problem parsing UnknownAttribute"},
      {"unknown mandatory 0x0030", Message(1, "00 30 00 00"), false, ""},
      {"unknown optional 0x8000 skipped", Message(1, "80 00 00 04 01 02 03 04"), true, ""},
      {"xor-only", Message(1, "00 21 00 00"), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StunMessage m;
    std::string log;
    EXPECT_EQ(Parse(c.bytes, m, &log), c.ok);
    // An empty text means that only the result is checked, as for accepted messages and for the
    // unknown mandatory attribute.
    if (c.text[0] != '\0') {
      EXPECT_NE(log.find(c.text), std::string::npos) << log;
    }
  }
}

// UNKNOWN-ATTRIBUTES holds at most eight types (16 bytes), in groups of
// two types; one group more is refused, not written past the list.
TEST(StunCodec, UnknownAttributesAtAndPastTheirBound) {
  // Lengths in bytes at two bytes per type, so 16 is the full list of eight and 20 is the first
  // length past it.
  for (int len : {0, 4, 8, 12, 16, 20, 24, 32}) {
    SCOPED_TRACE(len);
    char b[16];
    snprintf(b, sizeof(b), "00 0A 00 %02X", len);
    std::string hex = b;
    for (int i = 0; i < len / 2; ++i) {
      // Gives the types 0x8030, 0x8031 and so on. Each is distinct, so a swapped or skipped entry
      // shows up in the comparison below.
      snprintf(b, sizeof(b), " 80 %02X", 0x30 + i);
      hex += b;
    }
    // A field after the list, which a list written too far would overwrite.
    hex += " 00 21 00 00";
    StunMessage m;
    std::string log;
    const bool ok = len <= 16;
    EXPECT_EQ(Parse(Message(1, hex), m, &log), ok);
    if (ok) {
      EXPECT_TRUE(m.hasUnknownAttributes);
      EXPECT_EQ(m.unknownAttributes.numAttributes, len / 2);
      for (int i = 0; i < len / 2; ++i) EXPECT_EQ(m.unknownAttributes.attrType[i], 0x8030 + i);
      // Reading the attribute behind the list shows that the parser advanced by exactly the list's
      // length.
      EXPECT_TRUE(m.xorOnly);
    } else {
      EXPECT_NE(log.find("problem parsing UnknownAttribute"), std::string::npos) << log;
      // The message stays readable after a failed parse, so even then the count must not lead a
      // reader past the array.
      EXPECT_LE(m.unknownAttributes.numAttributes, STUN_MAX_UNKNOWN_ATTRIBUTES);
    }
  }
}

TEST(StunCodec, ErrorCodeReasonsAreBoundedAndTerminated) {
  // 255 reason bytes: the longest that fits with its NUL.
  std::ostringstream hex;
  hex << "00 09 01 03 00 00 04 14 " << std::string(255 * 2, '4');
  StunMessage m;
  ASSERT_TRUE(Parse(Message(1, hex.str()), m));
  EXPECT_EQ(m.errorCode.sizeReason, 255);
  // strlen finds the terminator directly after the last reason byte, so 255 characters and the NUL
  // fill 256 bytes.
  EXPECT_EQ(strlen(m.errorCode.reason), 255u);
  // 256 reason bytes would leave no room for it.
  std::ostringstream over;
  // 0x0104 is 260, or 4 + 256: just one reason byte more than the accepted message above.
  over << "00 09 01 04 00 00 04 14 " << std::string(256 * 2, '4');
  EXPECT_FALSE(Parse(Message(1, over.str()), m));
}

TEST(StunCodec, AFailedParseKeepsTheAttributesBeforeTheFault) {
  // MAPPED-ADDRESS and CHANGED-ADDRESS, then XOR-MAPPED-ADDRESS under 0x0020.
  StunMessage m;
  // The third attribute causes the refusal: 0x0020 lies below 0x8000, where an unknown type is
  // mandatory, while this address is recognised under 0x8020. The first two are already stored by
  // then, because the parser fills the message as it goes.
  EXPECT_FALSE(Parse(Message(BindResponseMsg,
                             "00 01 00 08 00 01 EA 61 7F 00 00 01 "
                             "00 05 00 08 00 01 0D 97 7F 00 00 03 "
                             "00 20 00 08 00 01 12 34 01 02 03 04"),
                     m));
  EXPECT_EQ(m.header.type, BindResponseMsg);
  EXPECT_EQ(m.header.id.octet[0], 0xA0);
  ASSERT_TRUE(m.hasMappedAddress);
  EXPECT_EQ(m.mappedAddress.ipv4.addr, 0x7F000001u);
  // The wire bytes EA 61 are 60001, high byte first.
  EXPECT_EQ(m.mappedAddress.ipv4.port, 60001);
  ASSERT_TRUE(m.hasChangedAddress);
  EXPECT_EQ(m.changedAddress.ipv4.addr, 0x7F000003u);
}

TEST(StunCodec, XorMappedAddressIsReadWithoutXor) {
  StunMessage m;
  ASSERT_TRUE(Parse(Message(BindResponseMsg, "80 20 00 08 00 01 00 05 01 02 03 04"), m));
  ASSERT_TRUE(m.hasXorMappedAddress);
  // The value equals the wire bytes 01 02 03 04, and the port is a plain 00 05. Nothing from the
  // id, which starts with A0 A1, has been mixed in.
  EXPECT_EQ(m.xorMappedAddress.ipv4.addr, 0x01020304u);
  EXPECT_EQ(m.xorMappedAddress.ipv4.port, 5);
}

TEST(StunCodec, RandomIdsAndCredentials) {
  std::set<int> seen;
  for (int i = 0; i < 64; ++i) {
    const int r = stunRand();
    EXPECT_GE(r, 0);
    seen.insert(r);
    const int port = stunRandomPort();
    // The range is 16384 to 32767, both ends included.
    EXPECT_GE(port, 0x4000);
    EXPECT_LE(port, 0x7FFF);
  }
  // Tolerates up to three repeats in 64 draws, so chance does not fail the case, while a constant
  // or short-cycled generator does.
  EXPECT_GT(seen.size(), 60u);

  StunAtrString user, pw;
  // The port comes first in this struct, the reverse of the Addr helper: port 1, address 1.2.3.4.
  // The user name therefore begins with the address in hex.
  StunAddress4 a = {1, 0x01020304};
  stunGetUserNameAndPassword(a, &user, &pw);
  // 67 is a prefix of 27 characters, starting with the 9 checked below, plus 40 more. Those last
  // 40 must equal the password text, and reading both as C strings needs a NUL after each.
  EXPECT_EQ(user.sizeValue, 67);
  EXPECT_EQ(std::string(user.value, 9), "01020304:");
  EXPECT_EQ(pw.sizeValue, 40);
  EXPECT_EQ(std::string(user.value + 27), std::string(pw.value));

  std::ostringstream os;
  StunAddress4 b = {3478, 0x7F000002};
  UInt128 id;
  // The largest value is 15 * 16 = 240, which still fits an octet. The steps of 16 show that ids
  // are printed in decimal, without padding and separated by colons.
  for (int i = 0; i < 16; ++i) id.octet[i] = static_cast<unsigned char>(i * 16);
  os << b << " " << id;
  EXPECT_EQ(os.str(), "127.0.0.2:3478 0:16:32:48:64:80:96:112:128:144:160:176:192:208:224:240");
}
