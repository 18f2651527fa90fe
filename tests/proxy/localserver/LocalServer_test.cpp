#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "GlobalInfo.h"
#include "log/LogService.h"
#include "p2p/p2pservice/base/P2PCommon.h"
#include "platform/httpserver/HttpServerKit.h"
#include "proxy/api/downloader.h"
#include "proxy/localserver/handler/mp4_handler.h"
#include "proxy/localserver/handler/router_handler.h"
#include "proxy/localserver/handlers.h"
#include "proxy/localserver/server.h"
#include "support/AllocCounter.h"
#include "support/NetNamespace.h"
#include "support/OwnProcess.h"
#include "support/Subprocess.h"
#include "support/TcpClient.h"
#include "support/WaitFor.h"

// These cases need a process of their own: the local server singleton keeps the port an earlier
// case bound.
VIDHUB_OWN_PROCESS("LocalServerTest.EndpointsAnswerByteForByte");
VIDHUB_OWN_PROCESS("LocalServerTest.KitAnswersUnknownPathsOptionsAndConnect");
VIDHUB_OWN_PROCESS("LocalServerTest.OptionPageReadsAFormBody");
VIDHUB_OWN_PROCESS("LocalServerTest.StatusPageShowsFileOrUploadStatistics");
VIDHUB_OWN_PROCESS("LocalServerTest.OptionValuesMatchExactly");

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

// Query values match as a whole: a decoded NUL, a trailing blank or a
// half escape makes a value that is not the option's, so none of these
// ends the process (the test would end with it) or changes the level; an
// exact value written with escapes does.
TEST_F(LocalServerTest, OptionValuesMatchExactly) {
  ASSERT_EQ(Curl(port, "/zm_opt?opt=log_level&val=3"), OptPage("set log level 3"));
  const std::string exitNeeds = OptPage("opt[exit] need val = 1 !!!");
  const std::string level3 = OptPage("opt[log_level] val : 3");
  struct Case {
    const char* target;
    std::string answer;
  } cases[] = {
      {"/zm_opt?opt=exit&val=1%00", exitNeeds},
      {"/zm_opt?opt=exit&val=1%00junk", exitNeeds},
      {"/zm_opt?opt=exit&val=1+", exitNeeds},
      {"/zm_opt?opt=exit&val=%201", exitNeeds},
      {"/zm_opt?opt=exit&val=01", exitNeeds},
      {"/zm_opt?opt=exit&val=1%", exitNeeds},
      {"/zm_opt?opt=exit%00&val=1", OptPage("unknown opt! exit%00")},
      {"/zm_opt?opt=exit+&val=1", OptPage("unknown opt! exit ")},
      {"/zm_opt?opt=log_level%00junk&val=5", OptPage("unknown opt! log_level%00junk")},
      {"/zm_opt?opt=log_level%00", OptPage("unknown opt! log_level%00")},
      {"/zm_opt?opt=log_level&val=5%00", level3},
      {"/zm_opt?opt=log_level&val=5+", level3},
      {"/zm_opt?opt=log_level&val=+5", level3},
      {"/zm_opt?opt=log_level&val=5x", level3},
      {"/zm_opt?opt=log_level&val=%2", level3},
      {"/zm_opt?opt=log_level&val=-", level3},
      {"/zm_opt?opt=%6Cog_LEVEL&val=%35", OptPage("set log level 5")},
      {"/router_get_router_type?callback=cb%00x", Plain(kRouterType)},
      {"/router_encode_mac?uin=123%0045", Plain(kNoUin)},
  };
  for (const Case& c : cases) EXPECT_EQ(Curl(port, c.target), c.answer) << c.target;
  EXPECT_EQ(LogService_LogLevel.load(), 5);
  // The status page shows the upload statistics for the exact option only.
  const std::string upload = "==> P2PUpload Stat";
  EXPECT_NE(Curl(port, "/zm_stat?opt=upload_stat").find(upload), std::string::npos);
  EXPECT_EQ(Curl(port, "/zm_stat?opt=upload_stat%00").find(upload), std::string::npos);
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

namespace {

const unsigned short kLoopPort = 11596;
const unsigned kHostileIp = 0x7F000001u;  // 127.0.0.1
const unsigned kClientIp = 0x7F000002u;   // 127.0.0.2

long long MonoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long long RssKb() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long long kb = 0;
  while (fgets(line, sizeof(line), f) != nullptr)
    if (sscanf(line, "VmRSS: %lld kB", &kb) == 1) break;
  fclose(f);
  return kb;
}

// One request from 127.0.0.2 as a well-behaved client sends it: the answer,
// and in *ms how long it took from connect to the server's close.
std::string WellBehavedRequest(long long* ms) {
  const long long start = MonoMs();
  int fd = testsupport::ConnectFrom(kClientIp, INADDR_LOOPBACK, kLoopPort, 5000);
  if (fd < 0) return "<no connect>";
  const char request[] = "GET /router_get_router_type HTTP/1.1\r\nHost: router\r\n\r\n";
  send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL);
  std::string answer = testsupport::ReadUntilClose(fd, 5000);
  close(fd);
  *ms = MonoMs() - start;
  return answer;
}

// The daemon's local server (its record, serving thread and handlers) on
// kLoopPort with the download core's poll period, inside a private network.
class ServingLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
    GlobalInfo::MacAddress = "001122334455";
    server = ls_create_server(kLoopPort, 50);
    ASSERT_NE(server, nullptr);
  }
  void TearDown() override { ls_destroy_server(&server); }
  // The rate as it stands after a long idle time: five measured zeros.
  void SettleRate() {
    for (int32_t& slot : server->ring) slot = 0;
  }
  ls_server* server = nullptr;
};

TEST_F(ServingLoopTest, IdleLoopServesANewConnectionAtOnce) {
  SettleRate();  // nothing left to measure: the loop sleeps without a time-out
  ASSERT_EQ(ls_start_server(server), 0);
  usleep(2000000);
  long long ms = 0;
  std::string answer = WellBehavedRequest(&ms);
  EXPECT_EQ(answer.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << answer;
  EXPECT_LT(ms, 1000) << "served " << ms << " ms after connect";
}

TEST_F(ServingLoopTest, StopEndsAnIdleLoopAtOnce) {
  SettleRate();
  ASSERT_EQ(ls_start_server(server), 0);
  usleep(1500000);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    ls_stop_server(server);
    stopped.store(true);
  });
  const bool prompt = testsupport::WaitFor([&] { return stopped.load(); }, 1000);
  EXPECT_TRUE(prompt) << "stop did not end the loop";
  // A connection ends the wait when the stop could not.
  if (!prompt) close(testsupport::ConnectFrom(kClientIp, INADDR_LOOPBACK, kLoopPort));
  stopper.join();
}

// The rate the play-URL builder reads still falls back to 0 once requests
// stop, though no connection is left to wake the loop.
TEST_F(ServingLoopTest, RequestRateFallsToZeroWhenRequestsStop) {
  ASSERT_EQ(ls_start_server(server), 0);
  for (int i = 0; i < 10; ++i) {
    long long ms = 0;
    ASSERT_EQ(WellBehavedRequest(&ms).compare(0, 15, "HTTP/1.1 200 OK"), 0);
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return ls_get_request_speed(server) > 0; }, 3000));
  EXPECT_TRUE(testsupport::WaitFor([&] { return ls_get_request_speed(server) == 0; }, 9000))
      << ls_get_request_speed(server);
}

// Clients at 127.0.0.1 that try to hold the server: count connections that
// send nothing or drip one header byte a second, each one the server closes
// opened again on the next tick when reconnect is set.
struct Hostility {
  int count;
  bool drip;
  bool reconnect;
};

class HostileClients {
 public:
  explicit HostileClients(Hostility h) : h_(h), thread_([this] { Run(); }) {}
  ~HostileClients() {
    stop_.store(true);
    thread_.join();
  }
  int ClosedByServer() const { return closed_.load(); }
  long long LongestLifeMs() const { return longest_.load(); }
  bool Settled() const { return settled_.load(); }

 private:
  struct Slot {
    int fd = -1;
    long long openedAt = 0;
    size_t sent = 0;
  };
  void Open(Slot& s) {
    s.fd = testsupport::ConnectFrom(kHostileIp, INADDR_LOOPBACK, kLoopPort, 1000);
    s.openedAt = MonoMs();
    s.sent = 0;
  }
  void Run() {
    const std::string drip = "GET /zm_stat HTTP/1.1\r\nX-Drip: " + std::string(200, 'd');
    std::vector<Slot> slots(static_cast<size_t>(h_.count));
    for (Slot& s : slots) Open(s);
    settled_.store(true);
    long long nextDrip = MonoMs() + 1000;
    while (!stop_.load()) {
      std::vector<pollfd> fds;
      for (const Slot& s : slots) fds.push_back(pollfd{s.fd, POLLIN, 0});
      poll(fds.data(), fds.size(), 100);
      const long long now = MonoMs();
      for (size_t i = 0; i < slots.size(); ++i) {
        Slot& s = slots[i];
        if (s.fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          char buf[512];
          if (recv(s.fd, buf, sizeof(buf), MSG_DONTWAIT) <= 0) {
            close(s.fd);
            s.fd = -1;
            ++closed_;
            if (now - s.openedAt > longest_.load()) longest_.store(now - s.openedAt);
          }
        } else if (s.fd < 0 && h_.reconnect) {
          Open(s);
        }
      }
      if (h_.drip && now >= nextDrip) {
        for (Slot& s : slots)
          if (s.fd >= 0 && s.sent < drip.size()) send(s.fd, &drip[s.sent++], 1, MSG_NOSIGNAL);
        nextDrip += 1000;
      }
    }
    for (Slot& s : slots)
      if (s.fd >= 0) close(s.fd);
  }

  const Hostility h_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> settled_{false};
  std::atomic<int> closed_{0};
  std::atomic<long long> longest_{0};
  std::thread thread_;
};

// The most connections the server held, in all and from 127.0.0.1, counted
// on a thread of its own (slow to read while thousands of closed ones
// linger in the kernel's table).
class HeldConnections {
 public:
  HeldConnections()
      : thread_([this] {
          while (!stop_.load()) {
            Raise(most_, testsupport::CountAcceptedSockets(kLoopPort));
            Raise(mostHostile_, testsupport::CountAcceptedSockets(kLoopPort, kHostileIp));
          }
        }) {}
  ~HeldConnections() {
    stop_.store(true);
    thread_.join();
  }
  int Most() const { return most_.load(); }
  int MostHostile() const { return mostHostile_.load(); }

 private:
  static void Raise(std::atomic<int>& most, int n) {
    if (n > most.load()) most.store(n);
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> most_{0}, mostHostile_{0};
  std::thread thread_;
};

class LockoutTest : public ServingLoopTest, public ::testing::WithParamInterface<Hostility> {};

// Whatever one address does, a client at another one is answered: the
// server keeps to its bounds (per address and in all) and closes what does
// not send its headers in time.
TEST_P(LockoutTest, SecondAddressIsAnsweredThroughout) {
  const Hostility h = GetParam();
  ASSERT_EQ(ls_start_server(server), 0);
  const long long rssBefore = RssKb();
  long long worst = 0, answered = 0, sum = 0;
  int closedByServer = 0, mostHeld = 0, mostHostile = 0;
  {
    HeldConnections held;
    HostileClients hostile(h);
    ASSERT_TRUE(testsupport::WaitFor([&] { return hostile.Settled(); }, 60000));
    // Past the header time-out, so that time-outs happen meanwhile.
    const long long end = MonoMs() + kHeaderTimeoutMs + 2000;
    while (MonoMs() < end) {
      long long ms = 0;
      const std::string answer = WellBehavedRequest(&ms);
      ASSERT_EQ(answer.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << answer;
      EXPECT_NE(answer.find("\"code\":0"), std::string::npos) << answer;
      // A functional bound only: a locked-out client waits for good.
      EXPECT_LT(ms, 3000);
      worst = std::max(worst, ms);
      sum += ms;
      ++answered;
      usleep(100000);
    }
    if (!h.reconnect) {
      // Every connection is gone: those above the bound at once, the rest
      // at their header time-out, dripping or not.
      EXPECT_EQ(hostile.ClosedByServer(), h.count);
      EXPECT_GE(hostile.LongestLifeMs(), kHeaderTimeoutMs - 100);
      EXPECT_LE(hostile.LongestLifeMs(), kHeaderTimeoutMs + 2000);
    } else {
      EXPECT_GE(hostile.ClosedByServer(), h.count - kMaxConnectionsPerAddress);
    }
    closedByServer = hostile.ClosedByServer();
    mostHeld = held.Most();
    mostHostile = held.MostHostile();
  }
  printf(
      "%d %s clients%s: %lld requests from a second address, mean %lld ms, worst %lld ms; "
      "at most %d connections held, %d of them hostile; %d hostile ones closed\n",
      h.count, h.drip ? "dripping" : "silent", h.reconnect ? " reconnecting" : "", answered,
      answered > 0 ? sum / answered : 0, worst, mostHeld, mostHostile, closedByServer);
  // A little above a bound at most: a newcomer is accepted before the one
  // it replaces is closed, and a count is not one snapshot of the kernel.
  EXPECT_LE(mostHostile, kMaxConnectionsPerAddress + 2);
  EXPECT_LE(mostHeld, kMaxConnections + 2);
  // The sanitizers keep freed memory in quarantine: the figure means
  // something only with the plain allocator.
  const long long grownKb = RssKb() - rssBefore;
  printf("resident memory grew by %lld kB\n", grownKb);
  if (vidhub_test::AllocCounterAvailable()) {
    EXPECT_LT(grownKb, 16 * 1024);
  }
  // Once they leave, the server lets go of every connection.
  EXPECT_TRUE(
      testsupport::WaitFor([] { return testsupport::CountAcceptedSockets(kLoopPort) == 0; }, 3000));
}

INSTANTIATE_TEST_SUITE_P(HostileClients, LockoutTest,
                         ::testing::Values(Hostility{64, false, true}, Hostility{64, true, false},
                                           Hostility{200, false, true}, Hostility{200, true, true}),
                         [](const ::testing::TestParamInfo<Hostility>& info) {
                           const Hostility& h = info.param;
                           return std::to_string(h.count) + (h.drip ? "Dripping" : "Silent") +
                                  (h.reconnect ? "Reconnecting" : "");
                         });

}  // namespace
