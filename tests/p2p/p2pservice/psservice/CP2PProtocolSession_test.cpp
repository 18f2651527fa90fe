// Bodies of the old peer-server session messages, both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/p2pservice/psservice/CP2PProtocol.h"
#include "p2p/p2pservice/psservice/OldPSTestKit.h"
#include "support/hex_bytes.h"

namespace {

using testsupport::toHex;
typedef CP2PProtocol::Bag Bag;
typedef std::vector<unsigned char> Bytes;

const unsigned char kKey[16] = {'Q', 'e', '4', 'N', 'w', '8', 'T', 'a',
                                'J', 'c', '2', 'H', 'p', '6', 'Y', 's'};

// The stamp 0x01020304 is what shows up as 01 02 03 04 in the expected bodies; numbers are written
// high byte first.
void Header(Bag& bag, unsigned char cmd) {
  CP2PProtocol::SetHeader(bag, cmd, 0x0A0B0C0Du, 0x3039, 0);
  bag.SetKey(kPSKeyStamp, 0x01020304u);
}

// Hex of the body (after the 10-byte header) of a plain packet; "FAIL" when
// the writer refuses.
std::string Body(Bag& bag) {
  CP2PProtocol codec;
  CStreamPack out;
  // The null key asks for a plain packet, so the body can be compared as readable bytes.
  if (!codec.Serialize(bag, out, nullptr)) return "FAIL";
  return toHex(out.GetBuffer() + 10, out.GetLength() - 10);
}

// b9 and b10 switch the two address blocks on. Keys 13 to 16 make up the first block and keys 17
// and 18 the second. The flag byte in the login body is 0C with neither block, 0D with the first
// and 0F with both.
void Address(Bag& bag, unsigned char b9, unsigned char b10) {
  bag.SetKey(9, b9);
  bag.SetKey(10, b10);
  bag.SetKey(7, static_cast<unsigned char>(3));
  bag.SetKey(8, static_cast<unsigned char>(0));
  bag.SetKey(13, 0x0100007Fu);
  bag.SetKey(14, static_cast<unsigned short>(0x1F40));
  bag.SetKey(15, 0x04030201u);
  bag.SetKey(16, static_cast<unsigned short>(0x0050));
  bag.SetKey(17, 0x0A0B0C0Du);
  bag.SetKey(18, static_cast<unsigned short>(0x1234));
}

// Packs the ids as 4-byte elements in the machine's own byte order. The writer puts each one out
// high byte first, so 0x11223344 appears as 11 22 33 44.
Bytes Ids(const std::vector<uint32_t>& ids) {
  Bytes b(4 * ids.size());
  for (size_t i = 0; i < ids.size(); ++i) memcpy(b.data() + 4 * i, &ids[i], 4);
  return b;
}

// An answer packet: 11-byte header (cmd, uin 0x0A0B0C0D, error), body
// encrypted under the key.
Bytes Answer(unsigned char cmd, const Bytes& body, unsigned char error = 0) {
  return oldps::Answer(cmd, 0x0A0B0C0Du, error, body, kKey);
}

bool Parse(const Bytes& packet, Bag& bag) {
  CP2PProtocol codec;
  return codec.UnSerialize(reinterpret_cast<const char*>(packet.data()),
                           static_cast<unsigned>(packet.size()), bag, kKey);
}

// Reports a failure when the key is absent and then returns 0. A check for 0 through this helper
// therefore also proves that the key was stored.
template <typename T>
T Get(const Bag& bag, unsigned key) {
  T v = 0;
  EXPECT_TRUE(bag.GetKey(key, v)) << "key " << std::hex << key;
  return v;
}

const char kIdentity36[] =
    "24 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00";

}  // namespace

TEST(CP2PProtocolSession, LoginRequestTailDefaultsAndChannelValues) {
  // With the optional keys unset, the tail shows their defaults: 10 (16) in the place of 0x13019,
  // 01 after tag 18 for 0x13027, and zeros after the other tags. The single 00 before the 10 is
  // the count of the empty list in key 57.
  Bag bag;
  Header(bag, kPSCmdLogin28);
  bag.SetKey(11, Bytes(36, 0));
  Address(bag, 1, 0);
  bag.SetKey(57, Bytes());
  EXPECT_EQ(std::string(kIdentity36) +
                " 01 02 03 04 0D 00 01 00 00 7F 1F 40 04 03 02 01 00 50 00"
                " 10 11 20 12 1F 16 00 00 00 00 17 00 00 18 01 5F 00 00 00 00"
                " 64 00 00 00 00 65 00 00 00 00",
            Body(bag));

  // The channel's values, both address blocks, a list of two ids.
  Address(bag, 1, 1);
  // Each value below can be found again in the expected tail: 32 as 20, 0x3039 after tag 16,
  // 0xBEEF after 17, 2 after 18, and 30125 as 00 00 75 AD after 65. Tags 64 and 65 are the keys
  // 100 and 101 in hex.
  bag.SetKey(0x13019, static_cast<unsigned char>(32));
  bag.SetKey(0x13023, 0x3039u);
  bag.SetKey(0x13024, static_cast<unsigned short>(0xBEEF));
  bag.SetKey(0x13027, static_cast<unsigned char>(2));
  bag.SetKey(100, 0u);
  bag.SetKey(101, 30125u);
  bag.SetKey(57, Ids({0x11223344u, 5u}));
  EXPECT_EQ(std::string(kIdentity36) +
                " 01 02 03 04 0F 00 01 00 00 7F 1F 40 04 03 02 01 00 50 0A 0B 0C 0D 12 34"
                " 02 11 22 33 44 00 00 00 05"
                " 20 11 20 12 1F 16 00 00 30 39 17 BE EF 18 02 5F 00 00 00 00"
                " 64 00 00 00 00 65 00 00 75 AD",
            Body(bag));

  // Flags 0: no address block.
  Address(bag, 0, 0);
  bag.SetKey(57, Bytes());
  // Position 0 means the body starts with this text. After 0C 00 the list count 00 follows at once
  // and then the channel value 20, so no address bytes lie between.
  EXPECT_EQ(0u, Body(bag).find(std::string(kIdentity36) + " 01 02 03 04 0C 00 00 20"));

  // 255 list entries give the count byte 255; 256 fail; a missing required
  // key fails.
  bag.SetKey(57, Bytes(4 * 255, 1));
  EXPECT_NE(std::string::npos, Body(bag).find(" 0C 00 FF 01 01 01 01"));
  bag.SetKey(57, Bytes(4 * 256, 1));
  EXPECT_EQ("FAIL", Body(bag));
  // Without the Address call the flag and address keys are absent, and they have no defaults.
  Bag noFlags;
  Header(noFlags, kPSCmdLogin);
  noFlags.SetKey(11, Bytes(36, 0));
  noFlags.SetKey(57, Bytes());
  EXPECT_EQ("FAIL", Body(noFlags));
}

TEST(CP2PProtocolSession, HeartbeatModesCountersAndLimitFlag) {
  Bag bag;
  Header(bag, kPSCmdHeartBeat30);
  bag.SetKey(54, 0x11111111u);
  // Six two-byte fields: three of them stand before key 52 in the body and three after key 85, as
  // the zeros in head show.
  for (unsigned k : {49u, 50u, 51u, 86u, 87u, 88u}) bag.SetKey(k, static_cast<unsigned short>(0));
  bag.SetKey(52, static_cast<unsigned char>(7));
  bag.SetKey(53, static_cast<unsigned char>(0));
  bag.SetKey(85, static_cast<unsigned char>(5));
  bag.SetKey(0x13006, static_cast<unsigned char>(0));
  bag.SetKey(0x13009, static_cast<unsigned char>(0));
  bag.SetKey(0x1000, static_cast<unsigned char>(102));
  // The counters get the values 1 to 8, so a counter written in the wrong place would show.
  for (unsigned k = 0x1001; k <= 0x1008; ++k) bag.SetKey(k, k - 0x1000);
  bag.SetKey(0x2000, static_cast<unsigned char>(0));
  bag.SetKey(0x3000, static_cast<unsigned char>(105));
  bag.SetKey(0x3001, static_cast<unsigned char>(1));
  const std::string head = "01 02 03 04 11 11 11 11 00 00 00 00 00 00 07 00 05 00 00 00 00 00 00";
  // 66 is the counter tag 102 in hex, followed by eight 4-byte counters. In the full body, 69 is
  // the limit tag 105, followed by its flag.
  const std::string counters =
      " 66 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00 07 00 "
      "00 00 08";
  // Mode absent: the three punch fields are written as zeros.
  EXPECT_EQ(head + " 00 00 00 00 00 00 00 00 00 00" + counters + " 00 69 01", Body(bag));
  // Mode 6: punch address, port and a second copy of key 52.
  bag.SetKey(0x13002, static_cast<unsigned char>(6));
  bag.SetKey(59, 0x7F000004u);
  bag.SetKey(60, static_cast<unsigned short>(8000));
  // 8000 is 1F 40, and the 07 behind it is the repeated key 52.
  EXPECT_EQ(head + " 06 7F 00 00 04 1F 40 07 00 00" + counters + " 00 69 01", Body(bag));
  // Counter tag 101: the tag, no counters; limit tag other than 105: no flag.
  bag.SetKey(0x1000, static_cast<unsigned char>(101));
  bag.SetKey(0x3000, static_cast<unsigned char>(0));
  EXPECT_EQ(head + " 06 7F 00 00 04 1F 40 07 00 00 65 00 00", Body(bag));
  // Entries: element i of 0x13007 and byte i of 0x13008.
  bag.SetKey(0x13006, static_cast<unsigned char>(2));
  bag.SetKey(0x13007, Ids({0xA0A0A0A0u, 0xB0B0B0B0u}));
  bag.SetKey(0x13008, Bytes{0x01, 0x02});
  EXPECT_EQ(head + " 06 7F 00 00 04 1F 40 07 02 A0 A0 A0 A0 01 B0 B0 B0 B0 02 00 65 00 00",
            Body(bag));
  // One byte for a count of two: the writer refuses instead of sending a shorter list.
  bag.SetKey(0x13008, Bytes{0x01});
  EXPECT_EQ("FAIL", Body(bag));
  // Counter tag 102 with a counter absent fails.
  bag.SetKey(0x13008, Bytes{0x01, 0x02});
  bag.SetKey(0x1000, static_cast<unsigned char>(102));
  // Copies the bag without counter 0x1005. Bytes are tried first; a number refuses that Get and is
  // then read as unsigned.
  Bag partial;
  for (const auto& kv : bag.GetMap())
    if (kv.first != 0x1005) {
      unsigned v = 0;
      Bytes b;
      if (kv.second->Get(b))
        partial.SetKey(kv.first, b);
      else if (kv.second->Get(v))
        partial.SetKey(kv.first, v);
    }
  EXPECT_EQ("FAIL", Body(partial));
  // The full bag with the same tag is still written.
  EXPECT_NE("FAIL", Body(bag));
  // Required keys absent: the writer fails.
  Bag missing;
  Header(missing, kPSCmdHeartBeat);
  EXPECT_EQ("FAIL", Body(missing));
}

TEST(CP2PProtocolSession, LogoutCloseSessionReportsAndFileIds) {
  Bag bag;
  Header(bag, kPSCmdLogout29);
  bag.SetKey(54, 0x0A0B0C0Du);
  EXPECT_EQ("01 02 03 04 0A 0B 0C 0D", Body(bag));

  Bag close;
  Header(close, kPSCmdCloseSession);
  close.SetKey(54, 1u);
  close.SetKey(4, 2u);
  close.SetKey(76, static_cast<unsigned char>(1));
  // With key 76 at 1 the body ends after the stamp and keys 54 and 4. With 0 the long form is
  // chosen, which needs all the keys of the loop below and fails without them.
  EXPECT_EQ("01 02 03 04 00 00 00 01 00 00 00 02", Body(close));
  close.SetKey(76, static_cast<unsigned char>(0));
  EXPECT_EQ("FAIL", Body(close));
  // The values count up in the order of the key list, so each one shows where its key is written
  // and how wide it is. Key 20 gets 1 and takes four bytes, key 40 gets 2 and takes two, and key
  // 73 gets 14 and comes before key 72.
  unsigned v = 1;
  for (unsigned k :
       {20u, 40u, 41u, 42u, 43u, 44u, 45u, 46u, 47u, 74u, 75u, 70u, 71u, 73u, 72u, 80u, 81u, 82u})
    close.SetKey(k, v++);
  EXPECT_EQ(
      "01 02 03 04 00 00 00 01 00 00 00 02 00 00 00 00 01 00 02 00 03 00 04 00 00 00 05 00 00 00 06"
      " 00 00 00 07 08 09 0A 0B 00 0C 00 0D 00 00 00 0E 00 00 00 0F 10 00 00 00 11 00 12",
      Body(close));

  // Report information: the codec's own stamp, kind 13, the address part.
  Bag info;
  Header(info, kPSCmdReportInfo34);
  Address(info, 1, 0);
  // Any kind but the expected one is tried here as 12, and the writer refuses it; 13 passes and is
  // written as 0D.
  info.SetKey(0x13026, static_cast<unsigned char>(12));
  EXPECT_EQ("FAIL", Body(info));
  info.SetKey(0x13026, static_cast<unsigned char>(13));
  const std::string body = Body(info);
  // The leading stamp is not the one set in Header, so only the length of the whole body is fixed.
  // The rest is compared from character 11, just after the four stamp bytes: 4 * 2 digits and 3
  // spaces.
  ASSERT_EQ(body.size(),
            std::string("00 00 00 00 0D 0D 00 01 00 00 7F 1F 40 04 03 02 01 00 50").size());
  EXPECT_EQ(" 0D 0D 00 01 00 00 7F 1F 40 04 03 02 01 00 50", body.substr(11));

  // File-id report: exact counts; values of the added ids.
  Bag ids;
  Header(ids, kPSCmdReportFileID35);
  ids.SetKey(54, 9u);
  // Keys 91 and 89 are the counts for the id lists in 92 and 90. Key 93 holds 4 bytes for each id
  // of key 90, here 8 for two.
  ids.SetKey(91, static_cast<unsigned char>(1));
  ids.SetKey(92, Ids({0x07000000u}));
  ids.SetKey(89, static_cast<unsigned char>(2));
  ids.SetKey(90, Ids({0x03000000u, 0x05000000u}));
  ids.SetKey(93, Bytes(8, 0));
  EXPECT_EQ(
      "01 02 03 04 00 00 00 09 01 07 00 00 00 02 03 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00",
      Body(ids));
  ids.SetKey(91, static_cast<unsigned char>(2));
  // Three ids for a count of two: a list longer than its count is refused, not cut.
  ids.SetKey(92, Ids({1u, 2u, 3u}));
  EXPECT_EQ("FAIL", Body(ids));
  // The first list is now valid and empty, so the failure below comes from key 93 alone, which has
  // 4 bytes where two ids need 8.
  ids.SetKey(91, static_cast<unsigned char>(0));
  ids.SetKey(92, Bytes());
  ids.SetKey(93, Bytes(4, 0));
  EXPECT_EQ("FAIL", Body(ids));
}

TEST(CP2PProtocolSession, LoginAnswerFields) {
  // The first byte is the length of the key that follows, 16. Then come fixed fields, high byte
  // first, so 00 1E is stored as 30 under key 31 and 00 0A as 10 under key 69.
  Bytes body = {16};
  for (int i = 0; i < 16; ++i) body.push_back(static_cast<unsigned char>('a' + i));
  body.insert(body.end(), {0x00, 0x1E, 0x01, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05, 0x00, 0x06,
                           0x07, 0x08, 0x00, 0x09, 0x00, 0x0A});
  body.insert(body.end(), {0x01, 0xC0, 0xA8, 0x00, 0x01});                    // one list entry
  body.insert(body.end(), {0x01, 0x02, 0x03, 0x04, 0x1F, 0x90, 0x00, 0x53});  // 78, 79, 83
  body.insert(body.end(), {0xEE, 0x11, 0x12, 0x00, 0x13});                    // skip, 1301A..C
  Bag bag;
  ASSERT_TRUE(Parse(Answer(kPSCmdLoginRsp, body), bag));
  Bytes key;
  ASSERT_TRUE(bag.GetKey(30, key));
  EXPECT_EQ(std::string(key.begin(), key.end()), "abcdefghijklmnop");
  EXPECT_EQ(Get<unsigned>(bag, 31), 30u);
  EXPECT_EQ(Get<unsigned>(bag, 69), 10u);
  Bytes list;
  ASSERT_TRUE(bag.GetKey(56, list));
  // The list keeps the bytes in the order in which they arrived.
  EXPECT_EQ(toHex(list), "C0 A8 00 01");
  EXPECT_EQ(Get<unsigned>(bag, 78), 0x01020304u);
  EXPECT_EQ(Get<unsigned>(bag, 79), 8080u);
  EXPECT_EQ(Get<unsigned>(bag, 0x1301A), 0x11u);
  EXPECT_EQ(Get<unsigned>(bag, 0x1301C), 0x13u);
  // The body ends before this field, and the parser stores 0 instead of leaving the key out.
  EXPECT_EQ(Get<unsigned>(bag, 0x13043), 0u);  // not there: 0

  // 19 body bytes: the header keys only.
  Bag shortBag;
  // Too short for the fixed part, yet parsing still succeeds. A caller has to look for the body
  // keys and cannot rely on the return value alone.
  ASSERT_TRUE(Parse(Answer(kPSCmdLoginRsp, Bytes(19, 1)), shortBag));
  EXPECT_FALSE(shortBag.HasKey(31));
  EXPECT_EQ(Get<unsigned>(shortBag, kPSKeyUin), 0x0A0B0C0Du);
  // A key length past the end stores no key.
  Bytes longKey(30, 0);
  // Claims 200 key bytes where 29 are left.
  longKey[0] = 200;
  ASSERT_TRUE(Parse(Answer(kPSCmdLoginRsp, longKey), shortBag));
  EXPECT_FALSE(shortBag.HasKey(30));
}

TEST(CP2PProtocolSession, RedirectAnswerListsAndRefusals) {
  // An entry is 7 bytes: address, port (1F 40 is 8000) and kind.
  auto entry = [](Bytes& b, unsigned char last, unsigned char kind) {
    b.insert(b.end(), {0x7F, 0x00, 0x00, last, 0x1F, 0x40, kind});
  };
  Bytes body = {0x00, 0x02};
  entry(body, 1, 9);
  entry(body, 2, 8);
  body.insert(body.end(), {0x00, 0x01});
  entry(body, 3, 7);
  // Four bytes stand between the second list and the third count; the test fills them with values
  // that would be noticed if they were read as a count.
  body.insert(body.end(), {0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x00});
  Bag bag;
  ASSERT_TRUE(Parse(Answer(kPSCmdRedirectRsp, body), bag));
  EXPECT_EQ(Get<unsigned>(bag, 34), 2u);
  EXPECT_EQ(Get<unsigned>(bag, 0x13047), 1u);
  EXPECT_EQ(Get<unsigned>(bag, 0x13051), 0u);
  EXPECT_EQ(Get<unsigned>(bag, 0x11000), 0x7F000001u);
  EXPECT_EQ(Get<unsigned>(bag, 0x12001), 8000u);
  // Entries are numbered on through the lists, so the only entry of the second list has index 2.
  // Its address is under 0x11000 + 2, its port under 0x12000 + 2 and its kind under 0x13000 + 2.
  EXPECT_EQ(Get<unsigned>(bag, 0x11002), 0x7F000003u);
  EXPECT_EQ(Get<unsigned>(bag, 0x13002), 7u);
  EXPECT_FALSE(bag.HasKey(0x11003));

  // Counts that need more bytes than remain, or that reach 71 together.
  struct Case {
    const char* name;
    uint16_t a, b, c;
    size_t entries;
    bool accepted;
  } cases[] = {{"first count past the end", 4, 0, 0, 2, false},
               {"second count past the end", 1, 2, 0, 2, false},
               {"third count past the end", 0, 0, 1, 0, false},
               {"71 together", 40, 31, 0, 71, false},
               {"71 with the third", 30, 30, 11, 71, false},
               {"70 together", 30, 30, 10, 70, true}};
  for (const Case& c : cases) {
    Bytes b = {static_cast<unsigned char>(c.a >> 8), static_cast<unsigned char>(c.a)};
    // Caps the entries really written, so a count can promise more than the body has. In the first
    // case 4 entries need 28 bytes, but 2 entries and the 8 bytes after them make only 22.
    size_t left = c.entries;
    for (uint16_t i = 0; i < c.a && left > 0; ++i, --left) entry(b, 1, 0);
    b.push_back(static_cast<unsigned char>(c.b >> 8));
    b.push_back(static_cast<unsigned char>(c.b));
    for (uint16_t i = 0; i < c.b && left > 0; ++i, --left) entry(b, 1, 0);
    b.insert(b.end(),
             {0, 0, 0, 0, static_cast<unsigned char>(c.c >> 8), static_cast<unsigned char>(c.c)});
    for (uint16_t i = 0; i < c.c && left > 0; ++i, --left) entry(b, 1, 0);
    Bag answer;
    EXPECT_EQ(c.accepted, Parse(Answer(kPSCmdRedirectRsp, b), answer)) << c.name;
  }
}

// The expected values follow one rule per field. a is capped at 3, so 9 gives 3. b keeps 0 but is
// raised to 30 when it lies between, so 10 and 29 give 30 and 31 stays. c is kept up to 2 and
// becomes 0 above that. d gives 1 for both 1 and 7.
TEST(CP2PProtocolSession, HeartbeatAnswerValues) {
  struct Case {
    unsigned char a;
    uint32_t b;
    unsigned char c, d;
    unsigned ea, eb, ec, ed;
  } cases[] = {{9, 10, 5, 7, 3, 30, 0, 1},
               {2, 0, 2, 0, 2, 0, 2, 0},
               {0, 29, 1, 1, 0, 30, 1, 1},
               {3, 31, 3, 0, 3, 31, 0, 0},
               {4, 1, 0, 0, 3, 30, 0, 0}};  // just past each lower bound
  for (const Case& c : cases) {
    // a sits at offset 1, b at 3 to 6 with the high byte first, c at 8 and d at 10.
    Bytes body = {0, c.a, 0};
    for (int s = 24; s >= 0; s -= 8) body.push_back(static_cast<unsigned char>(c.b >> s));
    body.insert(body.end(), {0, c.c, 0, c.d});
    Bag bag;
    ASSERT_TRUE(Parse(Answer(kPSCmdHeartBeatRsp, body), bag));
    EXPECT_EQ(Get<unsigned>(bag, 0x13016), c.ea);
    EXPECT_EQ(Get<unsigned>(bag, 0x13017), c.eb);
    EXPECT_EQ(Get<unsigned>(bag, 0x13018), c.ec);
    EXPECT_EQ(Get<unsigned>(bag, 0x13022), c.ed);
  }
}
