// The upload-test records: frames sent to the server byte for byte, and the
// readers of its answers, malformed ones included.
#include "p2p/p2pupload/UploadTestProtocol.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>

#include <functional>
#include <string>

#include "support/AllocCounter.h"
#include "support/MoxFrame.h"
#include "support/hex_bytes.h"

using testsupport::toHex;

namespace {

using Writer = testsupport::MoxWriter;
using testsupport::MoxBody;

// The payload and header of a frame as the server decodes it.
bool Parse(const CVideoPacket& built, CVideoPacket& parsed) {
  // Both steps return 0 on success, and decode() runs only once set_packet() has accepted the
  // bytes. A false result therefore means either step refused the frame, and parsed must not be
  // read after it.
  return parsed.set_packet(built.buffer(), built.bufferLength()) == 0 && parsed.decode() == 0;
}

// In the payload each head byte holds the tag in its high half and the type in its low half. 1C is
// tag 1 and 2C is tag 2, both of type 12, which stands for zero and has no value bytes. The
// session id travels in the packet's uin, not in the payload.
TEST(UploadTestProtocol, LoginFrameCarriesTwoZeroFieldsAndTheSessionId) {
  CVideoPacket built;
  ASSERT_TRUE(uploadtest::BuildLoginPacket(built, 77));
  CVideoPacket parsed;
  ASSERT_TRUE(Parse(built, parsed));
  EXPECT_EQ(parsed.command(), UPLOAD_TEST_LOGIN_CMD);
  EXPECT_EQ(parsed.uin, 77);
  EXPECT_EQ(toHex(parsed.payload.data(), parsed.payload.size()), "1C 2C");
}

// The whole login frame, byte for byte, built with at most 3 allocations.
TEST(UploadTestProtocol, LoginFrameBytesAndAllocations) {
  CVideoPacket built;
  // The build runs inside the counted lambda, while the hex comparison stays outside it so that
  // its strings don't add to the count. In the expected bytes, 00 00 00 67 after the first byte is
  // the frame's whole length, 103, and 4D is the id 77. The two payload bytes 1C 2C follow 36 02
  // near the end.
  const uint64_t allocs =
      vidhub_test::AllocationsOf([&] { EXPECT_TRUE(uploadtest::BuildLoginPacket(built, 77)); });
  EXPECT_EQ(toHex(built.buffer(), built.bufferLength()),
            "26 00 00 00 67 01 00 00 00 00 00 00 00 00 00 00"
            " 0A 00 4D 11 EB 1E 2C 3C 4C 5C 6C 7C 8C 0B 1A 0C"
            " 1C 2C 3C 4C 56 00 66 00 76 00 86 00 9C A6 00 B6"
            " 00 CC DC EC FC 0F FA 10 06 00 16 00 2C 3C 4C 56"
            " 00 6C 7C 8C 96 00 0B F6 11 00 FA 12 06 00 16 00"
            " 2C 36 00 4C 56 00 66 00 76 00 86 00 0B 0B 29 0C"
            " 36 02 1C 2C 49 0C 28");
  // The bytes are compared in every build; only the allocation limit depends on a working counter.
  if (vidhub_test::AllocCounterAvailable()) {
    EXPECT_LE(allocs, 3u);
  }
}

// The filler is a string at tag 2 with a four-byte big-endian length: 27 00 08 00 00 gives 512 *
// 1024 = 524288, and 27 00 00 C8 00 gives 50 * 1024 = 51200.
TEST(UploadTestProtocol, DataFramesCarryTheFlagAndLongFiller) {
  struct Case {
    bool last;
    int kilobytes;
    std::string head;
  } cases[] = {
      {false, 512, "1C 27 00 08 00 00"},   // flag 0 as the zero form, 524288 filler bytes
      {true, 50, "10 01 27 00 00 C8 00"},  // flag 1 as int8, 51200 filler bytes
  };
  for (const Case& c : cases) {
    CVideoPacket built;
    ASSERT_TRUE(uploadtest::BuildDataPacket(built, 5, c.last, c.kilobytes));
    CVideoPacket parsed;
    ASSERT_TRUE(Parse(built, parsed));
    EXPECT_EQ(parsed.command(), UPLOAD_TEST_DATA_CMD);
    EXPECT_EQ(parsed.uin, 5);
    // A set flag takes two bytes (10 01) and a clear one takes one (1C); the string head adds
    // five, hence 7 or 6.
    const size_t headLen = c.last ? 7 : 6;
    // This has to stop the test on a mismatch: the next check reads headLen bytes, and the filler
    // search would also pass on a payload with no filler at all.
    ASSERT_EQ(parsed.payload.size(), headLen + static_cast<size_t>(c.kilobytes) * 1024);
    EXPECT_EQ(toHex(parsed.payload.data(), headLen), c.head);
    EXPECT_EQ(parsed.payload.find_first_not_of('A', headLen), std::string::npos);
  }
}

// Only the result field is required; the others read as 0 when absent. In the cut-short body, 12
// announces a four-byte integer at tag 1 but a single byte follows.
TEST(UploadTestProtocol, LoginAnswers) {
  struct Case {
    const char* name;
    Writer body;
    bool ok;
    int32_t result;
    int64_t session, duration, budget;
  } cases[] = {
      {"all fields",
       [](auto& os) {
         os.write(int32_t{10010}, 1);
         os.write(int64_t{77}, 2);
         os.write(int64_t{20000}, 3);
         os.write(int64_t{0}, 4);
       },
       true, 10010, 77, 20000, 0},
      {"only the result", [](auto& os) { os.write(int32_t{10012}, 1); }, true, 10012, 0, 0, 0},
      {"no result", [](auto& os) { os.write(int64_t{77}, 2); }, false, 0, 0, 0, 0},
      {"result as text", [](auto& os) { os.write(std::string("10010"), 1); }, false, 0, 0, 0, 0},
      {"cut short", [](auto& os) { os.buffer().writeBuf("\x12\x00", 2); }, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    UploadTestLoginAnswer answer;
    EXPECT_EQ(uploadtest::DecodeLoginAnswer(MoxBody(c.body), answer), c.ok) << c.name;
    // After a failed decode the answer's fields are left unchecked, so the zeros in those rows
    // assert nothing.
    if (!c.ok) continue;
    EXPECT_EQ(answer.result, c.result) << c.name;
    EXPECT_EQ(answer.sessionId, c.session) << c.name;
    EXPECT_EQ(answer.durationMs, c.duration) << c.name;
    EXPECT_EQ(answer.byteBudget, c.budget) << c.name;
  }
}

// The fraction is dropped, not rounded: 812.9 gives 812. Converting a NaN or an out-of-range
// double to int is undefined in C++, so those inputs need an answer chosen before the cast.
TEST(UploadTestProtocol, ServerSpeedIsClampedToAWholeNonNegativeInt) {
  const struct {
    double in;
    int out;
  } cases[] = {{812.9, 812},   {0.0, 0},         {-5.0, 0},
               {NAN, 0},       {-NAN, 0},        {INFINITY, INT_MAX},
               {-INFINITY, 0}, {1e300, INT_MAX}, {2147483646.5, 2147483646}};
  for (const auto& c : cases) EXPECT_EQ(uploadtest::ClampSpeedKBps(c.in), c.out) << c.in;
}

// A missing speed is accepted as 0, but one that is present and unreadable fails the whole answer.
// A clear flag also fails it, yet keeps the speed that was read.
TEST(UploadTestProtocol, ResultAnswers) {
  struct Case {
    const char* name;
    Writer body;
    int result;
    int speed;
  } cases[] = {
      {"ok with a double",
       [](auto& os) {
         os.write(char{1}, 1);
         os.write(812.9, 2);
       },
       UPLOAD_TEST_OK, 812},
      {"ok with a float",
       [](auto& os) {
         os.write(char{1}, 1);
         os.write(300.5f, 2);
       },
       UPLOAD_TEST_OK, 300},
      {"ok without a speed", [](auto& os) { os.write(char{1}, 1); }, UPLOAD_TEST_OK, 0},
      {"flag clear",
       [](auto& os) {
         os.write(char{0}, 1);
         os.write(812.9, 2);
       },
       UPLOAD_TEST_SERVER_FAILED, 812},
      {"NaN speed",
       [](auto& os) {
         os.write(char{1}, 1);
         // NAN is a float constant; the cast makes this row exercise the double form.
         os.write(static_cast<double>(NAN), 2);
       },
       UPLOAD_TEST_OK, 0},
      {"no flag", [](auto& os) { os.write(812.9, 2); }, UPLOAD_TEST_SERVER_FAILED, 0},
      {"speed as text",
       [](auto& os) {
         os.write(char{1}, 1);
         os.write(std::string("812"), 2);
       },
       UPLOAD_TEST_SERVER_FAILED, 0},
      {"speed cut short",
       [](auto& os) {
         os.write(char{1}, 1);
         os.buffer().writeBuf("\x25\x40\x89", 3);
       },
       UPLOAD_TEST_SERVER_FAILED, 0},
  };
  for (const Case& c : cases) {
    // No row expects -1, so the check below also proves that DecodeResult sets the speed when it
    // fails.
    int speed = -1;
    EXPECT_EQ(uploadtest::DecodeResult(MoxBody(c.body), speed), c.result) << c.name;
    EXPECT_EQ(speed, c.speed) << c.name;
  }
}

// The sequence number sits at offset 4 in little-endian order: 04 01 00 00 reads as 0x104. Eight
// bytes are thus the shortest usable reply, and seven are refused.
TEST(UploadTestProtocol, PingProbeAndReply) {
  unsigned char probe[uploadtest::kPingProbeBytes];
  uploadtest::EncodePingProbe(3, probe);
  EXPECT_EQ(toHex(probe, sizeof(probe)),
            "34 EF 00 00 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

  uint32_t seq = 0;
  EXPECT_TRUE(uploadtest::DecodePingReply("\x34\xEF\x00\x00\x04\x01\x00\x00", 8, seq));
  EXPECT_EQ(seq, 0x104u);
  EXPECT_FALSE(uploadtest::DecodePingReply("\x34\xEF\x00\x00\x04\x00\x00", 7, seq));
  // The length alone would pass here, so the null pointer itself must be what is refused.
  EXPECT_FALSE(uploadtest::DecodePingReply(nullptr, 20, seq));
}

}  // namespace

// A UDP answer is kept when its command was read, even when the frame is
// faulty after that; bytes that carry no command are dropped.
TEST(UploadTestProtocol, DatagramsKeepTheirCommandPastALaterFault) {
  const std::string whole = testsupport::MoxFrame(UPLOAD_TEST_DATA_CMD, [](auto& os) {
    os.write(char{1}, 1);
    os.write(12.5, 2);
  });
  std::string badEnd = whole;
  badEnd.back() = 0x00;
  std::string cutInside = whole;
  // The length field says 6 bytes fewer: the body ends inside a field.
  cutInside.resize(cutInside.size() - 6);
  // Bytes 1 to 4 hold the big-endian length, and byte 4 is its lowest. Lowering that byte alone is
  // enough as long as it is at least 6, since nothing is then borrowed from byte 3.
  cutInside[4] = static_cast<char>(static_cast<unsigned char>(cutInside[4]) - 6);
  const struct {
    const char* name;
    std::string bytes;
    bool kept;
  } cases[] = {
      {"whole frame", whole, true},
      {"bad end mark", badEnd, true},
      {"cut short with its length", cutInside, true},
      {"cut short without its length", whole.substr(0, whole.size() - 1), false},
      {"not a frame", "hello", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    CVideoPacket packet;
    EXPECT_EQ(uploadtest::ReadDatagram(c.bytes.data(), static_cast<int>(c.bytes.size()), packet),
              c.kept)
        << c.name;
    // A dropped datagram promises no command, so it is compared only for kept ones.
    if (c.kept) EXPECT_EQ(packet.command(), UPLOAD_TEST_DATA_CMD) << c.name;
  }
  CVideoPacket packet;
  EXPECT_FALSE(uploadtest::ReadDatagram(nullptr, 5, packet));
}
