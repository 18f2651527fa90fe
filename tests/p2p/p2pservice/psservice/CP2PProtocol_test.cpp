/*
 * Checks both directions of the peer-server codec: a Bag of numbered keys is written to packet
 * bytes and compared with fixed hex, and hand-built packets are parsed back into a Bag. Writing
 * starts with SetHeader, adds the body keys and ends with Serialize into a CStreamPack. For
 * reading, Incoming assembles header, optional error byte and body, Parse hands them to
 * UnSerialize, and Get or GetBytes looks up the results. The message stamp is a static counter
 * shared by the tests, so expectations take it from the Bag or compare differences instead of
 * fixing its value.
 */
#include "p2p/p2pservice/psservice/CP2PProtocol.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "p2p/p2pservice/psservice/OldPSTestKit.h"
#include "support/hex_bytes.h"

namespace {

using testsupport::hexBytes;
using testsupport::toHex;
typedef CP2PProtocol::Bag Bag;
typedef std::vector<unsigned char> Bytes;

const unsigned char kKey[16] = {'Q', 'e', '4', 'N', 'w', '8', 'T', 'a',
                                'J', 'c', '2', 'H', 'p', '6', 'Y', 's'};

std::string PackHex(const CStreamPack& p) { return toHex(p.GetBuffer(), p.GetLength()); }

// An incoming packet: header (with the error byte for the error-table
// commands) and body, the body encrypted under key when one is given.
Bytes Incoming(unsigned char protocol, unsigned char cmd, const Bytes& body,
               const unsigned char* key = nullptr) {
  // Bytes 0 and 1 are the length, filled in last; then come protocol, command, serial 0x1234 and
  // uin 0x3039, which is 12345.
  Bytes p = {0, 0, protocol, cmd, 0x12, 0x34, 0, 0, 0x30, 0x39};
  // The error byte belongs to the header, so it goes in before the body and stays outside the
  // encryption.
  if (CP2PProtocol::IsCmdWithErrorNo(cmd)) p.push_back(0);
  const Bytes enc = oldps::EncryptBody(body, key);
  p.insert(p.end(), enc.begin(), enc.end());
  // The length is big-endian and counts the whole packet, its own two bytes included. It can be
  // set only now, because encryption may change the size of the body.
  p[0] = static_cast<unsigned char>(p.size() >> 8);
  p[1] = static_cast<unsigned char>(p.size());
  return p;
}

// A bag may be reused: keys of the previous packet are gone after the next successful parse, and
// the HasKey checks on reused bags further down depend on that.
bool Parse(CP2PProtocol& codec, const Bytes& packet, Bag& bag, const unsigned char* key = nullptr) {
  return codec.UnSerialize(reinterpret_cast<const char*>(packet.data()),
                           static_cast<unsigned>(packet.size()), bag, key);
}

// A missing key is recorded as a failure without stopping the test, and 0 is returned. Expecting 0
// therefore also proves that the key is present.
template <typename T>
T Get(const Bag& bag, unsigned key) {
  T v = 0;
  EXPECT_TRUE(bag.GetKey(key, v)) << "key " << key;
  return v;
}

// Tells an absent key, which fails the expectation, from a key that holds an empty byte vector,
// which passes.
Bytes GetBytes(const Bag& bag, unsigned key) {
  Bytes v;
  EXPECT_TRUE(bag.GetKey(key, v)) << "key " << key;
  return v;
}

TEST(CP2PProtocol, HelloPunchGoldenBytes) {
  CP2PProtocol codec;
  Bag bag;
  // The arguments are uin, serial, error byte, but on the wire the serial 12 34 comes before the
  // uin 0A 0B 0C 0D.
  CP2PProtocol::SetHeader(bag, kPSCmdHello, 0x0A0B0C0Du, 0x1234, 0);
  CStreamPack out;
  ASSERT_TRUE(codec.Serialize(bag, out, nullptr));
  EXPECT_EQ("00 0A DE 0C 12 34 0A 0B 0C 0D", PackHex(out));
  // In its frame: 0xFE and the packet length little-endian.
  Bytes frame = {0xFE, static_cast<unsigned char>(out.GetLength()),
                 static_cast<unsigned char>(out.GetLength() >> 8)};
  frame.insert(frame.end(), out.GetBuffer(), out.GetBuffer() + out.GetLength());
  // The frame length 0A 00 counts the ten packet bytes and not the three frame bytes before them.
  // The packet's own length, 00 0A, is big-endian, so the two lengths have opposite byte order.
  EXPECT_EQ("FE 0A 00 00 0A DE 0C 12 34 0A 0B 0C 0D", toHex(frame));
}

TEST(CP2PProtocol, HeaderLengthsErrorByteAndFailures) {
  CP2PProtocol codec;
  Bag bag;
  // Command 203 (0xCB) carries the error byte, so the packet is 11 bytes (00 0B) and ends in 55.
  // The hello above drops its error argument because command 12 has no such byte.
  CP2PProtocol::SetHeader(bag, kPSCmdEmpty203, 7, 1, 0x55);
  CStreamPack out;
  ASSERT_TRUE(codec.Serialize(bag, out, nullptr));
  EXPECT_EQ("00 0B DE CB 00 01 00 00 00 07 55", PackHex(out));

  // Unknown command: the header and the length stay in out, the result fails.
  CP2PProtocol::SetHeader(bag, 99, 7, 1, 0);
  CStreamPack unknown;
  EXPECT_FALSE(codec.Serialize(bag, unknown, nullptr));
  EXPECT_EQ("00 0A DE 63 00 01 00 00 00 07", PackHex(unknown));
  // With a key a failed body leaves out empty.
  CStreamPack keyed;
  EXPECT_FALSE(codec.Serialize(bag, keyed, kKey));
  EXPECT_EQ(0, keyed.GetLength());

  // A missing required body key fails; so does a missing header key.
  Bag partial;
  // Only the header is set; the body of this request needs key 0x1304A.
  CP2PProtocol::SetHeader(partial, kPSCmdDataHashReq, 7, 1, 0);
  CStreamPack noBody;
  EXPECT_FALSE(codec.Serialize(partial, noBody, nullptr));
  Bag noCmd;
  noCmd.SetKey(kPSKeyProtocol, static_cast<unsigned char>(0xDE));
  CStreamPack none;
  EXPECT_FALSE(codec.Serialize(noCmd, none, nullptr));

  // Neighbours pin the edges of the ranges: 126 and 127, 128 and 129, 207 and 208. A wrong answer
  // here would shift the body by one byte in both directions of the codec.
  const struct {
    unsigned cmd;
    bool error;
  } table[] = {{126, false}, {127, true}, {128, true}, {129, false}, {139, true},
               {140, true},  {144, true}, {197, true}, {202, true},  {207, true},
               {208, false}, {12, false}, {65, false}, {255, false}};
  for (const auto& t : table) EXPECT_EQ(t.error, CP2PProtocol::IsCmdWithErrorNo(t.cmd)) << t.cmd;
}

TEST(CP2PProtocol, MessageStampCounts) {
  CP2PProtocol codec;
  Bag bag;
  // Reading the stamp does not advance it: SetHeader stores the same value in the bag. SetHeader,
  // Serialize and Reset together then move it on by two. Only the difference is checked, since
  // other tests advance the same counter.
  const uint32_t before = CP2PProtocol::TimeStamp();
  CP2PProtocol::SetHeader(bag, kPSCmdHello, 1, 1, 0);
  EXPECT_EQ(before, Get<uint32_t>(bag, kPSKeyStamp));
  CStreamPack out;
  codec.Serialize(bag, out, nullptr);
  codec.Reset();
  EXPECT_EQ(before + 2, CP2PProtocol::TimeStamp());
}

TEST(CP2PProtocol, WritersGoldenBodies) {
  // The bytes spell 1 and 2 only on a little-endian host.
  const Bytes ids = {1, 0, 0, 0, 2, 0, 0, 0};  // host-order uint32 values 1 and 2
  // Each case fills in just its body keys, as the loop sets the header. SS SS SS SS in the
  // expected body stands for the stamp, which is not known until the packet is built.
  const struct {
    const char* name;
    unsigned char cmd;
    void (*fill)(Bag&);
    const char* body;
  } cases[] = {
      {"seed query", kPSCmdQrySeedNotLogin,
       [](Bag& b) {
         b.SetKey(48, 0u);
         b.SetKey(12, 0xAABBCCDDu);
         b.SetKey(38, 0u);
         b.SetKey(0x1302B, 0u);
         // 30125 is 0x75AD, the last two bytes of the 24-byte body.
         b.SetKey(101, 30125u);
       },
       "SS SS SS SS 00 00 00 00 AA BB CC DD 00 00 00 00 00 00 00 00 00 00 75 AD"},
      {"share file", kPSCmdShareFileReq, [](Bag& b) { b.SetKey(12, 5u); },
       "SS SS SS SS 00 00 00 05"},
      {"download percent", kPSCmdDownloadPercentReq,
       [](Bag& b) {
         b.SetKey(77, static_cast<unsigned short>(0x0102));
         // 1000 is 0x3E8, so just the low byte E8 is written; the narrowing does not make
         // Serialize fail.
         b.SetKey(7, 1000u);  // converted to the byte the format names
       },
       "01 02 E8"},
      {"punch", kPSCmdPunchByP2PNet,
       [](Bag& b) {
         b.SetKey(20, 1u);
         b.SetKey(59, 0x7F000001u);
         b.SetKey(60, static_cast<unsigned short>(8080));
       },
       "00 00 00 01 7F 00 00 01 1F 90"},
      {"data hash answer", kPSCmdDataHashRsp,
       [](Bag& b) {
         b.SetKey(0x1304A, 9u);
         // The writer puts a big-endian uint32 length before the bytes, here 00 00 00 02 before AB
         // CD.
         b.SetKey(0x1304B, Bytes{0xAB, 0xCD});
       },
       "00 00 00 09 00 00 00 02 AB CD"},
  };
  for (const auto& c : cases) {
    CP2PProtocol codec;
    Bag bag;
    CP2PProtocol::SetHeader(bag, c.cmd, 1, 2, 0);
    c.fill(bag);
    CStreamPack out;
    ASSERT_TRUE(codec.Serialize(bag, out, nullptr)) << c.name;
    // The comparison starts after the header, which is one byte longer for commands with an error
    // byte.
    const unsigned header = CP2PProtocol::IsCmdWithErrorNo(c.cmd) ? 11 : 10;
    std::string want = c.body;
    const uint32_t stamp = Get<uint32_t>(bag, kPSKeyStamp);
    char stampHex[16];
    snprintf(stampHex, sizeof(stampHex), "%02X %02X %02X %02X", stamp >> 24, (stamp >> 16) & 255,
             (stamp >> 8) & 255, stamp & 255);
    // The placeholder is 11 characters long, four SS and three spaces, exactly the length of the
    // formatted stamp that replaces it.
    if (want.compare(0, 2, "SS") == 0) want = std::string(stampHex) + want.substr(11);
    EXPECT_EQ(toHex(hexBytes(want)), toHex(out.GetBuffer() + header, out.GetLength() - header))
        << c.name;
  }

  // Peers of local ids: uint8 count, then the values big-endian; 256 fail.
  CP2PProtocol codec;
  Bag bag;
  CP2PProtocol::SetHeader(bag, kPSCmdPeersOfLocalIDsReq, 1, 2, 0);
  // Key 57 holds the ids as raw host-order bytes: 8 bytes make a count of 2, and each value is
  // turned to big-endian on the way out.
  bag.SetKey(57, ids);
  CStreamPack out;
  ASSERT_TRUE(codec.Serialize(bag, out, nullptr));
  EXPECT_EQ("02 00 00 00 01 00 00 00 02", toHex(out.GetBuffer() + 10, out.GetLength() - 10));
  // 1024 bytes are 256 ids, one more than the uint8 count can hold, so the writer has to refuse
  // instead of wrapping the count to 0.
  bag.SetKey(57, Bytes(256 * 4, 0));
  CStreamPack tooMany;
  EXPECT_FALSE(codec.Serialize(bag, tooMany, nullptr));
}

TEST(CP2PProtocol, PeerMessagesRoundTripPlainAndEncrypted) {
  // The null pass covers plain bodies and the second pass encrypted ones; both must give back the
  // same values.
  for (const unsigned char* key : {static_cast<const unsigned char*>(nullptr), kKey}) {
    CP2PProtocol codec;
    CStreamPack out;
    Bag bag, back;

    // Piece-information request with both data blocks and the tail byte.
    CP2PProtocol::SetHeader(bag, kPSCmdPieceInfoReq, 77, 3, 0);
    // The protocol byte affects how this command is read: with 0xDE the second block, key 33, is
    // taken, with 151 it is skipped.
    bag.SetKey(kPSKeyProtocol, static_cast<unsigned char>(0xDE));
    bag.SetKey(38, 1u);
    bag.SetKey(20, 2u);
    bag.SetKey(25, static_cast<unsigned short>(3));
    // 3072 bytes is the largest first block the reader accepts.
    bag.SetKey(22, Bytes(3072, 0x22));
    bag.SetKey(33, Bytes{0x33, 0x33});
    bag.SetKey(96, static_cast<unsigned char>(9));
    ASSERT_TRUE(codec.Serialize(bag, out, key));
    ASSERT_TRUE(codec.UnSerialize(out.GetBuffer(), out.GetLength(), back, key));
    EXPECT_EQ(77u, Get<uint32_t>(back, kPSKeyUin));
    EXPECT_EQ(3u, Get<uint16_t>(back, kPSKeySerial));
    EXPECT_EQ(1u, Get<uint32_t>(back, 38));
    EXPECT_EQ(2u, Get<uint32_t>(back, 20));
    EXPECT_EQ(3u, Get<uint16_t>(back, 25));
    EXPECT_EQ(Bytes(3072, 0x22), GetBytes(back, 22));
    EXPECT_EQ((Bytes{0x33, 0x33}), GetBytes(back, 33));
    EXPECT_EQ(9u, Get<uint8_t>(back, 96));

    // Piece-information answer: flags split into keys 36 and 37.
    Bag rsp;
    CP2PProtocol::SetHeader(rsp, kPSCmdPieceInfoRsp, 77, 4, 0);
    rsp.SetKey(38, 5u);
    rsp.SetKey(36, 1u);
    // Key 37 goes in as 3 and comes back as 1, so a larger value is reduced to a flag and does not
    // disturb key 36, which shares the byte.
    rsp.SetKey(37, 3u);
    rsp.SetKey(25, static_cast<unsigned short>(6));
    rsp.SetKey(22, Bytes{1, 2, 3});
    rsp.SetKey(0x1304C, 7u);
    rsp.SetKey(0x1304D, 8u);
    CStreamPack rspOut;
    ASSERT_TRUE(codec.Serialize(rsp, rspOut, key));
    ASSERT_TRUE(codec.UnSerialize(rspOut.GetBuffer(), rspOut.GetLength(), back, key));
    EXPECT_EQ(5u, Get<uint32_t>(back, 38));
    EXPECT_EQ(1u, Get<uint8_t>(back, 36));
    EXPECT_EQ(1u, Get<uint8_t>(back, 37));
    EXPECT_EQ(6u, Get<uint16_t>(back, 25));
    EXPECT_EQ((Bytes{1, 2, 3}), GetBytes(back, 22));
    EXPECT_EQ(7u, Get<uint32_t>(back, 0x1304C));
    EXPECT_EQ(8u, Get<uint32_t>(back, 0x1304D));
    // This key was never set in rsp, yet it must be present with value 0 after the round trip.
    EXPECT_EQ(0u, Get<uint32_t>(back, 0x1304E));

    // The small ones: written then read back field by field.
    const struct {
      unsigned char cmd;
      void (*fill)(Bag&);
      void (*check)(const Bag&);
    } small[] = {
        {kPSCmdDownloadPercentRsp,
         [](Bag& b) {
           b.SetKey(77, static_cast<unsigned short>(500));
           b.SetKey(7, static_cast<unsigned char>(42));
         },
         [](const Bag& b) {
           EXPECT_EQ(500u, Get<uint16_t>(b, 77));
           EXPECT_EQ(42u, Get<uint8_t>(b, 7));
         }},
        {kPSCmdPunchByP2PNet,
         [](Bag& b) {
           b.SetKey(20, 11u);
           b.SetKey(59, 12u);
           b.SetKey(60, static_cast<unsigned short>(13));
         },
         [](const Bag& b) {
           EXPECT_EQ(11u, Get<uint32_t>(b, 20));
           EXPECT_EQ(12u, Get<uint32_t>(b, 59));
           EXPECT_EQ(13u, Get<uint16_t>(b, 60));
         }},
        {kPSCmdDataHashReq, [](Bag& b) { b.SetKey(0x1304A, 0xDEADBEEFu); },
         [](const Bag& b) { EXPECT_EQ(0xDEADBEEFu, Get<uint32_t>(b, 0x1304A)); }},
        {kPSCmdDataHashRsp,
         [](Bag& b) {
           b.SetKey(0x1304A, 1u);
           b.SetKey(0x1304B, Bytes(40, 0x4B));
         },
         [](const Bag& b) { EXPECT_EQ(Bytes(40, 0x4B), GetBytes(b, 0x1304B)); }},
        {kPSCmdEmpty203, [](Bag&) {}, [](const Bag&) {}},
    };
    for (const auto& s : small) {
      Bag w, r;
      CP2PProtocol::SetHeader(w, s.cmd, 1, 2, 0);
      s.fill(w);
      CStreamPack p;
      ASSERT_TRUE(codec.Serialize(w, p, key)) << int(s.cmd);
      ASSERT_TRUE(codec.UnSerialize(p.GetBuffer(), p.GetLength(), r, key)) << int(s.cmd);
      EXPECT_EQ(s.cmd, Get<uint8_t>(r, kPSKeyCommand));
      s.check(r);
    }
  }
}

TEST(CP2PProtocol, SeedAnswerPlainOnlyWithProtocol255) {
  // The body holds the peer count 2, then 2 x 24 record bytes, marker 7 with a repeated count, 2 x
  // 7 extension bytes, tag 26 with 16 bytes, tag 27 with a 4-byte signed value, and a 4-byte
  // trailer that ends up in key 20.
  Bytes body = {2};
  for (int i = 0; i < 48; ++i) body.push_back(static_cast<unsigned char>(i));
  body.insert(body.end(), {0x7, 0x2});  // extension marker, count == peer count
  for (int i = 0; i < 14; ++i) body.push_back(0xE0);
  body.insert(body.end(), {26});
  for (int i = 0; i < 16; ++i) body.push_back(0x16);
  body.insert(body.end(), {27, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x01, 0x00});

  CP2PProtocol codec;
  Bag bag;
  // A key is passed although the body is plain: the plain protocol byte must make the reader leave
  // the key unused.
  ASSERT_TRUE(Parse(codec, Incoming(kPSPlainProtocol, kPSCmdQrySeedRsp, body), bag, kKey));
  EXPECT_EQ(2u, Get<uint8_t>(bag, 32));
  ASSERT_EQ(48u, GetBytes(bag, 33).size());
  EXPECT_EQ(47, GetBytes(bag, 33)[47]);
  EXPECT_EQ(7u, Get<uint8_t>(bag, 0x1300D));
  EXPECT_EQ(2u, Get<uint8_t>(bag, 0x1300E));
  EXPECT_EQ(Bytes(14, 0xE0), GetBytes(bag, 0x1300F));
  EXPECT_EQ(Bytes(16, 0x16), GetBytes(bag, 0x13029));
  // FF FF FF FE is read as signed, giving -2, while the trailer 00 00 01 00 is unsigned 256.
  EXPECT_EQ(-2, Get<int>(bag, 0x1302A));
  EXPECT_EQ(256u, Get<uint32_t>(bag, 20));

  // Any other protocol byte: the body is decrypted with the key.
  Bag enc;
  ASSERT_TRUE(Parse(codec, Incoming(0xDE, kPSCmdQrySeedRsp, body, kKey), enc, kKey));
  EXPECT_EQ(GetBytes(bag, 33), GetBytes(enc, 33));
  EXPECT_EQ(256u, Get<uint32_t>(enc, 20));
  // The plain body under protocol 0xDE is not valid cipher text.
  Bag bad;
  EXPECT_FALSE(Parse(codec, Incoming(0xDE, kPSCmdQrySeedRsp, body), bad, kKey));
  // A wrong key fails the parse.
  const unsigned char otherKey[16] = {9};
  EXPECT_FALSE(Parse(codec, Incoming(0xDE, kPSCmdQrySeedRsp, body, kKey), bad, otherKey));
}

TEST(CP2PProtocol, SeedAnswerBodyRules) {
  // Most shortages are tolerated: a number that runs past the end reads as 0 and the parse still
  // succeeds. The peer count is the exception, with 100 accepted and 101 refused.
  const struct {
    const char* name;
    Bytes body;
    bool ok;
    void (*check)(const Bag&);
  } cases[] = {
      {"count 0, nothing after",
       {0},
       true,
       [](const Bag& b) {
         EXPECT_EQ(0u, Get<uint8_t>(b, 32));
         EXPECT_EQ(0u, Get<uint32_t>(b, 20));
         EXPECT_FALSE(b.HasKey(33));
       }},
      {"count 101", {101}, false, [](const Bag&) {}},
      {"count 100 truncated records read as zeros", Bytes{100, 1, 2, 3}, true,
       [](const Bag& b) {
         // 100 records of 24 bytes need 2400, but three are there. The block is filled with zeros
         // instead of a partial copy, and the three bytes are not consumed.
         EXPECT_EQ(Bytes(2400, 0), GetBytes(b, 33));
         // The unread record bytes are then taken as marker, tag and trailer.
         EXPECT_EQ(0u, Get<uint32_t>(b, 20));
       }},
      {"marker 7 with another count",
       {0, 7, 3, 27, 0, 0, 0, 5, 0, 0, 0, 6},
       true,
       [](const Bag& b) {
         // The repeated count 3 differs from the peer count 0, so no extension records are read
         // and key 0x1300E is stored as an int 0, not as the 3 on the wire. Tag 27 then follows
         // directly with 5, and the trailer is 6.
         EXPECT_EQ(CKeyPair::kInt, b.Find(0x1300E)->GetType());
         EXPECT_EQ(0, Get<int>(b, 0x1300E));
         EXPECT_EQ(5, Get<int>(b, 0x1302A));
         EXPECT_EQ(6u, Get<uint32_t>(b, 20));
       }},
      {"26 in the marker place is no extension",
       {0, 26, 27, 0, 0, 0, 4, 0, 0, 0, 9},
       true,
       [](const Bag& b) {
         // The byte after the records is always taken as the marker place. The 26 is used up
         // there, so 27 is the next tag and gives 4, with 9 as trailer.
         EXPECT_FALSE(b.HasKey(0x1300D));
         EXPECT_FALSE(b.HasKey(0x13029));
         EXPECT_EQ(4, Get<int>(b, 0x1302A));
         EXPECT_EQ(9u, Get<uint32_t>(b, 20));
       }},
      {"short 16-byte value is not read",
       {0, 0, 26, 1, 2, 3},
       true,
       [](const Bag& b) {
         // Three bytes follow tag 26 where 16 are needed, so the key stays absent, and they are
         // also too few for the trailer. A short value after tag 27 behaves differently: its key
         // is stored as 0.
         EXPECT_FALSE(b.HasKey(0x13029));
         EXPECT_EQ(0u, Get<uint32_t>(b, 20));
       }},
      {"tag 27 with a short value",
       {0, 0, 27, 1, 2},
       true,
       [](const Bag& b) { EXPECT_EQ(0, Get<int>(b, 0x1302A)); }},
  };
  for (const auto& c : cases) {
    CP2PProtocol codec;
    Bag bag;
    EXPECT_EQ(c.ok, Parse(codec, Incoming(kPSPlainProtocol, kPSCmdQrySeedRsp, c.body), bag))
        << c.name;
    c.check(bag);
  }
}

TEST(CP2PProtocol, ShareFileAndPeersAnswersAndPeerQuery) {
  CP2PProtocol codec;
  Bag bag;
  // f = 7: 16-byte value, one seed with one extension record, selector block, kind 4.
  Bytes body = {0, 0, 0, 1, 7};
  body.insert(body.end(), 16, 0x21);
  body.push_back(1);
  body.insert(body.end(), 24, 0x33);
  body.push_back(1);
  body.insert(body.end(), 7, 0x0F);
  // Selector 1 is followed by nine values of mixed width: one byte for 1, 6 and 7, two bytes for
  // the others. Then come kind 4 and the two-byte value 0x0102.
  body.insert(body.end(), {1, 1, 0, 2, 0, 3, 0, 4, 0, 5, 6, 7, 0, 8, 0, 9, 4, 0x01, 0x02});
  ASSERT_TRUE(Parse(codec, Incoming(0xDE, kPSCmdShareFileRsp, body), bag));
  EXPECT_EQ(1u, Get<uint32_t>(bag, 20));
  EXPECT_EQ(Bytes(16, 0x21), GetBytes(bag, 21));
  EXPECT_EQ(Bytes(24, 0x33), GetBytes(bag, 33));
  EXPECT_EQ(Bytes(7, 0x0F), GetBytes(bag, 0x1300F));
  EXPECT_EQ(1u, Get<uint8_t>(bag, 76));
  const unsigned keys[] = {61, 62, 63, 64, 65, 66, 67, 68, 69};
  // The values run from 1 to 9 in wire order, so reading one field with the wrong width shows up
  // in the values after it.
  for (unsigned i = 0; i < 9; ++i) EXPECT_EQ(i + 1, Get<uint32_t>(bag, keys[i])) << keys[i];
  EXPECT_EQ(4u, Get<uint8_t>(bag, 84));
  EXPECT_EQ(0x0102u, Get<uint16_t>(bag, 83));

  // Peers of local ids: records read only when all are there.
  Bag peers;
  // A count of 2 with 16 bytes means 8 bytes per record. Without the last byte the parse still
  // succeeds, but not even the complete first record is kept.
  Bytes rec = {2};
  rec.insert(rec.end(), 16, 0x46);
  ASSERT_TRUE(Parse(codec, Incoming(0xDE, kPSCmdPeersOfLocalIDsRsp, rec), peers));
  EXPECT_EQ(Bytes(16, 0x46), GetBytes(peers, 0x13046));
  rec.pop_back();
  ASSERT_TRUE(Parse(codec, Incoming(0xDE, kPSCmdPeersOfLocalIDsRsp, rec), peers));
  EXPECT_FALSE(peers.HasKey(0x13046));

  Bag query;
  ASSERT_TRUE(Parse(codec, Incoming(0xDE, kPSCmdQrySeedFromPeer, {0, 0, 0, 1, 0, 0, 0, 2}), query));
  // For an incoming query the stamp key comes from the first four body bytes, not from the local
  // counter.
  EXPECT_EQ(1u, Get<uint32_t>(query, kPSKeyStamp));
  EXPECT_EQ(2u, Get<uint32_t>(query, 48));
}

TEST(CP2PProtocol, LengthsFromThePacketAreChecked) {
  CP2PProtocol codec;
  Bag bag;
  // l1 is the length the packet claims and have the number of bytes really put in, so the two can
  // disagree. Keys 38, 20 and 25 come before the block; a second block of two bytes and the tail
  // 0x60 come after it.
  auto pieceReq = [](uint32_t l1, size_t have, unsigned char protocol) {
    Bytes b = {0, 0, 0, 1, 0, 0, 0, 2, 0, 3};
    b.insert(b.end(), {static_cast<unsigned char>(l1 >> 24), static_cast<unsigned char>(l1 >> 16),
                       static_cast<unsigned char>(l1 >> 8), static_cast<unsigned char>(l1)});
    b.insert(b.end(), have, 0x22);
    b.insert(b.end(), {0, 0, 0, 2, 0xAA, 0xBB, 0x60});
    return Incoming(protocol, kPSCmdPieceInfoReq, b);
  };
  // All 3073 bytes are present, so it is the limit of 3072 that refuses the packet, not a
  // shortage.
  EXPECT_FALSE(Parse(codec, pieceReq(3073, 3073, 0xDE), bag));
  ASSERT_TRUE(Parse(codec, pieceReq(3072, 3072, 0xDE), bag));
  EXPECT_EQ(3072u, GetBytes(bag, 22).size());
  EXPECT_EQ((Bytes{0xAA, 0xBB}), GetBytes(bag, 33));
  EXPECT_EQ(0x60u, Get<uint8_t>(bag, 96));
  // Protocol 151: no second block; the next byte (of its length) is key 96.
  ASSERT_TRUE(Parse(codec, pieceReq(4, 4, 151), bag));
  EXPECT_FALSE(bag.HasKey(33));
  // The next byte is the first 00 of the length 00 00 00 02. The six bytes left after it are
  // ignored and do not fail the parse.
  EXPECT_EQ(0u, Get<uint8_t>(bag, 96));
  // A length beyond the packet reads nothing and allocates nothing.
  ASSERT_TRUE(Parse(codec, pieceReq(3000, 10, 0xDE), bag));
  // 3000 bytes are claimed but 17 remain, counting the second block and tail. The parse succeeds
  // and the key is absent, so callers must test for it.
  EXPECT_FALSE(bag.HasKey(22));

  // Data-hash answer whose length exceeds the bytes there: no bytes kept.
  Bag hash;
  ASSERT_TRUE(Parse(
      codec, Incoming(0xDE, kPSCmdDataHashRsp, {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xF0, 1}), hash));
  // Here the key is present but empty, unlike key 22 above, which is left out when its length is
  // too large.
  EXPECT_TRUE(GetBytes(hash, 0x1304B).empty());

  // Piece-information answer: empty body and an over-long block fail.
  Bag rsp;
  EXPECT_FALSE(Parse(codec, Incoming(0xDE, kPSCmdPieceInfoRsp, {}), rsp));
  // After key 38, the flags byte and key 25 comes the length 00 00 0C 01, which is 3073.
  EXPECT_FALSE(Parse(
      codec, Incoming(0xDE, kPSCmdPieceInfoRsp, {0, 0, 0, 1, 1, 0, 2, 0, 0, 0x0C, 0x01}), rsp));

  // Short packets: missing header fields read as zeros; without a command
  // byte the command is 0, which is unknown.
  for (size_t n = 0; n < 10; ++n) {
    Bytes hello = Incoming(0xDE, kPSCmdEmpty13, {});
    hello.resize(n);
    Bag b;
    EXPECT_EQ(n >= 4, Parse(codec, hello, b)) << n;
    if (n >= 4 && n < 10) {
      EXPECT_EQ(0u, Get<uint32_t>(b, kPSKeyUin)) << n;
    }
  }
  Bag exact;
  EXPECT_TRUE(Parse(codec, Incoming(0xDE, kPSCmdEmpty13, {}), exact, kKey));  // no body: no decrypt
  Bag headerOnly;
  ASSERT_TRUE(Parse(codec, Incoming(0xDE, kPSCmdPunchByP2PNet, {}), headerOnly, kKey));
  // An empty body succeeds here with zero fields, while the same lack of a body fails the
  // piece-information answer.
  EXPECT_EQ(0u, Get<uint32_t>(headerOnly, 59));
  // Encrypted bodies that are not whole blocks, or oversized, fail.
  Bytes ragged = Incoming(0xDE, kPSCmdPunchByP2PNet, Bytes(10, 1), kKey);
  ragged.pop_back();
  EXPECT_FALSE(Parse(codec, ragged, bag, kKey));
  Bytes huge = Incoming(0xDE, kPSCmdPunchByP2PNet, Bytes(5000, 1), kKey);
  EXPECT_FALSE(Parse(codec, huge, bag, kKey));
}

TEST(CP2PProtocol, BodiesThatDoNotFitFailInsteadOfTruncating) {
  CStreamPack p;
  // Fills the buffer to 4092 bytes to find its edge, which is 4095: four more bytes are refused,
  // while two and then one still fit.
  ASSERT_TRUE(p.pack(std::string(4092, 'x').data(), 4092));
  p << static_cast<uint32_t>(1);
  EXPECT_EQ(4092, p.GetLength());
  // The overflow is remembered apart from the length. A refused write leaves the length alone and
  // smaller ones may still succeed later, so the length by itself does not show that something was
  // lost.
  EXPECT_TRUE(p.Overflowed());
  p << static_cast<uint16_t>(1) << static_cast<uint8_t>(1);
  EXPECT_EQ(4095, p.GetLength());
  EXPECT_FALSE(p.pack("y", 1));

  CP2PProtocol codec;
  Bag bag;
  CP2PProtocol::SetHeader(bag, kPSCmdDataHashRsp, 1, 1, 0);
  bag.SetKey(0x1304A, 1u);
  bag.SetKey(0x1304B, Bytes(4075, 0));  // 11 + 4 + 4 + 4075 = 4094 fits
  CStreamPack fits;
  EXPECT_TRUE(codec.Serialize(bag, fits, nullptr));
  EXPECT_EQ(4094, fits.GetLength());
  CStreamPack noRoomForCipher;
  // The plain packet leaves one spare byte, which is not enough for the longer encrypted body.
  EXPECT_FALSE(codec.Serialize(bag, noRoomForCipher, kKey));
  // 11 + 4 + 4 + 4077 = 4096, one byte over the 4095 the buffer holds.
  bag.SetKey(0x1304B, Bytes(4077, 0));
  CStreamPack truncated;
  EXPECT_FALSE(codec.Serialize(bag, truncated, nullptr));
}

}  // namespace
