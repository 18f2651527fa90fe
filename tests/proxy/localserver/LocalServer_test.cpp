#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <thread>

#include "GlobalInfo.h"
#include "log/LogService.h"
#include "p2p/p2pservice/P2PCommon.h"
#include "platform/httpserver/HttpServerKit.h"
#include "proxy/api/downloader.h"
#include "proxy/localserver/handler/mp4_handler.h"
#include "proxy/localserver/handler/router_handler.h"
#include "proxy/localserver/handlers.h"
#include "proxy/localserver/server.h"
#include "support/NetNamespace.h"
#include "support/OwnProcess.h"
#include "support/Subprocess.h"

// These cases need a process of their own: the local server singleton keeps the port an earlier
// case bound.
VIDHUB_OWN_PROCESS("LocalServerTest.EndpointsAnswerByteForByte");
VIDHUB_OWN_PROCESS("LocalServerTest.KitAnswersUnknownPathsOptionsAndConnect");
VIDHUB_OWN_PROCESS("LocalServerTest.OptionPageReadsAFormBody");
VIDHUB_OWN_PROCESS("LocalServerTest.StatusPageShowsFileOrUploadStatistics");

namespace {

// curl -i against the local server: the raw status line, headers and body.
std::string Curl(int port, const std::string& target, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-i", "--max-time", "5"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  return testsupport::RunProcess(argv, 8000).out;
}

std::string Header(const std::string& type, long long contentRangeLen, long long contentLength) {
  char text[512];
  snprintf(text, sizeof(text),
           "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nConnection: close\r\nContent-Range: bytes "
           "%lld-%lld/%lld\r\nAccept-Ranges: bytes\r\nContent-Length: %lld\r\n\r\n",
           type.c_str(), 0LL, contentRangeLen - 1, contentRangeLen, contentLength);
  return text;
}

std::string Plain(const std::string& body, const std::string& type = "text/plain") {
  return Header(type, static_cast<long long>(body.size()), static_cast<long long>(body.size())) +
         body;
}

std::string Jsonp(const std::string& name, const std::string& body) {
  return Header("application/javascript", static_cast<long long>(body.size()),
                static_cast<long long>(body.size() + name.size() + 2)) +
         name + "(" + body + ")";
}

std::string OptPage(const std::string& message) {
  return Plain("<html><head></head><body><pre>" + message + "</pre></body></html>", "text/html");
}

// The encrypted id differs at every call (random bytes): compare the rest.
std::string MaskEncodedMac(std::string text) {
  const std::string key = "\"encode_mac\":\"";
  size_t at = text.find(key);
  if (at == std::string::npos) return text;
  at += key.size();
  size_t end = text.find('"', at);
  if (end != std::string::npos) text.replace(at, end - at, end - at, '*');
  return text;
}

const char kNoUin[] = "{\"code\":-1, \"result\":\"no uin!\"}";
const char kRouterType[] =
    "{\"code\":0, \"mac\":\"001122334455\", \"platform\":\"981107\", \"channel\":7}";

// The daemon's local server, started as start-up starts it, inside a
// private network.
class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl";
    if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
    GlobalInfo::MacAddress = "001122334455";
    GlobalInfo::StorageDir = "/mnt/sda1";
    GlobalInfo::MemoryMode.store(false);
    ASSERT_EQ(downloader::Init(""), 0);
    port = downloader::dmGetLocalServerPort();
    ASSERT_EQ(port, 11596);
  }
  void TearDown() override { downloader::DeInit(); }
  int port = 0;
};

TEST_F(LocalServerTest, EndpointsAnswerByteForByte) {
  const std::string device = encodeDeviceID("12345", GlobalInfo::ChannelID);
  const std::string name64(64, 'n');
  const std::string usage =
      "opt is null! \n usage: zm_opt?opt=opt_name&val=opt_val\n empty val means show opt value!\n "
      "exmaple:\n set log level: zm_opt?opt=log_level&val=1\n show log level: "
      "zm_opt?opt=log_level";
  struct Case {
    std::string target;
    std::string answer;
    std::function<void()> before;
  } cases[] = {
      {"/router_get_router_type", Plain(kRouterType), nullptr},
      {"/router_get_router_type?callback=cb", Jsonp("cb", kRouterType), nullptr},
      {"/router_get_router_type?callback=$a.b_1", Jsonp("$a.b_1", kRouterType), nullptr},
      {"/router_get_router_type?callback=" + name64, Jsonp(name64, kRouterType), nullptr},
      {"/router_get_router_type?callback=" + name64 + "n", Plain(kRouterType), nullptr},
      {"/router_get_router_type?callback=1cb", Plain(kRouterType), nullptr},
      {"/router_get_router_type?callback=alert(1)//", Plain(kRouterType), nullptr},
      {"/router_get_router_type?callback=", Plain(kRouterType), nullptr},
      {"/router_check_router_password?password=x",
       Plain("{\"code\":-1, \"result\":\"no implemention!\"}"), nullptr},
      {"/router_encode_mac", Plain(kNoUin), nullptr},
      {"/router_encode_mac?uin=", Plain(kNoUin), nullptr},
      {"/router_encode_mac?uin=12345", Plain(device), nullptr},
      {"/router_encode_mac?uin=" + std::string(30, '1'),
       Plain(encodeDeviceID(std::string(30, '1').c_str(), GlobalInfo::ChannelID)), nullptr},
      {"/router_encode_mac?uin=" + std::string(31, '1'), Plain(kNoUin), nullptr},
      {"/get_router_bind_info?uin=12345&callback=f", Jsonp("f", device), nullptr},
      {"/get_router_bind_info", Plain(kNoUin), nullptr},
      {"/router_has_storage",
       Plain("{\"code\":0, \"method\":\"router_has_storage\", \"memory_mode\":false, "
             "\"storage_dir\":\"/mnt/sda1\"}"),
       nullptr},
      {"/router_has_storage",
       Plain("{\"code\":0, \"method\":\"router_has_storage\", \"memory_mode\":true, "
             "\"storage_dir\":\"/mnt/sda1\"}"),
       [] { GlobalInfo::MemoryMode.store(true); }},
      {"/ROUTER_HAS_STORAGE?callback=cb",
       Jsonp("cb",
             "{\"code\":0, \"method\":\"router_has_storage\", \"memory_mode\":true, "
             "\"storage_dir\":\"/mnt/sda1\"}"),
       nullptr},
      {"/zm_opt", OptPage(usage), nullptr},
      {"/zm_opt?opt=log_level", OptPage("opt[log_level] val : 6"), nullptr},
      {"/zm_opt?opt=LOG_LEVEL&val=3", OptPage("set log level 3"), nullptr},
      {"/zm_opt?opt=log_level", OptPage("opt[log_level] val : 3"), nullptr},
      {"/zm_opt?opt=exit&val=2", OptPage("opt[exit] need val = 1 !!!"), nullptr},
      {"/zm_opt?opt=exit", OptPage("opt[exit] need val = 1 !!!"), nullptr},
      {"/zm_opt?opt=%3Cscript%3Ealert(%27x%27)%3C/script%3E",
       OptPage("unknown opt! &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"), nullptr},
      {"/zm_hls_stat",
       Plain("<html><head><meta http-equiv=\"refresh\" content=\"3\"></head><body><pre>"
             "</pre></body></html>",
             "text/html"),
       nullptr},
  };
  for (const Case& c : cases) {
    if (c.before) c.before();
    EXPECT_EQ(MaskEncodedMac(Curl(port, c.target)), MaskEncodedMac(c.answer)) << c.target;
  }
  EXPECT_EQ(LogService_LogLevel.load(), 3);
}

TEST_F(LocalServerTest, OptionPageReadsAFormBody) {
  EXPECT_EQ(Curl(port, "/zm_opt", {"--data", "opt=log_level&val=2"}), OptPage("set log level 2"));
  EXPECT_EQ(LogService_LogLevel.load(), 2);
}

TEST_F(LocalServerTest, StatusPageShowsFileOrUploadStatistics) {
  const std::string head =
      "<html><head><meta http-equiv=\"refresh\" content=\"3\"></head><body><pre>";
  const std::string tail = "</pre></body></html>";
  GlobalInfo::LastWebDebugInfoVisitTime.store(0);
  for (const char* query : {"", "?opt=UPLOAD_STAT"}) {
    std::string answer = Curl(port, std::string("/zm_stat") + query);
    size_t split = answer.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << answer;
    std::string body = answer.substr(split + 4);
    EXPECT_EQ(answer.substr(0, split + 4), Header("text/html", body.size(), body.size()));
    EXPECT_EQ(body.compare(0, head.size(), head), 0);
    EXPECT_EQ(body.compare(body.size() - tail.size(), tail.size(), tail), 0);
    const bool upload = *query != '\0';
    EXPECT_EQ(body.find("==> P2PUpload Stat  P2PBitmapInfoReq size:0 \r\n") != std::string::npos,
              upload);
    EXPECT_EQ(body.find("==> StatInfo 0 files 0.0MB memory\r\n\n" + tail) != std::string::npos,
              !upload);
  }
  EXPECT_GT(GlobalInfo::LastWebDebugInfoVisitTime.load(), 0);
}

TEST_F(LocalServerTest, KitAnswersUnknownPathsOptionsAndConnect) {
  EXPECT_EQ(Curl(port, "/zm_stat/").compare(0, 22, "HTTP/1.1 404 Not Found"), 0);
  EXPECT_EQ(Curl(port, "/nowhere?opt=x").compare(0, 22, "HTTP/1.1 404 Not Found"), 0);
  EXPECT_EQ(Curl(port, "//PlayMP4?data_id=0001").compare(0, 22, "HTTP/1.1 404 Not Found"), 0);
  std::string options = Curl(port, "/cross_origin_check", {"-X", "OPTIONS"});
  EXPECT_EQ(options.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << options;
  EXPECT_NE(options.find("\r\nAllow: "), std::string::npos) << options;
  std::string connect =
      Curl(port, "/", {"-X", "CONNECT", "--request-target", "peer.vidhub.invalid:443"});
  EXPECT_EQ(connect.compare(0, 31, "HTTP/1.1 405 Method Not Allowed"), 0) << connect;
}

// An empty body through a kit server of its own.
int EmptyBodyHandler(mg_connection* conn, mg_event event) {
  if (event != MG_REQUEST) return event == MG_CLOSE ? MG_TRUE : MG_FALSE;
  return echo_once(conn, event, "", 0, nullptr);
}

TEST(EchoOnce, EmptyBodyHasAnEmptyRange) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl";
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  mg_server* server = mg_create_server(nullptr, EmptyBodyHandler);
  ASSERT_EQ(mg_set_option(server, "listening_port", "18081"), nullptr);
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop.load()) mg_poll_server(server, 20);
  });
  EXPECT_EQ(Curl(18081, "/"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Range: "
            "bytes 0--1/0\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Curl(18081, "/?callback=cb"), Jsonp("cb", ""));
  stop.store(true);
  poller.join();
  mg_destroy_server(&server);
}

TEST(LocalServerHandlers, PathLookup) {
  struct Case {
    const char* uri;
    ls_handler_fn handler;
  } cases[] = {
      {"//PlayMP4", ls_mp4_handler},
      {"zm_stat", ls_zm_stat},
      {"/Zm_Hls_Stat", ls_zm_hls_stat},
      {"/zm_stat/", nullptr},
      {"/zm_sta", nullptr},
      {"/zm_stats", nullptr},
      {"/", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    mg_connection conn = {};
    conn.uri = c.uri;
    EXPECT_EQ(ls_find_handler(&conn), c.handler) << (c.uri != nullptr ? c.uri : "<null>");
  }
}

TEST(LocalServerRate, RingAveragesTheLastFiveSeconds) {
  ls_server server;
  ls_update_request_speed(&server, 1000);  // sets the start only
  EXPECT_EQ(server.last_second, 1000);
  server.second_requests = 10;
  const int expected[] = {10, 5, 4, 3, 2, 0, 0};
  for (int i = 0; i < 7; ++i) {
    ls_update_request_speed(&server, 1001 + i);
    EXPECT_EQ(ls_get_request_speed(&server), expected[i]) << i;
  }
  // A step back suspends measuring; what is counted meanwhile goes into the
  // next measurement, averaged over the gap.
  server.second_requests = 9;
  ls_update_request_speed(&server, 900);
  EXPECT_EQ(server.second_requests, 9);
  ls_update_request_speed(&server, 1010);  // 3 s after 1007: ceil(9/3) = 3
  EXPECT_EQ(server.ring[2], 3);
  EXPECT_EQ(ls_get_request_speed(&server), 1);  // ceil(3/5)
  EXPECT_EQ(ls_get_request_speed(nullptr), 0);
}

}  // namespace
