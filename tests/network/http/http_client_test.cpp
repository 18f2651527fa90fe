// The HTTP range client against the fake CDN: request bytes, data offsets,
// size reports, redirects, backup links and time-outs, error codes, slot
// limits, callbacks outside the table lock, and no query in any log line.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/LogService.h"
#include "network/http/NetworkLayer.h"
#include "network/http/http.h"
#include "network/http/socket_layer.h"
#include "publiclib/network/Dns.h"
#include "support/FakeCdn.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackTcpPeer.h"
#include "support/OwnProcess.h"
#include "support/WaitFor.h"

// These cases need a process of their own: they rely on process-wide state
// (singletons, global figures) that other cases change.
VIDHUB_OWN_PROCESS("HttpClient.SeventeenthRequestIsRefusedWithoutCallback");

using testsupport::FakeCdn;
using testsupport::FullBacklogListener;
using testsupport::LoopbackHttpServer;
using testsupport::WaitFor;

namespace {

// Everything one request reported.
struct Recorder {
  std::mutex m;
  std::vector<int64_t> sizes;
  std::vector<int> errors;
  std::vector<int> ids;  // id of every callback
  int completes = 0;
  int64_t firstOffset = -1;
  int64_t nextOffset = -1;
  bool contiguous = true;
  bool bytesMatch = true;
  int64_t bytes = 0;
  bool closeOnError = true;

  http_request_param Param(int64_t start, int64_t end) {
    http_request_param p;
    memset(&p, 0, sizeof(p));
    p.user_data = this;
    p.range_start = start;
    p.range_end = end;
    p.on_file_size = [](void* u, int id, int64_t total) {
      Recorder* r = static_cast<Recorder*>(u);
      std::lock_guard<std::mutex> g(r->m);
      r->ids.push_back(id);
      r->sizes.push_back(total);
    };
    p.on_data = [](void* u, int id, int64_t offset, const char* buf, int len) {
      Recorder* r = static_cast<Recorder*>(u);
      std::lock_guard<std::mutex> g(r->m);
      r->ids.push_back(id);
      if (r->firstOffset < 0) r->firstOffset = r->nextOffset = offset;
      if (offset != r->nextOffset) r->contiguous = false;
      if (std::string(buf, static_cast<size_t>(len)) != FakeCdn::Bytes(offset, len))
        r->bytesMatch = false;
      r->nextOffset = offset + len;
      r->bytes += len;
    };
    p.on_complete = [](void* u, int id) {
      Recorder* r = static_cast<Recorder*>(u);
      std::lock_guard<std::mutex> g(r->m);
      r->ids.push_back(id);
      ++r->completes;
    };
    p.on_error = [](void* u, int id, int code) {
      Recorder* r = static_cast<Recorder*>(u);
      bool closeIt;
      {
        // The recorder may go away as soon as the error is seen: nothing of
        // it is read after the lock is released.
        std::lock_guard<std::mutex> g(r->m);
        closeIt = r->closeOnError;
        r->ids.push_back(id);
        r->errors.push_back(code);
      }
      if (closeIt) close_http_request(id);
    };
    return p;
  }
  bool Done() {
    std::lock_guard<std::mutex> g(m);
    return completes > 0 || !errors.empty();
  }
  std::vector<int> Errors() {
    std::lock_guard<std::mutex> g(m);
    return errors;
  }
};

class HttpClient : public testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_DFL);  // a write to a closed peer must not end the test
    ASSERT_TRUE(publiclib::InitNetworkLayer());
  }
  void TearDown() override {
    // Every slot and socket is given back once requests end.
    EXPECT_TRUE(WaitFor([] { return http_requests_in_use() == 0 && tcp_sockets_in_use() == 0; }));
    publiclib::UninitNetworkLayer();
    publiclib::Dns::SetResolver(nullptr);
  }
  // Runs one request to its end: its id, or -1.
  int Run(Recorder& rec, const std::string& url, int64_t start, int64_t end, int ms = 5000) {
    http_request_param p = rec.Param(start, end);
    const int id = create_http_request(url.c_str(), &p);
    if (id >= 0) {
      EXPECT_TRUE(WaitFor([&] { return rec.Done(); }, ms)) << url;
    }
    return id;
  }
};

std::string Body(const std::string& request) {
  return request.substr(0, request.find("\r\n\r\n") + 4);
}

}  // namespace

TEST_F(HttpClient, RequestTextIsExactForClosedAndOpenRanges) {
  FakeCdn cdn(100000, {FakeCdn::Serve()});
  const std::string ua = "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n";
  struct Case {
    std::string path;
    int64_t start, end;
    std::string range;
  } cases[] = {
      {"/v/a.mp4?vkey=K1&n=2", 1000, 1999, "bytes=1000-1999"},
      {"/b.mp4", 1000, -1, "bytes=1000-"},
      {"/", 0, 0, "bytes=0-0"},
  };
  for (const Case& c : cases) {
    Recorder rec;
    ASSERT_GE(Run(rec, cdn.Url(c.path), c.start, c.end), 0);
  }
  const std::vector<std::string> got = cdn.Requests();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(Body(got[i]), "GET " + cases[i].path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + ua +
                                "Accept: */*\r\nRange: " + cases[i].range +
                                "\r\nConnection: close\r\n\r\n");
}

// Data arrives at its real file offsets: from the range start for a 206,
// from 0 for a 200 that ignored the range; sizes from Content-Range's total
// or, without it, from Content-Length.
TEST_F(HttpClient, DataOffsetsAndSizeReports) {
  const int64_t kSize = 300000;
  struct Case {
    FakeCdn::Reply reply;
    int64_t start, end;
    int64_t firstOffset, bytes, size;
  } cases[] = {
      {FakeCdn::Serve(), 1000, 1999, 1000, 1000, kSize},
      {FakeCdn::Serve(), 250000, -1, 250000, 50000, kSize},
      {FakeCdn::Whole(), 5000, 9999, 0, kSize, kSize},
      {FakeCdn::Whole(), 0, -1, 0, kSize, kSize},
  };
  for (const Case& c : cases) {
    FakeCdn cdn(kSize, {c.reply});
    Recorder rec;
    const int id = Run(rec, cdn.Url("/f"), c.start, c.end);
    ASSERT_GE(id, 1000);
    std::lock_guard<std::mutex> g(rec.m);
    EXPECT_EQ(rec.completes, 1);
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(rec.firstOffset, c.firstOffset);
    EXPECT_EQ(rec.bytes, c.bytes);
    EXPECT_TRUE(rec.contiguous);
    EXPECT_TRUE(rec.bytesMatch);
    EXPECT_EQ(rec.sizes, std::vector<int64_t>{c.size});
    for (int cbId : rec.ids) EXPECT_EQ(cbId, id);
  }
}

// A header split over many reads is collected; one over 8192 bytes is 13.
TEST_F(HttpClient, HeaderCollectedAcrossReadsUpToItsLimit) {
  const std::string head = LoopbackHttpServer::Head(200, "Content-Length: 4\r\n") + "abcd";
  LoopbackHttpServer dripping({LoopbackHttpServer::Drip(head, 1)});
  Recorder rec;
  http_request_param p = rec.Param(0, -1);
  p.on_data = [](void* u, int, int64_t, const char* buf, int len) {
    Recorder* r = static_cast<Recorder*>(u);
    std::lock_guard<std::mutex> g(r->m);
    r->bytes += len;
    if (std::string(buf, len) != std::string("abcd").substr(0, len)) r->bytesMatch = false;
  };
  ASSERT_GE(create_http_request(dripping.Url("/d").c_str(), &p), 0);
  EXPECT_TRUE(WaitFor([&] { return rec.Done(); }, 5000));
  EXPECT_EQ(rec.completes, 1);
  EXPECT_EQ(rec.bytes, 4);

  const std::string huge = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n";
  LoopbackHttpServer padded({LoopbackHttpServer::Reply(huge)});
  Recorder big;
  ASSERT_GE(Run(big, padded.Url("/h"), 0, -1), 0);
  EXPECT_EQ(big.Errors(), std::vector<int>{HTTP_ERR_HEADER});
}

namespace {
int Unresolvable(const char*, std::vector<unsigned>&) { return -2; }
}  // namespace

// Each bad answer ends its request with its own code; the process lives.
TEST_F(HttpClient, BadAnswersEndWithTheirCodes) {
  typedef LoopbackHttpServer L;
  struct Case {
    const char* name;
    FakeCdn::Reply reply;
    int code;
  } cases[] = {
      {"404", FakeCdn::Status(404), HTTP_ERR_STATUS},
      {"500", FakeCdn::Status(500), HTTP_ERR_STATUS},
      {"half body", FakeCdn::CloseAfter(500), HTTP_ERR_SHORT_BODY},
      {"stall", FakeCdn::Stall(500), HTTP_ERR_RECV},
      {"reset", FakeCdn::ResetAfter(500), HTTP_ERR_SOCKET},
      {"no status", FakeCdn::Raw("HTTP/1.1\r\n\r\n"), HTTP_ERR_HEADER},
      {"redirect without location", FakeCdn::Raw(L::Answer(302, "")), HTTP_ERR_NO_LOCATION},
      {"206 at another start",
       FakeCdn::Raw(L::Head(206, "Content-Length: 10\r\nContent-Range: bytes 0-9/1000\r\n") +
                    std::string(10, 'x')),
       HTTP_ERR_STATUS},
      {"206 without a total",
       FakeCdn::Raw(L::Head(206, "Content-Length: 10\r\nContent-Range: bytes 100-109/*\r\n")),
       HTTP_ERR_STATUS},
      {"redirect to https", FakeCdn::Redirect(302, "https://127.0.0.1/x"), HTTP_ERR_URL},
      {"closed before a header", FakeCdn::Raw(""), HTTP_ERR_SHORT_BODY},
  };
  for (const Case& c : cases) {
    FakeCdn cdn(100000, {c.reply});
    Recorder rec;
    ASSERT_GE(Run(rec, cdn.Url("/e"), 100, 1099, 6000), 0) << c.name;
    EXPECT_EQ(rec.Errors(), std::vector<int>{c.code}) << c.name;
    EXPECT_EQ(rec.completes, 0) << c.name;
  }
}

TEST_F(HttpClient, FailuresInsideTheCallReturnMinusOne) {
  publiclib::Dns::SetResolver(&Unresolvable);
  testsupport::ClosedTcpPort closed;
  struct Case {
    std::string url;
    std::vector<int> errors;  // reported during the call
  } cases[] = {
      {"https://127.0.0.1/a", {HTTP_ERR_URL}},
      {"http://127.0.0.1", {HTTP_ERR_URL}},
      {"http://127.0.0.1:99999/a", {HTTP_ERR_URL}},
      {"http://127.0.0.1/a\r\nX-Injected: 1", {HTTP_ERR_URL}},
      {"http://nowhere.vidhub.invalid/a", {HTTP_ERR_DNS}},
  };
  for (const Case& c : cases) {
    Recorder rec;
    http_request_param p = rec.Param(0, -1);
    EXPECT_EQ(create_http_request(c.url.c_str(), &p), -1) << c.url;
    EXPECT_EQ(rec.Errors(), c.errors) << c.url;
  }
  EXPECT_EQ(create_http_request(nullptr, nullptr), -1);
  // A refused port: -1 at once, or a socket error; never a connection.
  Recorder refused;
  const int id = Run(refused, "http://127.0.0.1:" + std::to_string(closed.Port()) + "/r", 0, -1);
  if (id >= 0) {
    EXPECT_EQ(refused.Errors(), std::vector<int>{HTTP_ERR_SOCKET});
  }
  EXPECT_EQ(refused.completes, 0);
}

// A 302 to another host carries on under the same id; a redirect loop
// ends after five hops.
TEST_F(HttpClient, RedirectsKeepTheIdAndLoopsEnd) {
  FakeCdn target(50000, {FakeCdn::Serve()}, 0x7F000002u);
  ASSERT_TRUE(target.Ok());
  FakeCdn first(0, {FakeCdn::Redirect(302, target.Url("/moved?vkey=S"))});
  Recorder rec;
  const int id = Run(rec, first.Url("/start"), 10, 20009);
  ASSERT_GE(id, 0);
  {
    std::lock_guard<std::mutex> g(rec.m);
    EXPECT_EQ(rec.completes, 1);
    EXPECT_EQ(rec.firstOffset, 10);
    EXPECT_EQ(rec.bytes, 20000);
    EXPECT_TRUE(rec.bytesMatch);
    for (int cbId : rec.ids) EXPECT_EQ(cbId, id);
  }
  ASSERT_EQ(target.Requests().size(), 1u);
  EXPECT_EQ(target.Requests()[0].find("GET /moved?vkey=S HTTP/1.1\r\nHost: 127.0.0.2\r\n"), 0u);
  EXPECT_NE(target.Requests()[0].find("Range: bytes=10-20009\r\n"), std::string::npos);

  // A server that redirects to itself forever.
  std::string selfUrl;
  LoopbackHttpServer server([&](const std::string&) {
    return LoopbackHttpServer::Reply(LoopbackHttpServer::Redirect(302, selfUrl));
  });
  selfUrl = server.Url("/loop");
  Recorder looped;
  ASSERT_GE(Run(looped, selfUrl, 0, -1), 0);
  EXPECT_EQ(looped.Errors(), std::vector<int>{HTTP_ERR_REDIRECT});
  EXPECT_EQ(server.Connections(), 6);  // the first answer and five hops
}

namespace {
// cdn.vidhub.invalid: a silent address first, the serving one second.
int SilentThenServing(const char*, std::vector<unsigned>& out) {
  out = {0x7F000001u, 0x7F000002u};
  return 0;
}
int OnlySilent(const char*, std::vector<unsigned>& out) {
  out = {0x7F000001u};
  return 0;
}
}  // namespace

// A connect silent for a second starts a backup link on the next address;
// the first to connect wins and the slower link is freed.
TEST_F(HttpClient, BackupLinkOnTheNextAddressWins) {
  FullBacklogListener silent;
  if (!silent.Ready()) GTEST_SKIP() << "accept queue could not be filled";
  FakeCdn cdn(40000, {FakeCdn::Serve()}, 0x7F000002u, silent.Port());
  ASSERT_TRUE(cdn.Ok());
  publiclib::Dns::SetResolver(&SilentThenServing);
  Recorder rec;
  const std::string url = "http://cdn.vidhub.invalid:" + std::to_string(silent.Port()) + "/v";
  const int id = Run(rec, url, 0, -1, 6000);
  ASSERT_GE(id, 0);
  EXPECT_EQ(rec.completes, 1);
  EXPECT_EQ(rec.bytes, 40000);
  EXPECT_TRUE(rec.Errors().empty());
  EXPECT_EQ(cdn.Connections(), 1);
  EXPECT_NE(cdn.Requests()[0].find("Host: cdn.vidhub.invalid\r\n"), std::string::npos);
}

namespace {
// Connects started and connect time-outs seen, from the client's log lines;
// the time-outs counted when error 6 arrived.
std::atomic<int> g_connects{0}, g_timeouts{0}, g_timeoutsAtError{-1};
void CountConnects(int, const char* text, const char*, int) {
  if (strncmp(text, "[connect_http_server]", 21) == 0) ++g_connects;
  if (strstr(text, "connect timeout, request[") != nullptr) ++g_timeouts;
}
}  // namespace

// "The connect timed out on more than two connections of the request": the
// first two time-outs report nothing, the third gives error 6. The first
// link and three backups are started (the backups while attempts are at
// most 3), no more.
TEST_F(HttpClient, ErrorSixComesWithTheThirdTimeoutOfFourConnects) {
  FullBacklogListener silent;
  if (!silent.Ready()) GTEST_SKIP() << "accept queue could not be filled";
  publiclib::Dns::SetResolver(&OnlySilent);
  LogService_SetSink(&CountConnects);
  LogService_SetLogLevel(0);
  Recorder rec;
  http_request_param p = rec.Param(0, -1);
  p.on_error = [](void* u, int, int code) {
    g_timeoutsAtError = g_timeouts.load();
    Recorder* r = static_cast<Recorder*>(u);
    std::lock_guard<std::mutex> g(r->m);
    r->errors.push_back(code);
  };
  const std::string url = "http://cdn.vidhub.invalid:" + std::to_string(silent.Port()) + "/v";
  const int id = create_http_request(url.c_str(), &p);
  ASSERT_GE(id, 0);
  EXPECT_TRUE(WaitFor([&] { return !rec.Errors().empty(); }, 8000));
  EXPECT_EQ(g_timeoutsAtError.load(), 3);
  EXPECT_TRUE(WaitFor([] { return g_timeouts.load() == 4; }, 3000));  // the fourth link's
  EXPECT_EQ(rec.Errors(), std::vector<int>{HTTP_ERR_CONNECT_TIMEOUT});
  EXPECT_EQ(g_connects.load(), 4);
  LogService_SetSink(nullptr);
  close_http_request(id);
}

// Every address silent: error 6 once, at the third connect time-out.
TEST_F(HttpClient, ThirdConnectTimeoutIsErrorSix) {
  FullBacklogListener silent;
  if (!silent.Ready()) GTEST_SKIP() << "accept queue could not be filled";
  publiclib::Dns::SetResolver(&OnlySilent);
  Recorder rec;
  rec.closeOnError = false;
  http_request_param p = rec.Param(0, -1);
  const std::string url = "http://cdn.vidhub.invalid:" + std::to_string(silent.Port()) + "/v";
  const int id = create_http_request(url.c_str(), &p);
  ASSERT_GE(id, 0);
  EXPECT_TRUE(WaitFor([&] { return !rec.Errors().empty(); }, 8000));
  usleep(1500 * 1000);  // the fourth link's time-out reports nothing more
  EXPECT_EQ(rec.Errors(), std::vector<int>{HTTP_ERR_CONNECT_TIMEOUT});
  EXPECT_GE(http_requests_in_use(), 1);
  close_http_request(id);
}

TEST_F(HttpClient, SeventeenthRequestIsRefusedWithoutCallback) {
  LoopbackHttpServer quiet({LoopbackHttpServer::Response{}});  // accepts, never answers
  std::vector<Recorder> recs(17);
  std::vector<int> ids;
  for (int i = 0; i < 16; ++i) {
    http_request_param p = recs[i].Param(0, -1);
    ids.push_back(create_http_request(quiet.Url("/q").c_str(), &p));
    EXPECT_EQ(ids.back(), 1000 + i);
  }
  http_request_param p = recs[16].Param(0, -1);
  EXPECT_EQ(create_http_request(quiet.Url("/q").c_str(), &p), -1);
  EXPECT_EQ(http_requests_in_use(), 16);
  usleep(100 * 1000);
  std::lock_guard<std::mutex> g(recs[16].m);
  EXPECT_TRUE(recs[16].ids.empty());
  http_request_info* info = nullptr;
  ASSERT_EQ(get_http_request_info(ids[3], &info), 0);
  EXPECT_STREQ(info->url, quiet.Url("/q").c_str());
  EXPECT_EQ(info->location, nullptr);
  EXPECT_EQ(info->ip, 0x7F000001u);
  EXPECT_EQ(info->port, quiet.Port());
  free_http_request_info(info);
  for (int id : ids) close_http_request(id);
  EXPECT_EQ(get_http_request_info(ids[3], nullptr), -1);
}

// Callbacks run without the table lock: another thread can use the client
// while one is running.
TEST_F(HttpClient, CallbacksRunOutsideTheTableLock) {
  FakeCdn cdn(1000, {FakeCdn::Serve()});
  static std::atomic<bool> otherThreadGotIn{false};
  Recorder rec;
  http_request_param p = rec.Param(0, -1);
  p.on_file_size = [](void*, int id, int64_t) {
    auto other = std::async(std::launch::async, [id] {
      http_request_info* info = nullptr;
      const bool ok = get_http_request_info(id, &info) == 0;
      free_http_request_info(info);
      return ok;
    });
    otherThreadGotIn =
        other.wait_for(std::chrono::seconds(2)) == std::future_status::ready && other.get();
  };
  ASSERT_GE(create_http_request(cdn.Url("/c").c_str(), &p), 0);
  EXPECT_TRUE(WaitFor([&] { return rec.Done(); }));
  EXPECT_TRUE(otherThreadGotIn.load());
}

// Threads creating and closing requests while the socket thread serves them:
// afterwards no slot and no socket stays in use.
TEST_F(HttpClient, CrossThreadCloseStressLeavesNothingBehind) {
  FakeCdn cdn(200000, {FakeCdn::Serve()});
  std::atomic<int> created{0};
  // A callback already running when close_http_request returns may still
  // finish, so the recorders outlive the loop.
  std::vector<Recorder> recs(4 * 60);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        Recorder& rec = recs[t * 60 + i];
        rec.closeOnError = false;
        http_request_param p = rec.Param(i * 100, -1);
        const int id = create_http_request(cdn.Url("/s").c_str(), &p);
        if (id < 0) continue;
        created.fetch_add(1);
        if ((i + t) % 3 != 0) usleep(static_cast<useconds_t>((i % 7) * 1000));
        close_http_request(id);
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_GT(created.load(), 0);
  EXPECT_TRUE(WaitFor([] { return http_requests_in_use() == 0 && tcp_sockets_in_use() == 0; }));
}

namespace {
std::mutex g_logMutex;
std::vector<std::string> g_logs;
void Capture(int, const char* text, const char*, int) {
  std::lock_guard<std::mutex> g(g_logMutex);
  g_logs.push_back(text);
}
}  // namespace

TEST_F(HttpClient, NoLogLineCarriesAQuery) {
  LogService_SetSink(&Capture);
  LogService_SetLogLevel(0);
  FakeCdn target(5000, {FakeCdn::Serve()});
  FakeCdn first(0, {FakeCdn::Redirect(302, target.Url("/t?vkey=SECRET2&x=1"))});
  Recorder rec;
  ASSERT_GE(Run(rec, first.Url("/v.mp4?vkey=SECRET1"), 0, -1), 0);
  EXPECT_EQ(rec.completes, 1);
  LogService_SetSink(nullptr);
  std::lock_guard<std::mutex> g(g_logMutex);
  EXPECT_GT(g_logs.size(), 5u);
  for (const std::string& line : g_logs) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}
