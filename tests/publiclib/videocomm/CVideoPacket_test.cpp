/*
 * Tests the framed packet: a 16-byte head with start mark, big-endian total length, version and
 * reserved bytes, then a tagged body and an end mark. Encoding is compared with a literal frame
 * and round-tripped; decoding is fed wrong lengths, marks, bodies and truncations to pin its
 * result codes. Receiving goes through set_packet and then decode, while checkPacket judges a raw
 * buffer without a packet object. Later tests compare the direct message encoding with the payload
 * path and bound the memory that a hostile list can cost.
 */
#include "publiclib/videocomm/CVideoPacket.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "support/AllocCounter.h"
#include "support/hex_bytes.h"

using testsupport::hexBytes;
using testsupport::toHex;

namespace {

// The length 00 00 00 64 is 100: 16 bytes of head, 83 of body and the end mark 28. In the body, 11
// EB 4F is tag 1 as a 16-bit integer, EB4F being -5297, the command on the wire.
const char* kProfileFrame =
    "26 00 00 00 64 01 00 00 00 00 00 00 00 00 00 00"
    " 0A 0C 11 EB 4F 2C 3C 4C 5C 6C 7C 8C 0B"
    " 1A 0C 1C 2C 3C 4C 56 00 66 00 76 00 86 00 9C A6 00 B6 00 CC DC EC FC 0F"
    " FA 10 06 00 16 00 2C 3C 4C 56 00 6C 7C 8C 96 00 0B"
    " F6 11 00"
    " FA 12 06 00 16 00 2C 36 00 4C 56 00 66 00 76 00 86 00 0B 0B"
    " 29 0C 36 00 49 0C 28";

// Copies the frame out, so the bytes survive a later encode or set_packet on the same packet.
std::vector<uint8_t> frameOf(CVideoPacket& p) {
  return std::vector<uint8_t>(p.buffer(), p.buffer() + p.bufferLength());
}

int decodeBytes(const std::vector<uint8_t>& b, CVideoPacket& p) {
  EXPECT_EQ(p.set_packet(b.data(), static_cast<uint32_t>(b.size())), 0);
  return p.decode();
}

// Overwrites the total length in bytes 1 to 4, high byte first, so b needs at least five bytes.
// For 101 it writes 00 00 00 65.
void setLength(std::vector<uint8_t>& b, uint32_t n) {
  b[1] = uint8_t(n >> 24);
  b[2] = uint8_t(n >> 16);
  b[3] = uint8_t(n >> 8);
  b[4] = uint8_t(n);
}

TEST(CVideoPacket, GoldenProfileFrame) {
  CVideoPacket p;
  // An empty packet already counts 17 bytes, the head and the end mark, though nothing has been
  // encoded yet.
  EXPECT_EQ(p.totalLength(), 17u);
  EXPECT_EQ(p.bufferLength(), 0u);
  p.setCommand(PROFILE_CONFIG_CMD);
  ASSERT_EQ(p.encode(), 0);
  EXPECT_EQ(p.bufferLength(), 100u);
  EXPECT_EQ(p.totalLength(), 100u);
  EXPECT_EQ(p.bodyLength(), 83u);
  EXPECT_EQ(toHex(frameOf(p)), toHex(hexBytes(kProfileFrame)));

  CVideoPacket q;
  // The stale values show that decode resets fields instead of leaving what an earlier use had put
  // there.
  q.uin = 99;
  q.payload = "stale";
  EXPECT_EQ(decodeBytes(hexBytes(kProfileFrame), q), 0);
  EXPECT_EQ(q.cmd, -5297);
  EXPECT_EQ(q.command(), PROFILE_CONFIG_CMD);
  EXPECT_EQ(q.uin, 0);
  EXPECT_EQ(q.payload, "");
  EXPECT_EQ(q.frameVersion, 1);
}

TEST(CVideoPacket, RoundTripWithTokensPayloadAndBodies) {
  CVideoPacket p;
  p.setCommand(PS_LOGIN_CMD);
  p.uin = 1234567890123LL;
  p.headKind = 1;
  p.platform = 7;
  p.seq = 1700000000000LL;
  p.headExt2 = -3;
  videocomm::HLoginToken t;
  t.account = "acct";
  t.keyType = 2;
  t.key = "k";
  // The top bit is set to catch sign extension: the value has to travel as the 64-bit 00 00 00 00
  // 80 00 00 00, not as a negative number.
  t.extraId = 0x80000000u;
  t.enabled = false;
  p.loginTokens.push_back(t);
  p.payload = std::string(300, '\x07');
  videocomm::HAccCmdBody body;
  body.bodyCmd = -2;
  body.bodyCode = 70000;
  body.bodyData = "d";
  p.cmdBodies.push_back(body);
  p.frameReserved[9] = 0x5A;
  ASSERT_EQ(p.encode(), 0);
  std::vector<uint8_t> frame = frameOf(p);
  // The token's tag 6 and tag 7 fields as the wire has them.
  EXPECT_NE(toHex(frame).find("63 00 00 00 00 80 00 00 00 7C 0B"), std::string::npos);

  CVideoPacket q;
  // Five leftover bodies must be replaced by the one in the frame, not kept or appended to.
  q.cmdBodies.resize(5);
  ASSERT_EQ(decodeBytes(frame, q), 0);
  EXPECT_EQ(q.command(), PS_LOGIN_CMD);
  EXPECT_EQ(q.uin, p.uin);
  EXPECT_EQ(q.headKind, 1);
  EXPECT_EQ(q.platform, 7);
  EXPECT_EQ(q.seq, p.seq);
  EXPECT_EQ(q.headExt2, -3);
  EXPECT_EQ(q.frameReserved[9], 0x5A);
  ASSERT_EQ(q.loginTokens.size(), 1u);
  EXPECT_EQ(q.loginTokens[0].account, "acct");
  EXPECT_EQ(q.loginTokens[0].keyType, 2);
  EXPECT_EQ(q.loginTokens[0].key, "k");
  EXPECT_EQ(q.loginTokens[0].extraId, 0x80000000u);
  EXPECT_FALSE(q.loginTokens[0].enabled);
  EXPECT_EQ(q.payload, p.payload);
  ASSERT_EQ(q.cmdBodies.size(), 1u);
  EXPECT_EQ(q.cmdBodies[0].bodyCmd, -2);
  EXPECT_EQ(q.cmdBodies[0].bodyCode, 70000);
  EXPECT_EQ(q.cmdBodies[0].bodyData, "d");
}

TEST(CVideoPacket, DecodeResults) {
  const std::vector<uint8_t> good = hexBytes(kProfileFrame);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int want;
  };
  // Result codes: -1 for fewer than 17 bytes, -4 when the length field differs from the bytes
  // held, -3 for a wrong start or end mark, and -2 for a body that doesn't parse.
  std::vector<Case> cases;
  cases.push_back({"16 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 16), -1});
  {
    std::vector<uint8_t> b = good;
    setLength(b, 101);
    cases.push_back({"length field 101", b, -4});
    // One less than the frame: the body would still parse.
    setLength(b, 99);
    cases.push_back({"length field 99", b, -4});
  }
  {
    std::vector<uint8_t> b = good;
    b.back() = 0x29;
    cases.push_back({"bad end mark", b, -3});
  }
  {
    std::vector<uint8_t> b = good;
    b[0] = 0x27;
    cases.push_back({"bad start mark", b, -3});
  }
  {
    // Body of the access header only: tag 1 is missing.
    std::vector<uint8_t> b(good.begin(), good.begin() + 29);
    // The first 29 bytes are the 16-byte head and the 13-byte access header. With the end mark and
    // a matching length of 30, the frame itself is valid and the body alone is at fault.
    b.push_back(0x28);
    setLength(b, static_cast<uint32_t>(b.size()));
    cases.push_back({"body without tag 1", b, -2});
  }
  {
    // Access header without its required tag 6.
    std::vector<uint8_t> b = good;
    b[16 + 9] = 0x7C;  // the tag 6 ZERO becomes a second tag 7
    cases.push_back({"header without tag 6", b, -2});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CVideoPacket p;
    EXPECT_EQ(decodeBytes(c.bytes, p), c.want);
  }
  CVideoPacket empty;
  EXPECT_EQ(empty.decode(), -1);
}

TEST(CVideoPacket, SizeLimits) {
  CVideoPacket probe;
  probe.payload = std::string(300, 'x');
  ASSERT_EQ(probe.encode(), 0);
  // Bytes a frame costs beyond its payload. The probe carries 300 bytes because the next step
  // relies on this cost being the same for a payload near the limit.
  const uint32_t overhead = probe.totalLength() - 300;

  CVideoPacket p;
  p.payload = std::string(CVideoPacket::MAX_PACKET_LEN - overhead, 'x');
  ASSERT_EQ(p.encode(), 0);
  EXPECT_EQ(p.bufferLength(), CVideoPacket::MAX_PACKET_LEN);
  std::vector<uint8_t> frame = frameOf(p);
  CVideoPacket q;
  EXPECT_EQ(decodeBytes(frame, q), 0);
  EXPECT_EQ(q.payload.size(), p.payload.size());
  EXPECT_EQ(CVideoPacket::checkPacket(frame.data(), static_cast<uint32_t>(frame.size())),
            static_cast<int>(CVideoPacket::MAX_PACKET_LEN));

  // One byte over the limit fails, and the packet drops the frame it held, so a caller can't send
  // the old one by mistake.
  p.payload.push_back('x');
  EXPECT_EQ(p.encode(), -1);
  EXPECT_EQ(p.buffer(), nullptr);
  EXPECT_EQ(p.bufferLength(), 0u);

  frame.push_back(0x28);
  // The same rule on the receiving side: a frame of MAX_PACKET_LEN + 1 is refused and the earlier
  // frame in q is gone.
  EXPECT_EQ(q.set_packet(frame.data(), static_cast<uint32_t>(frame.size())), -1);
  EXPECT_EQ(q.buffer(), nullptr);
  EXPECT_EQ(q.bufferLength(), 0u);
  EXPECT_EQ(q.set_packet(nullptr, 5), -1);
}

// checkPacket suits a receive buffer: it returns the length of the first frame, asks for more data
// with CHECK_INCOMPLETE, or reports CHECK_BAD_FRAME. Bytes after the first frame don't count, so
// 102 bytes in still give 100.
TEST(CVideoPacket, CheckPacket) {
  const std::vector<uint8_t> good = hexBytes(kProfileFrame);
  auto check = [](std::vector<uint8_t> b) {
    return CVideoPacket::checkPacket(b.data(), static_cast<uint32_t>(b.size()));
  };
  std::vector<uint8_t> withTail = good;
  withTail.insert(withTail.end(), {0x26, 0x00});
  std::vector<uint8_t> badEnd = good;
  badEnd[99] = 0x29;
  std::vector<uint8_t> badStart = good;
  badStart[0] = 0x27;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int want;
  };
  // Five bytes are enough to judge the length field, so an impossible length is refused at once
  // instead of waiting for data. The lower bound is 17, which makes 16 bad, and 0x00200001 is one
  // over the upper bound.
  const Case cases[] = {
      {"empty", {}, CVideoPacket::CHECK_INCOMPLETE},
      {"four bytes", {0x26, 0, 0, 0}, CVideoPacket::CHECK_INCOMPLETE},
      {"half a frame", std::vector<uint8_t>(good.begin(), good.begin() + 50),
       CVideoPacket::CHECK_INCOMPLETE},
      {"whole frame", good, 100},
      {"frame and more bytes", withTail, 100},
      {"length 0", {0x26, 0, 0, 0, 0}, CVideoPacket::CHECK_BAD_FRAME},
      {"length 16",
       {0x26, 0, 0, 0, 16, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x28},
       CVideoPacket::CHECK_BAD_FRAME},
      {"length over the limit", {0x26, 0x00, 0x20, 0x00, 0x01}, CVideoPacket::CHECK_BAD_FRAME},
      {"length 0xFFFFFFFF", {0x26, 0xFF, 0xFF, 0xFF, 0xFF}, CVideoPacket::CHECK_BAD_FRAME},
      {"bad start mark", badStart, CVideoPacket::CHECK_BAD_FRAME},
      {"bad end mark", badEnd, CVideoPacket::CHECK_BAD_FRAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.bytes), c.want);
  }
  EXPECT_EQ(CVideoPacket::checkPacket(nullptr, 10), CVideoPacket::CHECK_INCOMPLETE);
}

// Every truncation of a valid frame, with and without its length field fixed
// up, must fail cleanly or decode without a partial field (the sanitizer tree
// shows any stray read).
TEST(CVideoPacket, EveryTruncationFails) {
  CVideoPacket p;
  p.setCommand(PREPUSH_QUERY_CMD);
  p.headKind = 3;
  p.seq = 1;
  p.loginTokens.resize(2);
  p.loginTokens[1].account = "someone";
  p.payload = std::string(40, 'p');
  p.cmdBodies.resize(1);
  ASSERT_EQ(p.encode(), 0);
  const std::vector<uint8_t> frame = frameOf(p);
  int decoded = 0;
  for (size_t n = 0; n < frame.size(); ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> cut(frame.begin(), frame.begin() + n);
    CVideoPacket q;
    ASSERT_EQ(q.set_packet(cut.data(), static_cast<uint32_t>(n)), 0);
    int r = q.decode();
    // Below 17 bytes the result is -1; from there on the length field still states the full size,
    // which gives -4.
    EXPECT_TRUE(r == -1 || r == -4) << r;
    EXPECT_EQ(CVideoPacket::checkPacket(cut.data(), static_cast<uint32_t>(n)),
              CVideoPacket::CHECK_INCOMPLETE);
    // Repairs the length and the end mark so the cut gets past the frame checks and reaches the
    // body parser. The repair overwrites the last byte kept, so one more byte of the body is lost.
    if (n >= CVideoPacket::MIN_PACKET_LEN) {
      setLength(cut, static_cast<uint32_t>(n));
      cut.back() = PACKET_END_MARK;
      CVideoPacket z;
      int rz = decodeBytes(cut, z);
      EXPECT_TRUE(rz == 0 || rz == -2 || rz == -3) << rz;
      if (rz == 0) {
        // Only a cut between optional top-level fields decodes.
        EXPECT_TRUE(z.payload.empty() || z.payload == p.payload);
        EXPECT_TRUE(z.loginTokens.empty() || z.loginTokens.size() == 2);
        ++decoded;
      }
    }
  }
  EXPECT_LE(decoded, 3);
}

}  // namespace

namespace {

// A message written straight into the frame by encodeMessage.
struct SmallMessage {
  int32_t result = 0;
  std::string text;
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(result, 0);
    os.write(text, 1);
  }
};

// Peak resident memory of the process, in bytes.
uint64_t PeakRss() {
  // ru_maxrss is a high-water mark in kilobytes on Linux. It never falls, so a later reading minus
  // an earlier one can't wrap below zero.
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<uint64_t>(ru.ru_maxrss) * 1024u;
}

// A frame of `total` bytes whose list at `listTag` holds as many copies of
// `element` as fit.
std::vector<uint8_t> FloodFrame(uint8_t listTag, const std::vector<uint8_t>& element,
                                uint32_t total, uint32_t* count) {
  std::vector<uint8_t> b = hexBytes("26 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00");
  // The smallest body start that parses: an access header with tags 0 to 6 all zero, then an empty
  // structure at tag 1.
  const std::vector<uint8_t> head = hexBytes("0A 0C 1C 2C 3C 4C 5C 6C 0B 1A 0B");
  b.insert(b.end(), head.begin(), head.end());
  // The 7 bytes are one for the list head, five for the count with its type byte, and one for the
  // end mark. For a full-size frame room is 2097152 - 27 - 7 = 2097118, which holds 299588
  // elements of 7 bytes.
  const uint32_t room = total - static_cast<uint32_t>(b.size()) - 7;  // list head, count, end mark
  const uint32_t n = room / static_cast<uint32_t>(element.size());
  b.push_back(static_cast<uint8_t>((listTag << 4) | loam::MOX_TYPE_LIST));
  b.push_back(0x02);  // count as INT32
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(n >> shift));
  for (uint32_t i = 0; i < n; ++i) b.insert(b.end(), element.begin(), element.end());
  b.push_back(PACKET_END_MARK);
  // The length can be filled in only now that the final size is known.
  setLength(b, static_cast<uint32_t>(b.size()));
  *count = n;
  return b;
}

}  // namespace

// In place or through the payload member, a frame has the same bytes; a
// message longer than the caller's payload bound goes as an empty payload.
TEST(CVideoPacket, EncodeMessageWritesTheSameBytesAsThePayloadPath) {
  // The text lengths lie on both sides of 255 and beyond 65535, so the payload's length needs
  // different widths in the frame.
  for (size_t len : {0u, 240u, 260u, 70000u}) {
    SmallMessage m;
    m.result = -7;
    m.text = std::string(len, 'x');
    loam::MoxOutputStream<loam::BufferWriter> os;
    m.writeTo(os);
    const std::string encoded(reinterpret_cast<const char*>(os.buffer().data()),
                              os.buffer().length());
    struct Bound {
      uint64_t maxPayload;
      // The bound is inclusive: a payload of exactly maxPayload bytes is kept, and one byte less
      // of room sends it empty.
      bool kept;
    } bounds[] = {{UINT64_MAX, true}, {encoded.size(), true}, {encoded.size() - 1, false}};
    for (const Bound& b : bounds) {
      CVideoPacket viaPayload, direct;
      for (CVideoPacket* p : {&viaPayload, &direct}) {
        p->setCommand(PREPUSH_QUERY_CMD);
        p->seq = 42;
        p->cmdBodies.resize(1);
      }
      if (b.kept) viaPayload.payload = encoded;
      ASSERT_EQ(viaPayload.encode(), 0);
      ASSERT_EQ(direct.encodeMessage(m, 16, b.maxPayload), 0) << len;
      EXPECT_EQ(toHex(frameOf(direct)), toHex(frameOf(viaPayload))) << len << " " << b.maxPayload;
      EXPECT_TRUE(direct.payload.empty());
      // The old content must be replaced, not appended to. Afterwards the packet itself holds no
      // frame, as bufferLength() of 0 shows.
      std::string to = "old";
      ASSERT_EQ(direct.encodeMessageTo(to, m, b.maxPayload), 0) << len;
      const std::vector<uint8_t> frame = frameOf(viaPayload);
      EXPECT_EQ(to, std::string(frame.begin(), frame.end())) << len;
      EXPECT_EQ(direct.bufferLength(), 0u);
    }
  }
  // A frame over the size limit leaves the string as it was.
  SmallMessage huge;
  huge.text = std::string(CVideoPacket::MAX_PACKET_LEN, 'h');
  CVideoPacket p;
  std::string to = "kept";
  EXPECT_EQ(p.encodeMessageTo(to, huge), -1);
  EXPECT_EQ(to, "kept");
}

// A valid 2 MiB frame packed with minimal list elements is refused (-2)
// before the decoder allocates for them: decoding takes at most a small
// multiple of the frame's size.
TEST(CVideoPacket, FloodOfMinimalListElementsIsRefused) {
  struct Case {
    const char* name;
    uint8_t tag;
    const char* element;
  } cases[] = {
      {"login tokens", 2, "0A 16 00 2C 36 00 0B"},
      {"command bodies", 4, "0A 0B"},
  };
  for (const Case& c : cases) {
    uint32_t count = 0;
    const std::vector<uint8_t> frame =
        FloodFrame(c.tag, hexBytes(c.element), CVideoPacket::MAX_PACKET_LEN, &count);
    ASSERT_LE(frame.size(), CVideoPacket::MAX_PACKET_LEN);
    // Whole elements leave a remainder smaller than one element, at most 6 bytes here, so the
    // frame is nearly full.
    ASSERT_GT(frame.size(), CVideoPacket::MAX_PACKET_LEN - 8);
    ASSERT_GT(count, 250000u) << c.name;
    CVideoPacket p;
    ASSERT_EQ(p.set_packet(frame.data(), static_cast<uint32_t>(frame.size())), 0);
    const uint64_t rssBefore = PeakRss();
    uint64_t allocs = 0;
    int rc;
    {
      // The scope surrounds decode alone, and the count is taken before the scope closes, so the
      // test's own allocations stay out of it.
      vidhub_test::AllocCounterScope scope;
      rc = p.decode();
      allocs = scope.Count();
    }
    const uint64_t rssGrowth = PeakRss() - rssBefore;
    EXPECT_EQ(rc, -2) << c.name;
    // Eight times the frame is about 16 MiB. The allocation count is checked just where the
    // counter is available, so this bound and the -2 remain in builds without it.
    EXPECT_LT(rssGrowth, 8u * frame.size()) << c.name;
    if (vidhub_test::AllocCounterAvailable()) {
      EXPECT_LT(allocs, 16u) << c.name;
    }
    EXPECT_TRUE(p.loginTokens.empty() && p.cmdBodies.empty()) << c.name;
  }
  // The same count of real tokens in a frame that holds them decodes.
  CVideoPacket big;
  videocomm::HLoginToken t;
  t.account = "account-0123456789";
  t.key = std::string(40, 'k');
  // Shows that the refusal doesn't rest on a large count alone: 20000 tokens with 58 characters of
  // text each fit in the frame and decode.
  big.loginTokens.assign(20000, t);
  ASSERT_EQ(big.encode(), 0);
  CVideoPacket q;
  ASSERT_EQ(decodeBytes(frameOf(big), q), 0);
  EXPECT_EQ(q.loginTokens.size(), 20000u);
}
