/*
 * Checks the client identity record and the helpers around it, from text fields to the TCP link.
 * Values go in through setters or plain calls and are read back, so cut-offs and refusals show in
 * the result. The link case runs against a listener on the loopback interface and needs no reply
 * from it. Some cases write to the process-wide record, so a later case in the same process finds
 * those values.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "app/prepush/clientkey/CKeyEnc.h"
#include "app/prepush/clientkey/ClientKey.h"
#include "support/OwnProcess.h"

// These cases need a process of their own: they rely on process-wide state
// (singletons, global figures) that other cases change.
VIDHUB_OWN_PROCESS("ClientKeyRecord.OpenAndCloseAuthServer");

TEST(ClientKeyRecord, TextFieldsKeepTheirCapacity) {
  CKEYENC::CKeyInfo info;
  const std::string longText(400, 'q');
  // The setters and getters capture info by reference, so one loop can drive four different fields
  // of the same record.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> set;
    std::function<std::string()> get;
  } cases[] = {
      {"token path", [&](const std::string& v) { info.SetTokenPath(v); },
       [&] { return info.GetTokenPath(); }},
      {"device id", [&](const std::string& v) { info.SetDeviceId(v); },
       [&] { return info.GetDeviceId(); }},
      {"device model", [&](const std::string& v) { info.SetDeviceModel(v); },
       [&] { return info.GetDeviceModel(); }},
      {"mac", [&](const std::string& v) { info.SetMac(v); }, [&] { return info.GetMac(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.get(), "");
    c.set("value-1");
    EXPECT_EQ(c.get(), "value-1");
    c.set(longText);
    // 400 characters come back as the first 255: an overlong text is cut, not refused.
    EXPECT_EQ(c.get(), std::string(255, 'q'));
  }
  // The new fields leave the token's fallback alone.
  info.SetGuid("00:11:22:33:44:55");
  // With no token stored, the getter answers with the digit 2 followed by the GUID.
  EXPECT_EQ(info.GetToken(), "200:11:22:33:44:55");
}

TEST(ClientKeyRecord, LittleEndianAppenderTable) {
  // A record takes two length bytes plus the data. 4994 + 2 + 3 = 4999 is accepted and 4995 + 2 +
  // 3 = 5000 is refused, so the end must stay below 5000.
  struct Case {
    unsigned int start, len;
    bool written;
  } cases[] = {{0, 0, true}, {0, 3, true}, {4994, 3, true}, {4995, 3, false}, {0, 0x10000, false}};
  std::vector<char> data(0x10000, 'd');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    std::vector<char> buf(5000, 'x');
    unsigned int pos = c.start;
    CKEYENC::AddStr2buf_host(buf.data(), data.data(), c.len, pos);
    if (!c.written) {
      // A refusal moves neither the position nor a single byte of the buffer.
      EXPECT_EQ(pos, c.start);
      EXPECT_EQ(buf, std::vector<char>(5000, 'x'));
      continue;
    }
    EXPECT_EQ(pos, c.start + 2 + c.len);
    EXPECT_EQ(static_cast<unsigned char>(buf[c.start]), c.len & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(buf[c.start + 1]), (c.len >> 8) & 0xFF);
    EXPECT_EQ(std::string(buf.data() + c.start + 2, c.len), std::string(c.len, 'd'));
  }
}

TEST(ClientKeyRecord, VersionLocalTokenAndUnusedRegistrationTexts) {
  char ver[8];
  // Filling with x makes the string comparison depend on the terminator that the call itself
  // writes.
  memset(ver, 'x', sizeof(ver));
  EXPECT_EQ(getVersion(ver), 0);
  EXPECT_STREQ(ver, "1.0.0");
  EXPECT_EQ(getVersion(nullptr), -1);

  std::string token = "old";
  EXPECT_EQ(CKEYENC::LocalToken("aa:bb", token), 0);
  EXPECT_EQ(token, "2aa:bb");
  // A null GUID counts as an empty one: the call succeeds and leaves just the prefix.
  EXPECT_EQ(CKEYENC::LocalToken(nullptr, token), 0);
  EXPECT_EQ(token, "2");

  // A null text is refused before anything is stored or exchanged.
  CKEY::ckeyinfo.SetAppVer("before");
  EXPECT_EQ(CKEY::registration(nullptr, "", "1.2", 7, ""), -1);
  EXPECT_EQ(CKEY::registration("", nullptr, "1.2", 7, ""), -1);
  EXPECT_EQ(CKEY::registration("", "", nullptr, 7, ""), -1);
  EXPECT_EQ(CKEY::registration("", "", "1.2", 7, nullptr), -1);
  EXPECT_EQ(CKEY::ckeyinfo.GetAppVer(), "before");
  CKEY::CkeyMoudleUnit();
}

TEST(ClientKeyRecord, OpenAndCloseAuthServer) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, so the system picks a free one, which getsockname reads back below.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  CKEYENC::CClient client;
  EXPECT_FALSE(client.OpenAuthServer("127.0.0.1", 0));
  // Nothing calls accept: the kernel completes the connection from the listen backlog, which is
  // enough for connecting and for a small send.
  ASSERT_TRUE(client.OpenAuthServer("127.0.0.1", ntohs(sa.sin_port)));
  EXPECT_TRUE(client.SendData("ping", 4));
  client.CloseAuthServer();
  EXPECT_FALSE(client.SendData("ping", 4));  // closed: nothing is sent
  client.CloseAuthServer();                  // closing twice is harmless
  close(listener);
}
