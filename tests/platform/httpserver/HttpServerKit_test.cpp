#include "platform/httpserver/HttpServerKit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpserver/HttpRequestParser.h"
#include "support/NetNamespace.h"
#include "support/TcpClient.h"
#include "support/WaitFor.h"

namespace {

const unsigned short kPort = 18080;

// What the handler saw of the last request, and how it answers.
struct Seen {
  std::string method, uri, query, host, a, b, body;
  int aLen = 0;
  std::atomic<int> requests{0};
  std::atomic<int> closes{0};
  int answer = MG_TRUE;  // result for MG_REQUEST
  bool stream = false;   // with MG_MORE: 64 KB more on every poll
  std::atomic<int> polls{0};
  std::atomic<int> maxOpen{0};  // most connections the kit held after a pass
};
Seen* g_seen = nullptr;

int TestHandler(mg_connection* conn, mg_event event) {
  Seen& s = *g_seen;
  if (event == MG_REQUEST) {
    ++s.requests;
    s.method = conn->request_method;
    s.uri = conn->uri;
    s.query = conn->query_string != nullptr ? conn->query_string : "<none>";
    const char* host = mg_get_header(conn, "hOsT");
    s.host = host != nullptr ? host : "<none>";
    char buf[8];
    s.aLen = mg_get_var(conn, "a", buf, sizeof(buf));
    s.a = buf;
    s.b = mg_get_var(conn, "b", buf, sizeof(buf)) >= 0 ? buf : "<none>";
    s.body.assign(conn->content, conn->content_len);
    if (s.answer != MG_FALSE) mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    return s.answer;
  }
  if (event == MG_POLL && conn->request_method != nullptr && s.stream) {
    ++s.polls;
    std::string chunk(65536, 'x');
    mg_write(conn, chunk.data(), chunk.size());
    return MG_FALSE;
  }
  if (event == MG_CLOSE) ++s.closes;
  return MG_FALSE;
}

// Whether the server closed fd (without an answer) within ms.
bool ClosedByServer(int fd, int ms) {
  pollfd p = {fd, POLLIN, 0};
  char c;
  return poll(&p, 1, ms) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// A kit server on kPort polled by its own thread, inside a private network:
// passes every 20 ms while a connection is open, else a wait without bound
// that only a connection or the wake-up ends.
class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
    g_seen = &seen;
    server = mg_create_server(nullptr, TestHandler);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(mg_set_option(server, "listening_port", std::to_string(kPort).c_str()), nullptr);
    thread = std::thread([this] {
      int open = 0;
      while (!stop.load()) {
        open = mg_poll_server(server, open > 0 ? 20 : -1);
        if (open > seen.maxOpen.load()) seen.maxOpen.store(open);
      }
    });
  }
  void TearDown() override {
    stop.store(true);
    if (server != nullptr) mg_wakeup_server(server);
    if (thread.joinable()) thread.join();
    mg_destroy_server(&server);
    g_seen = nullptr;
  }

  // A connection from 127.0.0.<host>.
  static int Connect(unsigned host = 1) {
    return testsupport::ConnectFrom(0x7F000000u | host, INADDR_LOOPBACK, kPort);
  }

  // Reads until the server closes (or 3 s pass).
  static std::string ReadAll(int fd) { return testsupport::ReadUntilClose(fd, 3000); }
  static std::string Exchange(const std::vector<std::string>& pieces, unsigned host = 1) {
    int fd = Connect(host);
    if (fd < 0) return "<no connect>";
    for (const std::string& p : pieces) {
      send(fd, p.data(), p.size(), MSG_NOSIGNAL);
      usleep(20000);
    }
    std::string answer = ReadAll(fd);
    close(fd);
    return answer;
  }

  Seen seen;
  mg_server* server = nullptr;
  std::atomic<bool> stop{false};
  std::thread thread;
};

TEST_F(KitTest, RequestSplitOverManyWritesIsParsedOnce) {
  std::string request =
      "GET /zm%5Fstat?opt=x&a=1%202 HTTP/1.1\r\nHost: here\r\nX-Long: " + std::string(300, 'v') +
      "\r\n\r\n";
  std::vector<std::string> pieces;
  for (size_t i = 0; i < request.size(); i += 7) pieces.push_back(request.substr(i, 7));
  EXPECT_EQ(Exchange(pieces), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(seen.requests.load(), 1);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.uri, "/zm_stat");
  EXPECT_EQ(seen.query, "opt=x&a=1%202");
  EXPECT_EQ(seen.host, "here");
  EXPECT_EQ(seen.a, "1 2");
  EXPECT_EQ(seen.b, "<none>");
}

TEST_F(KitTest, PostVariablesComeFromTheFormBodyAfterTheQuery) {
  const std::string body = "b=x%2By+z&a=fromBody";
  EXPECT_EQ(Exchange({"POST /p?a=q HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n",
                      body}),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.query, "a=q");
  EXPECT_EQ(seen.a, "q");      // the query first
  EXPECT_EQ(seen.b, "x+y z");  // then the body, decoded
  EXPECT_EQ(seen.body, body);
}

TEST_F(KitTest, KitAnswersWhatNoHandlerTakes) {
  seen.answer = MG_FALSE;
  struct Case {
    std::string request, statusLine;
  } cases[] = {
      {"GET /nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"OPTIONS * HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nAllow: "},
      {"CONNECT 127.0.0.1:80 HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"GET http://elsewhere.vidhub.invalid/x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"BREW /pot HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /a%00b HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'h') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    std::string answer = Exchange({c.request});
    EXPECT_EQ(answer.compare(0, c.statusLine.size(), c.statusLine), 0)
        << c.request.substr(0, 40) << " -> " << answer;
  }
  std::string manyHeaders = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 40; ++i) manyHeaders += "H" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(Exchange({manyHeaders + "\r\n"}).compare(0, 15, "HTTP/1.1 400 Ba"), 0);
}

TEST_F(KitTest, OversizeHeaderSentSlowlyIsRefusedBeforeItEnds) {
  int fd = Connect();
  ASSERT_GE(fd, 0);
  send(fd, "GET / HTTP/1.1\r\nX: ", 19, MSG_NOSIGNAL);
  std::string filler(1024, 'f');
  for (int i = 0; i < 10; ++i) send(fd, filler.data(), filler.size(), MSG_NOSIGNAL);
  // No end of headers was sent: the answer comes from the size bound alone.
  std::string answer = ReadAll(fd);
  close(fd);
  EXPECT_EQ(answer.compare(0, 24, "HTTP/1.1 400 Bad Request"), 0) << answer;
  EXPECT_EQ(seen.requests.load(), 0);
}

TEST_F(KitTest, ClientLeavingMidAnswerClosesOnlyItsConnection) {
  seen.answer = MG_MORE;
  seen.stream = true;
  int fd = Connect();
  ASSERT_GE(fd, 0);
  send(fd, "GET /big HTTP/1.1\r\n\r\n", 21, MSG_NOSIGNAL);
  char buf[1000];
  ASSERT_GT(recv(fd, buf, sizeof(buf), 0), 0);
  // Leave with data unread: the server's next sends fail (reset), which
  // must end this connection without a signal killing the process.
  close(fd);
  EXPECT_TRUE(testsupport::WaitFor([&] { return seen.closes.load() == 1; }, 5000));
  seen.answer = MG_TRUE;
  seen.stream = false;
  EXPECT_EQ(Exchange({"GET /again HTTP/1.1\r\n\r\n"}),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

// "At most kMaxConnections are open; with no connection still reading to
// give way, a further one is accepted and closed at once."
TEST_F(KitTest, FullTableOfAnswersClosesANewConnectionAtOnce) {
  seen.answer = MG_MORE;  // every request stays open, being answered
  std::vector<int> held;
  for (int i = 0; i < kMaxConnections; ++i) {
    int fd = Connect(1 + i / kMaxConnectionsPerAddress);
    ASSERT_GE(fd, 0);
    send(fd, "GET /hold HTTP/1.1\r\n\r\n", 22, MSG_NOSIGNAL);
    held.push_back(fd);
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return seen.requests.load() == kMaxConnections; }, 5000));
  int extra = Connect(9);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(ReadAll(extra), "");  // closed without an answer
  close(extra);
  seen.answer = MG_TRUE;
  close(held.back());
  held.pop_back();
  EXPECT_TRUE(testsupport::WaitFor([&] { return seen.closes.load() == 1; }, 3000));
  EXPECT_EQ(Exchange({"GET /room HTTP/1.1\r\n\r\n"}, 9),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  for (int fd : held) close(fd);
  EXPECT_LE(seen.maxOpen.load(), kMaxConnections);
}

// A new connection takes the place of the oldest one still reading its
// request: of its own address when that address is at its bound, else of
// any address when the table is full. Connections being answered stay.
TEST_F(KitTest, OldestConnectionStillReadingGivesWay) {
  seen.answer = MG_MORE;
  std::vector<int> answered;  // 127.0.0.1: requests held open
  for (int i = 0; i < 4; ++i) {
    answered.push_back(Connect(1));
    ASSERT_GE(answered.back(), 0);
    send(answered.back(), "GET /hold HTTP/1.1\r\n\r\n", 22, MSG_NOSIGNAL);
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return seen.requests.load() == 4; }, 3000));
  std::vector<int> idle;  // 127.0.0.1 up to its bound, then .2 to .4: the table is full
  for (int i = 4; i < kMaxConnections; ++i) {
    idle.push_back(Connect(1 + i / kMaxConnectionsPerAddress));
    ASSERT_GE(idle.back(), 0);
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return seen.maxOpen.load() == kMaxConnections; }, 3000));

  // One more from 127.0.0.1, at its bound: its first idle connection goes.
  int own = Connect(1);
  ASSERT_GE(own, 0);
  EXPECT_TRUE(ClosedByServer(idle[0], 3000));
  // One from 127.0.0.9 into the full table: the oldest idle one left goes,
  // and the newcomer is answered.
  seen.answer = MG_TRUE;
  EXPECT_EQ(Exchange({"GET /in HTTP/1.1\r\n\r\n"}, 9),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_TRUE(ClosedByServer(idle[1], 3000));
  for (int fd : answered) EXPECT_FALSE(ClosedByServer(fd, 0));
  for (size_t i = 2; i < idle.size(); ++i) EXPECT_FALSE(ClosedByServer(idle[i], 0)) << i;
  EXPECT_FALSE(ClosedByServer(own, 0));
  EXPECT_LE(seen.maxOpen.load(), kMaxConnections);
  for (int fd : answered) close(fd);
  for (int fd : idle) close(fd);
  close(own);
}

// "A connection is closed when its request line and headers are not
// complete kHeaderTimeoutMs after accept, or its whole request
// kRequestTimeoutMs after accept": bytes dripping in do not extend it.
TEST_F(KitTest, HeaderTimeOutClosesSilentAndDrippingConnections) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  int silent = Connect(1);
  int dripping = Connect(2);
  int body = Connect(3);  // headers at once, then the body slowly
  ASSERT_GE(silent, 0);
  ASSERT_GE(dripping, 0);
  ASSERT_GE(body, 0);
  const std::string head = "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
  send(body, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string drip = "GET /slow HTTP/1.1\r\nX-Slow: " + std::string(60, 'd');
  Clock::duration silentAt{}, drippingAt{};
  bool silentGone = false, drippingGone = false;
  for (size_t i = 0; i < 15 && !(silentGone && drippingGone); ++i) {
    if (!drippingGone) send(dripping, &drip[i], 1, MSG_NOSIGNAL);
    if (!drippingGone && ClosedByServer(dripping, 0)) {
      drippingGone = true;
      drippingAt = Clock::now() - start;
    }
    if (!silentGone && ClosedByServer(silent, 0)) {
      silentGone = true;
      silentAt = Clock::now() - start;
    }
    if (i == 1) send(body, "a", 1, MSG_NOSIGNAL);
    usleep(1000000);
  }
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  ASSERT_TRUE(silentGone);
  ASSERT_TRUE(drippingGone);
  // Not before the time-out, and not long after it.
  EXPECT_GE(ms(silentAt), kHeaderTimeoutMs - 100);
  EXPECT_GE(ms(drippingAt), kHeaderTimeoutMs - 100);
  EXPECT_LE(ms(drippingAt), kHeaderTimeoutMs + 5000);
  // Its headers came in time: the body may take longer.
  EXPECT_FALSE(ClosedByServer(body, 0));
  send(body, "bc", 2, MSG_NOSIGNAL);
  EXPECT_EQ(ReadAll(body), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(seen.body, "abc");
  close(silent);
  close(dripping);
  close(body);
}

// Polled only with waits without a bound: a connection's time-out still ends
// the wait, and mg_wakeup_server from another thread ends it at once.
TEST(KitWait, WaitWithoutBoundEndsAtTimeOutsAndOnWakeUp) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  Seen seen;
  g_seen = &seen;
  mg_server* server = mg_create_server(nullptr, TestHandler);
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(mg_set_option(server, "listening_port", std::to_string(kPort).c_str()), nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread poller([&] {
    while (!stop.load()) {
      mg_poll_server(server, -1);
      ++passes;
    }
  });
  int silent = testsupport::ConnectFrom(INADDR_LOOPBACK, INADDR_LOOPBACK, kPort);
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(ClosedByServer(silent, kHeaderTimeoutMs + 5000));
  EXPECT_TRUE(testsupport::WaitFor([&] { return seen.closes.load() == 1; }, 1000));
  close(silent);
  // Nothing open now: only the wake-up ends the next wait.
  usleep(200000);
  const int before = passes.load();
  stop.store(true);
  mg_wakeup_server(server);
  const bool woke = testsupport::WaitFor([&] { return passes.load() > before; }, 2000);
  EXPECT_TRUE(woke);
  if (!woke) close(testsupport::ConnectFrom(INADDR_LOOPBACK, INADDR_LOOPBACK, kPort));
  poller.join();
  mg_destroy_server(&server);
  g_seen = nullptr;
}

TEST_F(KitTest, SecondServerOnTheSamePortIsRefused) {
  mg_server* other = mg_create_server(nullptr, TestHandler);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(mg_set_option(other, "listening_port", std::to_string(kPort).c_str()), nullptr);
  for (const char* bad : {"0", "65536", "12x", "", "-5"})
    EXPECT_NE(mg_set_option(other, "listening_port", bad), nullptr) << bad;
  EXPECT_NE(mg_set_option(other, "document_root", "/"), nullptr);
  mg_destroy_server(&other);
  EXPECT_EQ(other, nullptr);
}

TEST(HttpVariables, DecodingAndLookup) {
  struct Case {
    const char* data;
    const char* name;
    size_t cap;
    int result;
    const char* value;
  } cases[] = {
      {"a=1&b=2", "b", 8, 1, "2"},
      {"ab=1&a=2", "a", 8, 1, "2"},          // whole names only
      {"a=&b=2", "a", 8, 0, ""},             // present but empty
      {"a", "a", 8, -1, ""},                 // no '='
      {"x=1", "a", 8, -1, ""},               // absent
      {"a=%41%2x%4", "a", 16, 6, "A%2x%4"},  // broken escapes kept
      {"a=+%2B", "a", 8, 2, " +"},
      {"a=1234567", "a", 8, 7, "1234567"},
      {"a=12345678", "a", 8, -2, ""},  // does not fit with its NUL
      {"a=1&a=2", "a", 8, 1, "1"},     // the first one
  };
  for (const Case& c : cases) {
    char dst[32];
    int n = httpkit::FindVar(c.data, strlen(c.data), c.name, dst, c.cap);
    EXPECT_EQ(n, c.result) << c.data;
    EXPECT_STREQ(dst, c.value) << c.data;
  }
  char one[1];
  EXPECT_EQ(httpkit::FindVar("a=", 2, "a", one, 1), 0);
  EXPECT_EQ(httpkit::FindVar("a=1", 3, "a", nullptr, 0), -2);
}

}  // namespace
