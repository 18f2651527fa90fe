#include "platform/httpserver/HttpServerKit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpserver/HttpRequestParser.h"
#include "support/NetNamespace.h"
#include "support/WaitFor.h"

namespace {

const unsigned short kPort = 18080;

// What the handler saw of the last request, and how it answers.
struct Seen {
  std::string method, uri, query, host, a, b, body;
  int aLen = 0;
  int requests = 0;
  std::atomic<int> closes{0};
  int answer = MG_TRUE;  // result for MG_REQUEST
  bool stream = false;   // with MG_MORE: 64 KB more on every poll
  std::atomic<int> polls{0};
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

// A kit server on kPort polled by its own thread, inside a private network.
class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
    g_seen = &seen;
    server = mg_create_server(nullptr, TestHandler);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(mg_set_option(server, "listening_port", std::to_string(kPort).c_str()), nullptr);
    thread = std::thread([this] {
      while (!stop.load()) mg_poll_server(server, 20);
    });
  }
  void TearDown() override {
    stop.store(true);
    if (thread.joinable()) thread.join();
    mg_destroy_server(&server);
    g_seen = nullptr;
  }

  static int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // Reads until the server closes (or 3 s pass).
  static std::string ReadAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 3000) <= 0) break;
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  static std::string Exchange(const std::vector<std::string>& pieces) {
    int fd = Connect();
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
  EXPECT_EQ(seen.requests, 1);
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
  EXPECT_EQ(seen.requests, 0);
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

TEST_F(KitTest, ConnectionsBeyondTheBoundAreClosedAtOnce) {
  std::vector<int> idle;
  for (int i = 0; i < kMaxConnections; ++i) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  int extra = Connect();
  ASSERT_GE(extra, 0);
  EXPECT_EQ(ReadAll(extra), "");  // closed without an answer
  close(extra);
  close(idle.back());
  idle.pop_back();
  EXPECT_TRUE(testsupport::WaitFor([&] { return seen.closes.load() == 1; }, 3000));
  EXPECT_EQ(Exchange({"GET /room HTTP/1.1\r\n\r\n"}),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  for (int fd : idle) close(fd);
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
