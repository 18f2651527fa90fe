#include "p2p/p2pservice/PeerServerProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/AllocCounter.h"
#include "support/MoxFrame.h"
#include "support/hex_bytes.h"

using namespace p2p_server;

namespace {

template <class M>
std::string BodyHex(const M& m) {
  const std::string b =
      testsupport::MoxBody([&](loam::MoxOutputStream<loam::BufferWriter>& os) { m.writeTo(os); });
  return testsupport::toHex(b.data(), b.size());
}

std::string Hex(const std::string& spaced) {
  return testsupport::toHex(testsupport::hexBytes(spaced));
}

const char* const kVersion = "0A 06 0A 31 2E 30 2E 30 2E 30 30 34 35 0B";  // {0: "1.0.0.0045"}

}  // namespace

// Address and port numbers: network-order bytes read little-endian, written
// in the smallest signed form that holds them.
TEST(PeerServerProtocol, LoginAndReportBodiesMatchTheirBytes) {
  EXPECT_EQ(AddressNumber(0xC0A80102u), 0x0201A8C0u);  // 192.168.1.2
  EXPECT_EQ(PortNumber(8000), 0x401F);

  LoginRequest login;
  login.version.version = "1.0.0.0045";
  login.guid = "G";
  login.guidProof = "P";
  login.localAddress = AddressNumber(0xC0A80102u);
  login.localPort = PortNumber(8000);
  EXPECT_EQ(BodyHex(login),
            Hex(std::string(kVersion) + " 16 01 47  26 01 50  3C  42 02 01 A8 C0  51 40 1F"));

  // Three added ids with the full flag: empty deleted list, three entries,
  // empty second list, true.
  ReportResourceRequest report;
  report.version.version = "1.0.0.0045";
  for (const char* id : {"1", "2", "3"}) {
    ReportFileInfo f;
    f.fileId = id;
    report.addedFiles.push_back(f);
  }
  report.full = true;
  EXPECT_EQ(
      BodyHex(report),
      Hex(std::string(kVersion) +
          " 19 0C  29 00 03"
          " 0A 06 01 31 1C 2C 36 00 0B  0A 06 01 32 1C 2C 36 00 0B  0A 06 01 33 1C 2C 36 00 0B"
          " 39 0C  40 01"));
}

// A whole request frame with its token, byte for byte, built with at most
// 3 allocations (out, the token list and its key) once the thread's scratch
// buffer exists.
TEST(PeerServerProtocol, RequestFrameBytesAndAllocations) {
  RequestHead head;
  head.cmd = PS_LOGOUT_CMD;
  head.uin = 777;
  head.headKind = 1;
  head.platform = 981107;
  head.seq = 1700000000123;
  head.withToken = true;
  head.userKey = "user-key-0123456789";
  LogoutRequest body;
  body.version.version = "1.0.0.0045";
  std::string out;
  ASSERT_TRUE(EncodeRequest(head, body, out));
  std::string().swap(out);
  const uint64_t allocs =
      vidhub_test::AllocationsOf([&] { EXPECT_TRUE(EncodeRequest(head, body, out)); });
  EXPECT_EQ(testsupport::toHex(out.data(), out.size()),
            "26 00 00 00 A5 01 00 00 00 00 00 00 00 00 00 00"
            " 0A 01 03 09 11 E9 A5 2C 30 01 4C 52 00 0E F8 73"
            " 63 00 00 01 8B CF E5 68 7B 7C 8C 0B 1A 0C 1C 2C"
            " 3C 4C 56 00 66 00 76 00 86 00 9C A6 00 B6 00 CC"
            " DC EC FC 0F FA 10 06 00 16 00 2C 3C 4C 56 00 6C"
            " 7C 8C 96 00 0B F6 11 00 FA 12 06 00 16 00 2C 36"
            " 00 4C 56 00 66 00 76 00 86 00 0B 0B 29 00 01 0A"
            " 16 00 20 01 36 13 75 73 65 72 2D 6B 65 79 2D 30"
            " 31 32 33 34 35 36 37 38 39 41 03 09 56 00 6C 70"
            " 01 0B 36 0E 0A 06 0A 31 2E 30 2E 30 2E 30 30 34"
            " 35 0B 49 0C 28");
  if (vidhub_test::AllocCounterAvailable()) {
    EXPECT_LE(allocs, 3u);
  }
}

// The upload mode goes at tag 38: 2 as int8, 0xFFFFFFFF (memory mode) one
// size up as int64. Tag 10 is never written.
TEST(PeerServerProtocol, HeartbeatWritesUnsignedValuesOneSizeUp) {
  HeartbeatRequest hb;
  hb.uploadMode = 2;
  EXPECT_NE(BodyHex(hb).find(Hex("F0 26 02")), std::string::npos);
  hb.uploadMode = 0xFFFFFFFFu;
  const std::string hex = BodyHex(hb);
  EXPECT_NE(hex.find(Hex("F3 26 00 00 00 00 FF FF FF FF")), std::string::npos);
  HeartbeatRequest back;
  const std::string body =
      testsupport::MoxBody([&](loam::MoxOutputStream<loam::BufferWriter>& os) { hb.writeTo(os); });
  loam::MoxInputStream<loam::BufferReader> in(body.data(), body.size());
  back.readFrom(in);
  EXPECT_EQ(back.uploadMode, 0xFFFFFFFFu);
  EXPECT_EQ(back.f15, 1);
  EXPECT_TRUE(back.f37);
  loam::MoxInputStream<loam::BufferReader> scan(body.data(), body.size());
  EXPECT_FALSE(scan.skipToTag(10));
  EXPECT_TRUE(scan.skipToTag(11));
}

// Reply decoding: the bare acceptance, the missing required list, ports and
// addresses above the signed range in their wider forms, and the seed lists.
TEST(PeerServerProtocol, RepliesDecodeOrFailAsAWhole) {
  auto body = [](const testsupport::MoxWriter& w) { return testsupport::MoxBody(w); };

  LoginReply bare;
  EXPECT_TRUE(DecodeReply(body([](auto& os) { os.writeInt(0, 0); }), bare));
  EXPECT_EQ(bare.uin, 0);
  EXPECT_TRUE(bare.userKey.empty());
  EXPECT_EQ(bare.heartbeat.interval, 0);
  EXPECT_TRUE(bare.servers.loginServers.empty());

  // Tag 4 without its tag 1 list.
  LoginReply broken;
  EXPECT_FALSE(DecodeReply(body([](auto& os) {
                             os.writeInt(0, 0);
                             ServerLists half;
                             half.loginServers.resize(1);
                             loam::DataHead::writeTo(os, loam::MOX_TYPE_STRUCT_BEGIN, 4);
                             os.write(half.loginServers, 0);
                             loam::DataHead::writeTo(os, loam::MOX_TYPE_STRUCT_END, 0);
                           }),
                           broken));

  // The unsigned real port above 0x8000 goes one size up and comes back.
  LoginReply wide;
  wide.realPort = 0x8001;
  LoginReply got;
  ASSERT_TRUE(DecodeReply(body([&](auto& os) { wide.writeTo(os); }), got));
  EXPECT_EQ(got.realPort, 0x8001);

  SeedQueryReply seeds;
  EXPECT_FALSE(DecodeReply(body([](auto& os) { os.writeInt(0, 0); }), seeds));  // tag 1 missing
  SeedQueryReply full;
  full.f1 = "x";
  full.sources.resize(2);
  full.sources[1].seeds.resize(3);
  full.sources[1].seeds[2].address3 = 0xFFFFFFFFu;
  ASSERT_TRUE(DecodeReply(body([&](auto& os) { full.writeTo(os); }), seeds));
  EXPECT_EQ(seeds.sources[1].seeds[2].address3, 0xFFFFFFFFu);
  // A negative list size is a decode error.
  EXPECT_FALSE(DecodeReply(body([](auto& os) {
                             os.writeInt(0, 0);
                             os.write(std::string("x"), 1);
                             loam::DataHead::writeTo(os, loam::MOX_TYPE_LIST, 2);
                             os.writeInt(-1, 0);
                           }),
                           seeds));

  HeartbeatReply hb;
  EXPECT_FALSE(DecodeReply(std::string(), hb));
  uint16_t cmd = 0;
  std::string payload;
  EXPECT_FALSE(DecodeFrame("\x26garbage", 8, cmd, payload));
  EXPECT_FALSE(DecodeFrame(nullptr, 100, cmd, payload));
}

// "p2p_server::StPSSvrInfo: tag 0 int32 address, tag 1 int16 port, both
// required." Golden login replies (result 302) of each list shape, and the
// entries whose fields come in a wider form than their type, which fail the
// whole reply.
TEST(PeerServerProtocol, ServerListEntriesReadTheirStatedTypes) {
  // 127.0.0.1:8000 as numbers; 10.0.0.200 (number 0xC800000A, a negative
  // int32) with the host-order port 40000 (a negative int16); 0.0.0.0 (the
  // zero form) with the port number 0x0050 (an int8).
  const char* const kLocal = "0A 02 01 00 00 7F 11 40 1F 0B";
  const char* const kWide = "0A 02 C8 00 00 0A 11 9C 40 0B";
  const char* const kSmall = "0A 0C 10 50 0B";
  struct Entry {
    uint32_t address;
    uint16_t port;
  };
  struct Case {
    const char* what;
    std::string hex;
    std::vector<Entry> login, query;
  };
  const Case cases[] = {
      {"both lists empty", "01 01 2E 4A 09 0C 19 0C 0B", {}, {}},
      {"one entry each",
       std::string("01 01 2E 4A 09 00 01 ") + kLocal + " 19 00 01 " + kWide + " 0B",
       {{0x0100007Fu, 0x401F}},
       {{0xC800000Au, 0x9C40}}},
      {"three login servers, no query server",
       std::string("01 01 2E 4A 09 00 03 ") + kLocal + " " + kWide + " " + kSmall + " 19 0C 0B",
       {{0x0100007Fu, 0x401F}, {0xC800000Au, 0x9C40}, {0, 0x0050}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> bytes = testsupport::hexBytes(c.hex);
    LoginReply r;
    ASSERT_TRUE(DecodeReply(std::string(bytes.begin(), bytes.end()), r));
    EXPECT_EQ(r.result, 302);
    ASSERT_EQ(r.servers.loginServers.size(), c.login.size());
    ASSERT_EQ(r.servers.queryServers.size(), c.query.size());
    for (size_t i = 0; i < c.login.size(); ++i) {
      EXPECT_EQ(r.servers.loginServers[i].Address(), c.login[i].address) << i;
      EXPECT_EQ(r.servers.loginServers[i].Port(), c.login[i].port) << i;
    }
    for (size_t i = 0; i < c.query.size(); ++i) {
      EXPECT_EQ(r.servers.queryServers[i].Address(), c.query[i].address) << i;
      EXPECT_EQ(r.servers.queryServers[i].Port(), c.query[i].port) << i;
    }
    // The records write the same bytes back.
    EXPECT_EQ(BodyHex(r.servers), Hex(c.hex.substr(12, c.hex.size() - 12 - 3)));
  }
  // 127.0.0.1 with the port 0x12345 (int32 form), the port 0x401F in the
  // int32 form, the address in the int64 form, the port missing.
  const char* const refused[] = {
      "01 01 2E 4A 09 00 01 0A 02 01 00 00 7F 12 00 01 23 45 0B 19 0C 0B",
      "01 01 2E 4A 09 00 01 0A 02 01 00 00 7F 12 00 00 40 1F 0B 19 0C 0B",
      "01 01 2E 4A 09 00 01 0A 03 00 00 00 00 C8 00 00 0A 11 40 1F 0B 19 0C 0B",
      "01 01 2E 4A 09 00 01 0A 02 01 00 00 7F 0B 19 0C 0B",
  };
  for (const char* hex : refused) {
    const std::vector<uint8_t> bytes = testsupport::hexBytes(hex);
    LoginReply r;
    EXPECT_FALSE(DecodeReply(std::string(bytes.begin(), bytes.end()), r)) << hex;
  }
}
