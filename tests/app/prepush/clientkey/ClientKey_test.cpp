/*
 * Exercises the building of client keys and the token exchange that feeds them. Keys are built
 * through the public calls, decoded again by a test helper and compared field by field. The
 * exchange cases point the client at a scripted loopback server, start the module or ask for a
 * token directly, and count the connections the server accepted. The identity, server time, hosts
 * and registration state are process-wide, so a case has to set what it needs before the first
 * call that starts the exchange.
 */
#include "app/prepush/clientkey/ClientKey.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "GlobalInfo.h"
#include "app/prepush/clientkey/AuthTokenProtocol.h"
#include "app/prepush/clientkey/CKeyEnc.h"
#include "app/prepush/clientkey/CKeySettings.h"
#include "app/prepush/clientkey/ClientKeyHelper.h"
#include "p2p/p2pservice/base/TeaChain.h"
#include "publiclib/network/Dns.h"
#include "support/AuthFrames.h"
#include "support/CKeyDecoder.h"
#include "support/LoopbackTcpPeer.h"
#include "support/OwnProcess.h"

// These cases need a process of their own: they rely on process-wide state
// (singletons, global figures) that other cases change.
VIDHUB_OWN_PROCESS("AuthExchange.BadAndOversizeRepliesGiveFallbackAfterThreeAttempts");
VIDHUB_OWN_PROCESS("AuthExchange.ConcurrentFirstCallsRunOneExchange");
VIDHUB_OWN_PROCESS("AuthExchange.GoodReplyPutsTokenInKeyAndRequestCarriesIdentity");
VIDHUB_OWN_PROCESS("AuthExchange.RefusedPrimaryUsesBackup");
VIDHUB_OWN_PROCESS("ClientKey.RefusalTableAndEveryFieldBack");

using CKEYENC::CKeySettings;
using testsupport::DecodedCKey;
using testsupport::ScriptedTcpPeer;

namespace {

std::string Build(int version, int64_t t, const std::vector<int>& values,
                  const std::string& vid = "vid1", int* code = nullptr) {
  // The preset text shows whether the call wrote its output: a refused build must come back empty,
  // not as this text.
  std::string out = "untouched";
  const int rc = GenCKey(981107, "1.0.0.0107", version, t, vid, "rnd", "tagx", values.data(),
                         int(values.size()), out);
  if (code != nullptr) *code = rc;
  return out;
}

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

unsigned LE16(const std::string& s, size_t at) {
  // The casts to uint8_t stop bytes above 0x7F from being sign-extended. The bytes 78 9C give
  // 0x9C78, which is 40056. The caller makes sure that both bytes exist.
  return uint8_t(s[at]) | (unsigned(uint8_t(s[at + 1])) << 8);
}

int TestResolver(const char* host, std::vector<unsigned>& out) {
  if (std::string(host) == "auth.test" || std::string(host) == "backup.test")
    out.push_back(0x7F000001u);
  return out.empty() ? -2 : 0;
}

}  // namespace

TEST(ClientKey, RefusalTableAndEveryFieldBack) {
  // The last three rows each break one condition: a version outside the accepted ones, a zero time
  // and a negative time.
  const struct {
    int version;
    int64_t time;
    bool built;
  } cases[] = {{0x5103, 1600000000, true},
               {0x5100, 1600000000, true},
               {0x5203, 1600000000, false},
               {0x5103, 0, false},
               {0x5103, -1, false}};
  for (const auto& c : cases) {
    // 99 is no result the calls give, so a code that was not written would be noticed.
    int code = 99;
    const std::string key = Build(c.version, c.time, {0}, "vid1", &code);
    EXPECT_EQ(code, c.built ? 0 : -1) << std::hex << c.version << " " << c.time;
    EXPECT_EQ(key.empty(), !c.built);
  }

  CKEY::ckeyinfo.SetGuid("AABBCCDDEEFF");
  // 40 characters go in and the key carries 32, as the last check of this decoded key shows.
  CKEY::ckeyinfo.SetPkgname(std::string(40, 'p'));
  DecodedCKey d;
  ASSERT_TRUE(testsupport::DecodeCKey(Build(0x5103, 1600000000, {5, -1, 7}), d));
  EXPECT_EQ(d.version, 0x5103u);
  EXPECT_EQ(d.constant, CKeySettings::s_ckeyVersion);
  EXPECT_EQ(d.platform, 981107u);
  EXPECT_EQ(d.appKeyHash, 0u);
  EXPECT_EQ(d.time, 1600000000u);
  EXPECT_EQ(d.tag, "tagx");
  EXPECT_EQ(d.randStr, "rnd");
  EXPECT_EQ(d.appVer, "1.0.0.0107");
  EXPECT_EQ(d.vid, "vid1");
  EXPECT_EQ(d.token, "2AABBCCDDEEFF");  // no token stored yet
  // An input of -1 means that the value is absent. Of {5, -1, 7} the positions 0 and 2 are
  // present, so the mask is 1 + 4 = 5 and just the two values 5 and 7 are stored.
  EXPECT_EQ(d.mask, 5u);
  EXPECT_EQ(d.values, (std::vector<int32_t>{5, 7}));
  EXPECT_EQ(d.pkgName, std::string(32, 'p'));

  // Eleven values: refused by the construction, an empty key from GenCKey.
  int code = 99;
  EXPECT_EQ(Build(0x5103, 1600000000, std::vector<int>(11, 1), "vid1", &code), "");
  // The code is 0 although the key is empty, so a zero code alone does not prove that a key was
  // built.
  EXPECT_EQ(code, 0);
  // A vid too long for the 1024-character text gives the empty key.
  EXPECT_EQ(Build(0x5103, 1600000000, {0}, std::string(800, 'v')), "");
}

// The header is a function of the time (a generator of its own seeded with
// it); pad and salt are not, so two keys of the same second differ.
TEST(ClientKey, HeaderFollowsTimeCipherDoesNot) {
  const unsigned t = 1600000123;
  DecodedCKey a, b;
  ASSERT_TRUE(testsupport::DecodeCKey(Build(0x5103, t, {0}), a));
  ASSERT_TRUE(testsupport::DecodeCKey(Build(0x5103, t, {0}), b));
  // The explicit length of 8 keeps zero bytes in the comparison, and the byte vectors make a
  // mismatch print as numbers.
  EXPECT_EQ(Bytes(std::string(reinterpret_cast<char*>(a.header), 8)),
            Bytes(std::string(reinterpret_cast<char*>(b.header), 8)));
  EXPECT_NE(a.cipher, b.cipher);
  // Replays the header from the same seed: four bytes of rand() % 255, then the magic bytes XORed
  // with them. This holds as long as the product's own generator yields the same sequence as the C
  // library's rand.
  srand(t);
  for (int i = 0; i < 4; ++i) {
    const uint8_t ti = uint8_t(rand() % 255);
    EXPECT_EQ(a.header[i], ti);
    EXPECT_EQ(a.header[4 + i], uint8_t(CKeySettings::s_headerMagic[i] ^ ti));
  }
}

TEST(ClientKey, StoredServerTimeOfMinusOneGivesEmptyKey) {
  GlobalInfo::MacAddress = "";  // the module start makes no connection
  SetServerTime(-1);
  EXPECT_EQ(GetClientKey("v"), "");
  // The time and the random text must be stored before the key is requested, because the key takes
  // both from there.
  SetServerTime(1600000000);
  SetRandStr("fromServer");
  DecodedCKey d;
  ASSERT_TRUE(testsupport::DecodeCKey(GetClientKey("v"), d));
  EXPECT_EQ(d.time, 1600000000u);
  EXPECT_EQ(d.randStr, "fromServer");
  EXPECT_EQ(d.tag, CKeySettings::s_clientTag);
  // The single value is 0, which counts as present; -1 is the mark for a missing one.
  EXPECT_EQ(d.values, (std::vector<int32_t>{0}));
}

TEST(ClientKey, MacEncryption) {
  // Unlike GenCKey, which empties its output on refusal, this call leaves the caller's text as it
  // was.
  std::string out = "keep";
  EXPECT_EQ(getMacsEnc("", 0, out), -1);
  EXPECT_EQ(getMacsEnc(std::string(65, 'A'), 0, out), -1);
  EXPECT_EQ(out, "keep");
  // 64 characters is the longest text accepted; 65 and the empty text are refused above.
  ASSERT_EQ(getMacsEnc(std::string(64, 'A'), 0, out), 0);
  std::string again;
  // Equal input gives equal text here, whereas two cKeys of the same second differ.
  ASSERT_EQ(getMacsEnc(std::string(64, 'A'), 0, again), 0);
  EXPECT_EQ(out, again);

  // The text holds the cipher of {length, value, lstr(mac)} and its hash.
  ASSERT_EQ(getMacsEnc("AABBCCDDEEFF", 3, out), 0);
  std::vector<uint8_t> raw;
  ASSERT_TRUE(testsupport::DecodeCKeyText(out, raw));
  char key[16];
  ASSERT_TRUE(CKeySettings::Key(CKeySettings::s_macKeyHex, key));
  std::vector<uint8_t> plain(raw.size());
  int n = 0;
  // The last four bytes are the hash and not part of the cipher, so they are left out of the
  // decryption.
  ASSERT_TRUE(teachain::Decrypt(raw.data(), int(raw.size() - 4),
                                reinterpret_cast<const uint8_t*>(key), 16, plain.data(),
                                int(plain.size()), &n));
  // Numbers are stored high byte first: 0x12 = 18 bytes follow, then the value 3 in four bytes,
  // then the length 12 and the text, 20 bytes together. The length is passed because the text
  // contains zeros, and the literal is split because the letters A and B would otherwise extend
  // the hex escape.
  const std::string expect(
      "\x00\x12\x00\x00\x00\x03\x00\x0c"
      "AABBCCDDEEFF",
      20);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.data()), size_t(n)), expect);
}

TEST(ClientKey, PackageNameFromCommandLine) {
  char buf[256] = {0};
  // A limit of 255 in a zeroed buffer of 256 leaves room for the terminator.
  ASSERT_EQ(CKEY::getpinfo(int(getpid()), buf, 255), 0);
  std::ifstream cmd("/proc/self/cmdline");
  std::string first;
  // Linux separates the arguments in cmdline with NUL bytes, so reading up to the first NUL yields
  // the program name alone.
  std::getline(cmd, first, '\0');
  EXPECT_EQ(std::string(buf), first);
  EXPECT_EQ(CKEY::getpinfo(0, buf, 255), -1);
  EXPECT_EQ(CKEY::getpinfo(1, nullptr, 255), -1);
  // This number lies above the largest process id Linux hands out, so no such process can exist.
  EXPECT_EQ(CKEY::getpinfo(0x3FFFFFFF, buf, 255), -2);
}

// The token decoder on the replies a server may give.
TEST(ClientKey, TokenReplyTable) {
  const uint8_t mask[4] = {1, 2, 3, 4};
  // A reply is a length, low byte first, followed by that many token bytes. The second row
  // announces three bytes and brings two. The third is consistent in itself but, at three bytes in
  // all, too short. FF 01 is 511 and 00 02 is 512. The table checks codes and lengths, not the
  // token text.
  const struct {
    std::string reply;
    int code;
  } cases[] = {{std::string("\x02\x00"
                            "ab",
                            4),
                0},
               {std::string("\x03\x00"
                            "ab",
                            4),
                -5},
               {std::string("\x01\x00"
                            "a",
                            3),
                -4},
               // 511 token bytes and the NUL fill the 512-byte room; 512 do not.
               {std::string("\xFF\x01", 2) + std::string(511, 'x'), 0},
               {std::string("\x00\x02", 2) + std::string(512, 'x'), -5}};
  for (const auto& c : cases) {
    char token[CKEYENC::kTokenCapacity];
    int len = -1;
    EXPECT_EQ(CKEYENC::DecodeTokenReply(c.reply.data(), int(c.reply.size()), mask, token,
                                        int(sizeof(token)), &len),
              c.code)
        << c.reply.size();
    if (c.code == 0) {
      // The reported length leaves out the two length bytes and does not count the terminator.
      EXPECT_EQ(len, int(c.reply.size()) - 2);
    }
  }
}

class AuthExchange : public ::testing::Test {
 protected:
  // The MAC address serves as the GUID of the exchange, and the positive server time lets
  // GetClientKey build a key at all.
  void SetUp() override {
    publiclib::Dns::SetResolver(&TestResolver);
    GlobalInfo::MacAddress = "0A1B2C3D4E5F";
    SetServerTime(1600000000);
  }
  // The resolver alone is put back. Hosts, port, address and time keep the values of the last
  // case, so a new case must call Point itself.
  void TearDown() override { publiclib::Dns::SetResolver(nullptr); }
  // Both hosts share one port, so a single scripted server can stand behind either name or both.
  void Point(const char* primary, const char* backup, unsigned short port) {
    CKEYENC::CClient::s_authHost = primary;
    CKEYENC::CClient::s_backupAuthHost = backup;
    CKEYENC::CClient::s_authPort = port;
  }
  // The token field as the next cKey carries it, after the exchange.
  std::string TokenAfterExchange() {
    // Waiting first matters: a key built earlier would carry the fallback instead of the token.
    // EXPECT is used because the ASSERT macros do not compile in a function that returns a value.
    EXPECT_TRUE(CKEY::WaitRegistration(60000));
    DecodedCKey d;
    EXPECT_TRUE(testsupport::DecodeCKey(GetClientKey("vidX"), d));
    return d.token;
  }
};

TEST_F(AuthExchange, GoodReplyPutsTokenInKeyAndRequestCarriesIdentity) {
  ScriptedTcpPeer server({ScriptedTcpPeer::Send(testsupport::AuthTokenReply("tok-123"))});
  // The target must be set before the module starts, since the start sets off the exchange.
  Point("auth.test", "backup.test", server.Port());
  StartClientKeyModule();
  EXPECT_EQ(TokenAfterExchange(), "tok-123");
  EXPECT_EQ(server.Accepted(), 1);

  // The reply went out on connect: the request may still be on its way in.
  ASSERT_TRUE(server.WaitReceived(2, 3000));
  // The first two bytes tell how many follow, so the wait is done in two stages: first for the
  // length, then for the whole frame.
  ASSERT_TRUE(server.WaitReceived(2 + LE16(server.Received(), 0), 3000));
  const std::string frame = server.Received();
  // Six bytes of plain header come before the cipher, and the reads below rely on them being
  // there.
  ASSERT_GE(frame.size(), 6u + 16u);
  EXPECT_EQ(LE16(frame, 0), frame.size() - 2);
  EXPECT_EQ(LE16(frame, 2), 1u);
  EXPECT_EQ(LE16(frame, 4), 40056u);
  char key[16];
  ASSERT_TRUE(CKeySettings::Key(CKeySettings::s_tokenKeyHex, key));
  std::vector<uint8_t> plain(frame.size());
  int n = 0;
  ASSERT_TRUE(teachain::Decrypt(reinterpret_cast<const uint8_t*>(frame.data() + 6),
                                int(frame.size() - 6), reinterpret_cast<const uint8_t*>(key), 16,
                                plain.data(), int(plain.size()), &n));
  const std::string p(reinterpret_cast<char*>(plain.data()), size_t(n));
  const std::string ver = GlobalInfo::AppVersion, guid = "0A1B2C3D4E5F";
  // The fixed part is 12 bytes: length 2, a field of 2, platform 4, and 2 for each of the two text
  // lengths.
  ASSERT_EQ(p.size(), 12 + ver.size() + guid.size());
  EXPECT_EQ(LE16(p, 0), p.size() - 2);
  EXPECT_EQ(LE16(p, 2), 1u);
  // The platform is a 32-bit number put together from its low half at 4 and its high half at 6.
  EXPECT_EQ(LE16(p, 4) | (LE16(p, 6) << 16), unsigned(GlobalInfo::Platform));
  EXPECT_EQ(LE16(p, 8), ver.size());
  EXPECT_EQ(p.substr(10, ver.size()), ver);
  EXPECT_EQ(LE16(p, 10 + ver.size()), guid.size());
  EXPECT_EQ(p.substr(12 + ver.size()), guid);
}

TEST_F(AuthExchange, BadAndOversizeRepliesGiveFallbackAfterThreeAttempts) {
  // The length field agrees with the size, 768 - 2 = 766, so this reply fails for being too long
  // for the token room. The other one fails because it announces nine bytes and brings three.
  std::string oversize(768, 'x');
  oversize[0] = char(766 & 0xFF);
  oversize[1] = char(766 >> 8);
  for (const std::string& reply : {std::string("\x09\x00"
                                               "abc",
                                               5),
                                   oversize}) {
    SCOPED_TRACE(reply.size());
    // A new server for each reply starts the count of accepted connections at zero.
    ScriptedTcpPeer server({ScriptedTcpPeer::Send(reply)});
    Point("127.0.0.1", "127.0.0.1", server.Port());
    char token[CKEYENC::kTokenCapacity];
    int len = 0;
    EXPECT_EQ(CKEYENC::GetToken("0A1B2C3D4E5F", 1, "v", token, len), -5);
    // Even on failure the token buffer is filled, with the digit 0 followed by the GUID.
    EXPECT_STREQ(token, "00A1B2C3D4E5F");
    // Primary and backup are the same server here, so three connections in total show that a bad
    // reply leads to a retry but not to an extra call to the backup.
    EXPECT_EQ(server.Accepted(), 3);
  }
  ScriptedTcpPeer server({ScriptedTcpPeer::Send(oversize)});
  Point("127.0.0.1", "127.0.0.1", server.Port());
  StartClientKeyModule();
  // The module puts the code into its fallback: 0, then -5, then the GUID.
  EXPECT_EQ(TokenAfterExchange(), "0-50A1B2C3D4E5F");
}

// A refused connect to the primary host is seen at once, so the backup
// serves the first attempt.
TEST_F(AuthExchange, RefusedPrimaryUsesBackup) {
  ScriptedTcpPeer server({ScriptedTcpPeer::Send(testsupport::AuthTokenReply("from-backup"))});
  Point("127.0.0.2", "backup.test", server.Port());  // nothing listens on .2
  char token[CKEYENC::kTokenCapacity];
  int len = 0;
  EXPECT_EQ(CKEYENC::GetToken("0A1B2C3D4E5F", 1, "v", token, len), 0);
  EXPECT_STREQ(token, "from-backup");
  // The length is that of the text without its terminator.
  EXPECT_EQ(len, 11);
  EXPECT_EQ(server.Accepted(), 1);

  Point("127.0.0.2", "nowhere.test", server.Port());
  // The primary refuses and the backup name does not resolve, so no host is reached and the
  // server's count stays at 1.
  EXPECT_EQ(CKEYENC::GetToken("0A1B2C3D4E5F", 1, "v", token, len), -2);
  EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(AuthExchange, EmptyGuidMakesNoConnection) {
  ScriptedTcpPeer server({ScriptedTcpPeer::Send(testsupport::AuthTokenReply("t"))});
  Point("127.0.0.1", "127.0.0.1", server.Port());
  GlobalInfo::MacAddress = "";
  StartClientKeyModule();
  // The fallback is 0, then the code -1, then the GUID, which is empty here.
  EXPECT_EQ(TokenAfterExchange(), "0-1");
  EXPECT_EQ(server.Accepted(), 0);
}

TEST_F(AuthExchange, ConcurrentFirstCallsRunOneExchange) {
  // The delay keeps the exchange open long enough for the second thread to arrive while it is
  // still running.
  ScriptedTcpPeer server(
      {ScriptedTcpPeer::Sleep(200), ScriptedTcpPeer::Send(testsupport::AuthTokenReply("once"))});
  Point("127.0.0.1", "127.0.0.1", server.Port());
  std::string a, b;
  // The module is not started explicitly: the first GetClientKey does that, and the two threads
  // compete for it.
  std::thread t1([&] { a = GetClientKey("v1"); });
  std::thread t2([&] { b = GetClientKey("v2"); });
  t1.join();
  t2.join();
  // Keys built while the exchange runs carry the token field as it stands.
  DecodedCKey d;
  // Whether these early keys hold the token depends on timing, so they just have to decode; the
  // token is checked after the wait.
  ASSERT_TRUE(testsupport::DecodeCKey(a, d));
  ASSERT_TRUE(testsupport::DecodeCKey(b, d));
  EXPECT_EQ(TokenAfterExchange(), "once");
  EXPECT_EQ(server.Accepted(), 1);
}
