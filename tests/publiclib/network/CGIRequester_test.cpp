/*
 * Drives the HTTP requester against loopback servers with scripted answers and checks result
 * codes, bodies, request bytes and connection counts. Two ways in are covered: the callback form,
 * where Go starts a request and a Collector records its completion, and the blocking GetCGIResult,
 * which hands the result straight to its caller. The callback tests share a fixture that installs
 * a fake resolver, starts the TCP layer and wires up the collector, then undoes this in reverse
 * need: requester first, layer next, resolver last. Resolver and allocation-failure size are
 * process-wide, so they are put back after use. The last tests hold a name lookup at a gate to
 * check that the layer's lock, other requests and timers carry on meanwhile.
 */
#include "publiclib/network/CGIRequester.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "publiclib/Singleton.h"
#include "publiclib/TimerThread.h"
#include "publiclib/network/Dns.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackTcpPeer.h"
#include "support/OwnProcess.h"
#include "support/ResolverGate.h"
#include "support/WaitFor.h"

// These cases need a process of their own: they rely on process-wide state
// (singletons, global figures) that other cases change.
VIDHUB_OWN_PROCESS("CGIRequesterTest.GoFromACallbackNeverLooksUpOnTheLayerThread");
VIDHUB_OWN_PROCESS("CGIRequesterTest.NoCallbackAfterResetDuringARedirectLookup");

using publiclib::CGIRequester;
using testsupport::LoopbackHttpServer;
typedef LoopbackHttpServer Srv;

// A nothrow array allocation of exactly this size fails (0: none fails). Lets
// a test fail the request buffer of the requester and nothing else.
static std::atomic<size_t> g_failArraySize{0};

// Replaces the nothrow array form for the whole test program. Other sizes go on to the ordinary
// array new, so the usual delete[] still matches the memory.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  // The test for zero keeps a zero-length allocation from matching the idle value 0 and failing by
  // accident.
  if (size != 0 && size == g_failArraySize.load()) return nullptr;
  try {
    return ::operator new[](size);
  } catch (...) {
    // The function is noexcept, so an exception from the ordinary array new must become a null
    // pointer here; letting it out would end the process.
    return nullptr;
  }
}

namespace {

// Names the tests resolve; everything else does not resolve.
int FakeResolver(const char* host, std::vector<unsigned>& out) {
  const std::string h = host;
  if (h == "h" || h == "h2") out.push_back(0x7F000001u);
  if (h == "bcast.vidhub.invalid") out.push_back(0xFFFFFFFFu);
  // Success is judged by the vector, so it must come in empty: leftover addresses would turn an
  // unknown host into a success.
  return out.empty() ? -2 : 0;
}

// nullData is kept apart from body because a null pointer and an empty answer both give an empty
// string.
struct Result {
  int err;
  std::string body;
  bool nullData;
};

// Counts and records every completion callback of one requester.
class Collector {
 public:
  // Static, so that it fits a plain function pointer; the collector comes back through the user
  // argument. The result is stored before the waiter is woken and before the hook runs, so both
  // find it in Results().
  static void Callback(void* user, int err, const char* data, int len) {
    Collector* self = static_cast<Collector*>(user);
    Result r{err, data != nullptr && len > 0 ? std::string(data, static_cast<size_t>(len)) : "",
             data == nullptr};
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_results.push_back(r);
    }
    self->m_cond.notify_all();
    // Runs after the lock is released: the hook may start another request or read Results(), and a
    // completion arriving inside it would otherwise block on m_mutex. It runs on whichever thread
    // delivered the completion.
    if (self->onResult) self->onResult(r);
  }

  // Waits for the n-th callback, then a little longer so that a second
  // callback of the same request would show.
  bool Wait(size_t n, int ms = 4000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate looks at the stored count, so a callback that came before this call is not
    // missed. On a time-out the result is false and the extra pause is skipped.
    if (!m_cond.wait_for(lock, std::chrono::milliseconds(ms),
                         [&] { return m_results.size() >= n; }))
      return false;
    // The lock must be free during the pause, or a surplus callback would be stuck in Callback and
    // stay uncounted.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return true;
  }
  // Returns a copy, so the caller can look through it while further callbacks arrive.
  std::vector<Result> Results() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results;
  }
  // Read without the lock, so it has to be set before the Go whose completion should reach it.
  std::function<void(const Result&)> onResult;

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<Result> m_results;
};

// One row of a response table: what the server sends per connection, then the expected code, body
// and number of connections. More than one connection means that the requester tried again.
struct ResponseCase {
  const char* name;
  std::vector<Srv::Response> table;
  int err;
  std::string body;
  int connections;
};

// Members are destroyed in reverse order, so req goes before the collector that its m_user points
// to.
class CGIRequesterTest : public ::testing::Test {
 protected:
  // The layer has to be running before a test calls Go. A failed ASSERT here makes the test
  // framework skip the test body.
  void SetUp() override {
    publiclib::Dns::SetResolver(&FakeResolver);
    layer = publiclib::Singleton<publiclib::TcpLayer>::GetInstance();
    ASSERT_NE(layer, nullptr);
    ASSERT_TRUE(layer->StartThread());
    req.m_callback = &Collector::Callback;
    req.m_user = &col;
  }
  void TearDown() override {
    // The requester is reset while the layer still runs, so that no completion is outstanding when
    // the layer stops and the collector goes away.
    req.Reset();
    layer->StopThread();
    publiclib::Dns::SetResolver(nullptr);
  }

  // Runs one request to url and waits for its one callback.
  Result Run(const std::string& url) {
    // Counting from the results already there lets one test call this several times on the same
    // collector: with 3 results stored it waits for the 4th and expects exactly 4.
    const size_t before = col.Results().size();
    req.SetURL(url);
    EXPECT_EQ(req.Go(), 0);
    EXPECT_TRUE(col.Wait(before + 1));
    const std::vector<Result> all = col.Results();
    EXPECT_EQ(all.size(), before + 1) << "one callback per request";
    // The made-up result with code -1 stands in when no callback has come at all, so back() is not
    // called on an empty vector.
    return all.empty() ? Result{-1, "", true} : all.back();
  }

  void RunTable(const std::vector<ResponseCase>& cases);

  // Borrowed from the singleton; the fixture starts and stops it but does not delete it.
  publiclib::TcpLayer* layer = nullptr;
  Collector col;
  CGIRequester req;
};

// Ends after the blank line and promises 5 body bytes. Cases append the body themselves, so they
// can split it, cut it short or overrun it.
const std::string kHead5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";

}  // namespace

// The rows share one requester, so each row also checks that nothing is left over from the row
// before, such as a failed attempt or half a body.
void CGIRequesterTest::RunTable(const std::vector<ResponseCase>& cases) {
  // Short enough to keep stalls cheap, yet well above the 30 and 60 ms pauses that the split
  // answers make on purpose.
  req.m_timeout = 300;
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per row starts its connection count at zero.
    Srv server(c.table);
    const Result r = Run(server.Url("/r"));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.body, c.body);
    // The data pointer must be null on failure and non-null on success; comparing the body alone
    // would not show this.
    EXPECT_EQ(r.nullData, c.err != 0);
    EXPECT_EQ(server.Connections(), c.connections);
  }
}

// Sets host, port and path directly instead of through SetURL. The three lines are the request
// line, the host line without the port, and the blank line.
TEST_F(CGIRequesterTest, GetSendsExactlyThreeLines) {
  Srv server({Srv::Reply(Srv::Answer(200, "hello"))});
  req.m_host = "h";
  req.m_port = server.Port();
  req.m_path = "/x";
  ASSERT_EQ(req.Go(), 0);
  ASSERT_TRUE(col.Wait(1));
  ASSERT_EQ(col.Results().size(), 1u);
  EXPECT_EQ(col.Results()[0].err, 0);
  EXPECT_EQ(col.Results()[0].body, "hello");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0], "GET /x HTTP/1.1\r\nhost: h\r\n\r\n");
}

// Setting post data turns the request into a POST. The length line comes right after host, the
// added headers follow in the order of the AddHeader calls, and the 10 body bytes come after the
// blank line.
TEST_F(CGIRequesterTest, PostSendsLengthHeadersAndBody) {
  Srv server({Srv::Reply(Srv::Answer(200, "ok"))});
  req.SetPostData("0123456789", 10);
  req.AddHeader("Accept: */*");
  req.AddHeader("Content-Type: application/x-www-form-urlencoded");
  req.AddHeader("User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)");
  req.AddHeader("Pragma: no-cache");
  const Result r = Run("http://h:" + std::to_string(server.Port()) + "/post?a=1");
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(r.body, "ok");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0],
            "POST /post?a=1 HTTP/1.1\r\nhost: h\r\nContent-Length: 10\r\nAccept: */*\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
            "Pragma: no-cache\r\n\r\n0123456789");
}

TEST_F(CGIRequesterTest, ResponseTable) {
  const std::string body40k(40 * 1024, 'b');
  // Each row expects a single connection: a complete but unacceptable answer is final and is not
  // retried. The length 4294967301 is 2^32 + 5; cut to 32 bits it would read as 5 and "hello"
  // would wrongly pass, so an overflow error is expected. The 40 KB body (40960 bytes) and the
  // 33000-byte header line must likewise end in that error.
  const std::vector<ResponseCase> cases = {
      {"one chunk", {Srv::Reply(kHead5 + "hello")}, 0, "hello", 1},
      {"split after header",
       {{Srv::Send(kHead5), Srv::Sleep(60), Srv::Send("hello")}},
       0,
       "hello",
       1},
      {"split inside blank line",
       {{Srv::Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r"), Srv::Sleep(60),
         Srv::Send("\nhello")}},
       0,
       "hello",
       1},
      {"body in pieces",
       {{Srv::Send(kHead5 + "h"), Srv::Sleep(30), Srv::Send("el"), Srv::Sleep(30),
         Srv::Send("lo")}},
       0,
       "hello",
       1},
      {"206", {Srv::Reply(Srv::Answer(206, "part"))}, 0, "part", 1},
      {"lowercase header name",
       {Srv::Reply("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello")},
       0,
       "hello",
       1},
      {"extra bytes ignored", {Srv::Reply(kHead5 + "helloEXTRA")}, 0, "hello", 1},
      {"204", {Srv::Reply(Srv::Head(204))}, publiclib::CGI_ERR_HTTP_STATUS, "", 1},
      {"404", {Srv::Reply(Srv::Answer(404, "nope"))}, publiclib::CGI_ERR_HTTP_STATUS, "", 1},
      {"no length",
       {Srv::Reply(Srv::Head(200) + "abc")},
       publiclib::CGI_ERR_NO_CONTENT_LENGTH,
       "",
       1},
      {"zero length",
       {Srv::Reply(Srv::Answer(200, ""))},
       publiclib::CGI_ERR_NO_CONTENT_LENGTH,
       "",
       1},
      {"length not a number",
       {Srv::Reply(Srv::Head(200, "Content-Length: 5x\r\n") + "hello")},
       publiclib::CGI_ERR_NO_CONTENT_LENGTH,
       "",
       1},
      {"length only inside another name",
       {Srv::Reply(Srv::Head(200, "X-Content-Length: 5\r\n") + "hello")},
       publiclib::CGI_ERR_NO_CONTENT_LENGTH,
       "",
       1},
      {"no blank in header",
       {Srv::Reply("HTTP/1.1\r\n\r\n")},
       publiclib::CGI_ERR_STATUS_LINE,
       "",
       1},
      {"302 without Location",
       {Srv::Reply(Srv::Answer(302, ""))},
       publiclib::CGI_ERR_REDIRECT,
       "",
       1},
      {"40 KB body",
       {Srv::Reply(Srv::Answer(200, body40k))},
       publiclib::CGI_ERR_BUFFER_OVERFLOW,
       "",
       1},
      {"length beyond 32 bits",
       {Srv::Reply(Srv::Head(200, "Content-Length: 4294967301\r\n") + "hello")},
       publiclib::CGI_ERR_BUFFER_OVERFLOW,
       "",
       1},
      {"header never ends",
       {Srv::Reply("HTTP/1.1 200 OK\r\nX: " + std::string(33000, 'x'))},
       publiclib::CGI_ERR_BUFFER_OVERFLOW,
       "",
       1},
  };
  RunTable(cases);
}

// Early closes and idle stalls are retried within the request.
TEST_F(CGIRequesterTest, RetryTable) {
  // Promises 5 body bytes but brings 2, so whatever happens next catches the request in the middle
  // of the body.
  const std::string partial = kHead5 + "he";
  // The last column counts attempts: a failure followed by a good answer gives 2, and a failure on
  // every try gives 3. The code reported is that of the failure itself: closed, reset or timed
  // out. With the 300 ms time-out, three stalls take about 900 ms, well inside the 4 s that Run
  // waits.
  const std::vector<ResponseCase> cases = {
      {"close mid-body, then retry",
       {{Srv::Send(partial), Srv::Close()}, Srv::Reply(kHead5 + "hello")},
       0,
       "hello",
       2},
      {"close mid-body every try",
       {{Srv::Send(partial), Srv::Close()}},
       publiclib::CGI_ERR_CLOSED,
       "",
       3},
      {"reset mid-body every try",
       {{Srv::Send(partial), Srv::Reset()}},
       publiclib::CGI_ERR_SOCKET,
       "",
       3},
      {"reset, then retry",
       {{Srv::Send(partial), Srv::Reset()}, Srv::Reply(kHead5 + "hello")},
       0,
       "hello",
       2},
      {"idle stall, then retry",
       {Srv::Reply(partial), Srv::Reply(kHead5 + "hello")},
       0,
       "hello",
       2},
      {"idle stall every try", {Srv::Reply(partial)}, publiclib::CGI_ERR_RECV, "", 3},
      {"silent server every try", {Srv::Response()}, publiclib::CGI_ERR_RECV, "", 3},
  };
  RunTable(cases);
}

TEST_F(CGIRequesterTest, TriesCountPerRequestNotPerObject) {
  // Three good requests use up three attempts of the object; a fourth request
  // still gets its own retries.
  Srv good({Srv::Reply(Srv::Answer(200, "ok"))});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Run(good.Url("/g")).err, 0);
  // The first connection closes after the header with the body still owed, which forces one retry;
  // the second answers in full.
  Srv flaky({{Srv::Send(kHead5), Srv::Close()}, Srv::Reply(kHead5 + "hello")});
  const Result r = Run(flaky.Url("/f"));
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(flaky.Connections(), 2);
  // Counts the attempts of the latest request: 2 here, where a count kept over the object's life
  // would be 5 (3 + 2).
  EXPECT_EQ(req.GetTries(), 2);
}

// One requester meets the same 1000-byte body twice: it cannot fit in 64 bytes and must be
// refused, then it fits in 4096. The short answer before them shows that 64 is enough for a small
// one.
TEST_F(CGIRequesterTest, ReceiveBufferFollowsItsSize) {
  const std::string big(1000, 'q');
  Srv server({Srv::Reply(Srv::Answer(200, "small")), Srv::Reply(Srv::Answer(200, big)),
              Srv::Reply(Srv::Answer(200, big))});
  req.m_recvBufSize = 64;
  EXPECT_EQ(Run(server.Url("/")).body, "small");
  EXPECT_EQ(Run(server.Url("/")).err, publiclib::CGI_ERR_BUFFER_OVERFLOW);
  // A larger size takes effect with the next request, not beyond the old buffer.
  req.m_recvBufSize = 4096;
  EXPECT_EQ(Run(server.Url("/")).body, big);
}

TEST_F(CGIRequesterTest, RefusedConnectEndsWithConnectError) {
  testsupport::ClosedTcpPort closed;
  req.m_host = "127.0.0.1";
  req.m_port = closed.Port();
  req.m_path = "/";
  // The code is kept instead of asserted, because the refusal may show up inside Go or later
  // through the layer. In both cases exactly one callback with the connect error is expected.
  const int rc = req.Go();
  ASSERT_TRUE(col.Wait(1));
  ASSERT_EQ(col.Results().size(), 1u);
  EXPECT_EQ(col.Results()[0].err, publiclib::CGI_ERR_CONNECT);
  // A refusal reported by the layer is retried like any failed connect; one
  // found at once inside Go ends the request there.
  if (rc == 0) {
    EXPECT_EQ(req.GetTries(), 3);
  } else {
    EXPECT_EQ(rc, publiclib::CGI_ERR_CONNECT);
  }
}

TEST_F(CGIRequesterTest, ConnectTimeoutIsRetriedThenFails) {
  testsupport::FullBacklogListener full;
  // Without a full accept queue the connect would succeed and there would be no time-out to test,
  // so the case is skipped instead of failed.
  if (!full.Ready()) GTEST_SKIP() << "accept queue could not be filled";
  // Three attempts of 200 ms each end after about 600 ms, well before Run gives up waiting.
  req.m_timeout = 200;
  const Result r = Run("http://127.0.0.1:" + std::to_string(full.Port()) + "/");
  EXPECT_EQ(r.err, publiclib::CGI_ERR_CONNECT);
  EXPECT_EQ(req.GetTries(), 3);
}

TEST_F(CGIRequesterTest, RedirectToAnotherPortAndPath) {
  // Declared before the redirecting server, whose Location needs this one's port.
  Srv target({Srv::Reply(Srv::Answer(200, "moved"))});
  Srv first({Srv::Reply(Srv::Redirect(302, "http://h2:" + std::to_string(target.Port()) + "/y"))});
  const Result r = Run(first.Url("/x"));
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(r.body, "moved");
  ASSERT_EQ(target.Requests().size(), 1u);
  EXPECT_EQ(target.Requests()[0], "GET /y HTTP/1.1\r\nhost: h2\r\n\r\n");
  // Following the redirect rewrites the requester's own target: Run set the first server's port,
  // and afterwards the field holds the second one's.
  EXPECT_EQ(req.m_port, target.Port());
}

// A Location without scheme and host does not change the target: the requester asks for /x a
// second time, not for /y.
TEST_F(CGIRequesterTest, RedirectToBarePathRepeatsTheUrl) {
  Srv server({Srv::Reply(Srv::Redirect(301, "/y")), Srv::Reply(Srv::Answer(200, "again"))});
  const Result r = Run(server.Url("/x"));
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(r.body, "again");
  const std::vector<std::string> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Sixteen characters cover the request line up to its carriage return, so a longer path or
  // another version would not match.
  EXPECT_EQ(reqs[0].substr(0, 16), "GET /x HTTP/1.1\r");
  EXPECT_EQ(reqs[1].substr(0, 16), "GET /x HTTP/1.1\r");
}

TEST_F(CGIRequesterTest, RedirectLoopStopsAtBound) {
  Srv server({Srv::Reply(Srv::Redirect(302, "/loop"))});
  const Result r = Run(server.Url("/loop"));
  EXPECT_EQ(r.err, publiclib::CGI_ERR_REDIRECT);
  // The first request plus one for each redirect followed; the redirect after that ends the
  // request with an error.
  EXPECT_EQ(server.Connections(), CGIRequester::kMaxRedirects + 1);
  // The next request starts with a fresh redirect count.
  Srv good({Srv::Reply(Srv::Answer(200, "ok"))});
  EXPECT_EQ(Run(good.Url("/")).err, 0);
}

TEST_F(CGIRequesterTest, FailuresInsideGoCallBackOnce) {
  struct GoCase {
    const char* url;  // empty: leave host and path empty
    int err;
  };
  // Covers a missing target, a name that does not resolve, and the broadcast address both as a
  // literal and as a lookup result. The last two end with the lookup error too, although an
  // address is known.
  const GoCase cases[] = {
      {"", publiclib::CGI_ERR_URL},
      {"http://unknown.vidhub.invalid/x", publiclib::CGI_ERR_DNS},
      {"http://255.255.255.255/x", publiclib::CGI_ERR_DNS},
      {"http://bcast.vidhub.invalid/x", publiclib::CGI_ERR_DNS},
  };
  size_t n = 0;
  for (const GoCase& c : cases) {
    SCOPED_TRACE(c.url);
    // A new requester per row, because the first row relies on host and path still being empty.
    CGIRequester r;
    r.m_callback = &Collector::Callback;
    r.m_user = &col;
    r.SetURL(c.url);
    EXPECT_EQ(r.Go(), c.err);
    ++n;
    // There is deliberately no Wait: the callback must have been made by the time Go returns, and
    // with the same code that Go returns.
    ASSERT_EQ(col.Results().size(), n) << "callback before Go returns";
    EXPECT_EQ(col.Results().back().err, c.err);
  }
}

TEST_F(CGIRequesterTest, SetUrlLeavesTargetOnOtherForms) {
  req.SetURL("http://a.vidhub.invalid:8080/p?q=1");
  EXPECT_EQ(req.m_host, "a.vidhub.invalid");
  EXPECT_EQ(req.m_port, 8080);
  EXPECT_EQ(req.m_path, "/p?q=1");
  for (const char* other : {"/bare", "http://nopath", "https://b/x", "http:/"}) {
    req.SetURL(other);
    EXPECT_EQ(req.m_host, "a.vidhub.invalid") << other;
    EXPECT_EQ(req.m_path, "/p?q=1") << other;
  }
  req.SetURL("http://b/");
  // A URL without a port resets it to 80; the 8080 from the first URL must not linger.
  EXPECT_EQ(req.m_port, 80);
  req.SetURL("http://b:99999/");
  // 99999 is above 65535. It must become 0 and not wrap to 34463, which would be a valid but wrong
  // port.
  EXPECT_EQ(req.m_port, 0);
}

TEST_F(CGIRequesterTest, FailedRequestBufferStillCallsBack) {
  Srv server({Srv::Reply(Srv::Answer(200, "ok"))});
  // The odd size makes the request buffer's length unlikely to match some other allocation while
  // the failure is armed.
  const std::string body(77777, 'p');
  req.SetPostData(body.data(), static_cast<int>(body.size()));
  // Must match the requester's header byte for byte, since its length goes into the size to fail:
  // 60 header bytes + 77777 body bytes = 77837. A change to the header format means changing this
  // string as well.
  const std::string head = "POST /a HTTP/1.1\r\nhost: 127.0.0.1\r\nContent-Length: 77777\r\n\r\n";
  g_failArraySize.store(head.size() + body.size());
  const Result r = Run(server.Url("/a"));
  // Disarmed before the second Run, which builds a request of the same size and would fail again.
  g_failArraySize.store(0);
  EXPECT_EQ(r.err, publiclib::CGI_ERR_ALLOC);
  // The requester is usable again.
  EXPECT_EQ(Run(server.Url("/a")).err, 0);
}

TEST_F(CGIRequesterTest, CallbackMayStartTheNextRequest) {
  Srv server({Srv::Reply(Srv::Answer(200, "one")), Srv::Reply(Srv::Answer(200, "two"))});
  col.onResult = [this](const Result& r) {
    // Testing for "one" ends the chain: the second answer is "two", so its callback starts
    // nothing. The URL set before the first Go is used again.
    if (r.body == "one") req.Go();
  };
  req.SetURL(server.Url("/"));
  ASSERT_EQ(req.Go(), 0);
  ASSERT_TRUE(col.Wait(2));
  const std::vector<Result> all = col.Results();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].body, "two");
}

TEST_F(CGIRequesterTest, NoCallbackAfterReset) {
  Srv server({{Srv::Sleep(400), Srv::Send(Srv::Answer(200, "late"))}});
  req.SetURL(server.Url("/"));
  ASSERT_EQ(req.Go(), 0);
  // Makes sure that the request is in flight before the reset; otherwise the test could pass
  // without a pending answer to cancel.
  ASSERT_TRUE(server.WaitRequests(1, 2000));
  req.Reset();
  // Longer than the server's 400 ms delay, so a late answer would have had time to cause a
  // callback.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_TRUE(col.Results().empty());
}

// ---- GetCGIResult

TEST(CGIResultTest, Table) {
  publiclib::Dns::SetResolver(&FakeResolver);
  const std::string head20 = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n";
  // A header of `total` bytes, blank line included, with a 5-byte length.
  auto headerOf = [](size_t total) {
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX: ";
    return start + std::string(total - start.size() - 4, 'x') + "\r\n\r\n";
  };
  Srv target({Srv::Reply(Srv::Answer(200, "redirected"))});
  struct Case {
    const char* name;
    std::vector<Srv::Response> table;
    bool nullOut;
    int capacity;
    int err;
    std::string body;
    int connections;
  };
  // The connection count is 1 in every row, failures included: unlike Go, the blocking call does
  // not retry. For the redirect row this counts the first server alone. Capacity 5 holds "hello"
  // exactly and 4 is one short; a null output has no room for a body, but a missing length is
  // still reported as such.
  const std::vector<Case> cases = {
      {"one chunk", {Srv::Reply(Srv::Answer(200, "hello"))}, false, 64, 0, "hello", 1},
      {"body after header",
       {{Srv::Send(kHead5), Srv::Sleep(60), Srv::Send("hel"), Srv::Sleep(30), Srv::Send("lo")}},
       false,
       64,
       0,
       "hello",
       1},
      {"body fills capacity", {Srv::Reply(Srv::Answer(200, "hello"))}, false, 5, 0, "hello", 1},
      {"extra bytes ignored", {Srv::Reply(kHead5 + "helloEXTRA")}, false, 64, 0, "hello", 1},
      {"lowercase name",
       {Srv::Reply("HTTP/1.1 206 P\r\ncontent-length: 2\r\n\r\nab")},
       false,
       64,
       0,
       "ab",
       1},
      {"null output",
       {Srv::Reply(head20 + std::string(20, 'z'))},
       true,
       0,
       publiclib::CGI_ERR_BODY_TOO_LARGE,
       "",
       1},
      {"body over capacity",
       {Srv::Reply(Srv::Answer(200, "hello"))},
       false,
       4,
       publiclib::CGI_ERR_BODY_TOO_LARGE,
       "",
       1},
      {"no length",
       {Srv::Reply(Srv::Head(200) + "abc")},
       false,
       64,
       publiclib::CGI_ERR_NO_CONTENT_LENGTH,
       "",
       1},
      {"null output, no length",
       {Srv::Reply(Srv::Head(200) + "abc")},
       true,
       0,
       publiclib::CGI_ERR_NO_CONTENT_LENGTH,
       "",
       1},
      // The header's end must lie within the first 8192 bytes, however they
      // arrive: here 8191 of them first.
      {"header of 8192 bytes",
       {{Srv::Send(headerOf(8192).substr(0, 8191)), Srv::Sleep(60),
         Srv::Send(headerOf(8192).substr(8191) + "hello")}},
       false,
       64,
       0,
       "hello",
       1},
      {"header of 8193 bytes",
       {{Srv::Send(headerOf(8193).substr(0, 8191)), Srv::Sleep(60),
         Srv::Send(headerOf(8193).substr(8191) + "hello")}},
       false,
       64,
       publiclib::CGI_ERR_HEADER_TOO_LARGE,
       "",
       1},
      {"header over 8192 bytes",
       {Srv::Reply("HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'x'))},
       false,
       64,
       publiclib::CGI_ERR_HEADER_TOO_LARGE,
       "",
       1},
      {"time-out", {Srv::Response()}, false, 64, publiclib::CGI_ERR_SELECT_TIMEOUT, "", 1},
      {"time-out mid-body",
       {Srv::Reply(kHead5 + "he")},
       false,
       64,
       publiclib::CGI_ERR_SELECT_TIMEOUT,
       "",
       1},
      {"close mid-body",
       {{Srv::Send(kHead5 + "he"), Srv::Close()}},
       false,
       64,
       publiclib::CGI_ERR_CLOSED,
       "",
       1},
      {"close before header",
       {{Srv::Send("HTTP/1.1 200"), Srv::Close()}},
       false,
       64,
       publiclib::CGI_ERR_CLOSED,
       "",
       1},
      {"404",
       {Srv::Reply(Srv::Answer(404, "nope"))},
       false,
       64,
       publiclib::CGI_ERR_HTTP_STATUS,
       "",
       1},
      {"no blank",
       {Srv::Reply("HTTP/1.1\r\n\r\n")},
       false,
       64,
       publiclib::CGI_ERR_STATUS_LINE,
       "",
       1},
      {"redirect",
       {Srv::Reply(Srv::Redirect(302, target.Url("/t")))},
       false,
       64,
       0,
       "redirected",
       1},
      {"redirect without Location",
       {Srv::Reply(Srv::Answer(301, ""))},
       false,
       64,
       publiclib::CGI_ERR_REDIRECT,
       "",
       1},
      {"redirect to bare path",
       {Srv::Reply(Srv::Redirect(302, "/t"))},
       false,
       64,
       publiclib::CGI_ERR_URL,
       "",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Srv server(c.table);
    char out[64];
    memset(out, 0, sizeof(out));
    // Starts at -1 so that the 0 expected after a failure proves that the call wrote it.
    int outLen = -1;
    const int rc = CGIRequester::GetCGIResult(server.Url("/q?a=1").c_str(),
                                              c.nullOut ? nullptr : out, c.capacity, outLen, 300);
    EXPECT_EQ(rc, c.err);
    if (rc == 0) {
      // Builds the string from the reported length, so the check does not depend on a terminating
      // zero in the buffer.
      EXPECT_EQ(std::string(out, static_cast<size_t>(outLen)), c.body);
    } else {
      EXPECT_EQ(outLen, 0);
    }
    EXPECT_EQ(server.Connections(), c.connections);
  }
  publiclib::Dns::SetResolver(nullptr);
}

TEST(CGIResultTest, RequestBytesAndRedirectLoop) {
  publiclib::Dns::SetResolver(&FakeResolver);
  Srv server({Srv::Reply(Srv::Answer(200, "x"))});
  char out[8];
  int outLen = 0;
  ASSERT_EQ(
      CGIRequester::GetCGIResult(("http://h:" + std::to_string(server.Port()) + "/r?k=v").c_str(),
                                 out, sizeof(out), outLen, 1000),
      0);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0],
            "GET /r?k=v HTTP/1.1\r\nHost: h\r\nAccept: */*Content-Type: "
            "application/x-www-form-urlencoded\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.00; "
            "Windows 98)\r\nPragma: no-cache\r\n\r\n");

  // A server that redirects to itself: the bound ends the chain.
  Srv* selfServer = nullptr;
  // The handler needs the URL of the server it belongs to, which does not exist yet while it is
  // being constructed. It reads the pointer when a request comes in, and the pointer is set before
  // the first request.
  Srv cycle(
      [&](const std::string&) { return Srv::Reply(Srv::Redirect(302, selfServer->Url("/c"))); });
  selfServer = &cycle;
  EXPECT_EQ(CGIRequester::GetCGIResult(cycle.Url("/c").c_str(), out, sizeof(out), outLen, 1000),
            publiclib::CGI_ERR_REDIRECT);
  EXPECT_EQ(cycle.Connections(), CGIRequester::kMaxRedirects + 1);
  publiclib::Dns::SetResolver(nullptr);
}

TEST(CGIResultTest, UrlAndConnectErrors) {
  publiclib::Dns::SetResolver(&FakeResolver);
  testsupport::ClosedTcpPort closed;
  char out[8];
  int outLen = 0;
  EXPECT_EQ(CGIRequester::GetCGIResult(nullptr, out, 8, outLen, 200), publiclib::CGI_ERR_URL);
  EXPECT_EQ(CGIRequester::GetCGIResult("ftp://h/x", out, 8, outLen, 200), publiclib::CGI_ERR_URL);
  EXPECT_EQ(CGIRequester::GetCGIResult("http://h", out, 8, outLen, 200), publiclib::CGI_ERR_URL);
  EXPECT_EQ(CGIRequester::GetCGIResult("http:///x", out, 8, outLen, 200), publiclib::CGI_ERR_DNS);
  EXPECT_EQ(CGIRequester::GetCGIResult("http://nothing.vidhub.invalid/x", out, 8, outLen, 200),
            publiclib::CGI_ERR_DNS);
  EXPECT_EQ(CGIRequester::GetCGIResult("http://255.255.255.255/x", out, 8, outLen, 200),
            publiclib::CGI_ERR_DNS);
  EXPECT_EQ(
      CGIRequester::GetCGIResult(
          ("http://127.0.0.1:" + std::to_string(closed.Port()) + "/").c_str(), out, 8, outLen, 200),
      publiclib::CGI_ERR_CONNECT);
  publiclib::Dns::SetResolver(nullptr);
}

// ---- deadline and lookups off the layer thread

namespace {

// Uses the steady clock, so a change of the system time cannot distort the limits. Fractions are
// dropped: 199.9 ms counts as 199.
int64_t MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t0)
      .count();
}

}  // namespace

TEST_F(CGIRequesterTest, DrippingServerIsEndedByTheDeadline) {
  // Each byte comes well within the idle time-out even on a loaded machine,
  // and the whole drip (8 s or more) lasts far past the request's budget.
  req.m_timeout = 600;
  // The budget is time-out times tries, 600 * 3 = 1800 ms, and covers the whole request, not a
  // single attempt.
  req.m_maxTries = 3;
  EXPECT_EQ(req.RequestBudgetMs(), 1800);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 80\r\n\r\n";
  struct Case {
    const char* name;
    Srv::Response answer;
  } cases[] = {
      {"dripping header", Srv::Drip(head + std::string(80, 'b'), 100)},
      {"dripping body",
       [&] {
         Srv::Response r = Srv::Drip(std::string(80, 'b'), 100);
         // The header goes out in one piece ahead of the drip, so the deadline strikes while the
         // body is being received.
         r.insert(r.begin(), Srv::Send(head));
         return r;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Srv server({c.answer});
    const size_t before = col.Results().size();
    const auto t0 = std::chrono::steady_clock::now();
    req.SetURL(server.Url("/d"));
    ASSERT_EQ(req.Go(), 0);
    ASSERT_TRUE(col.Wait(before + 1, 7000));
    const int64_t ms = MsSince(t0);
    // Allows 50 ms below the 1800 ms budget. The measured time also includes the pause of 150 ms
    // inside Wait.
    EXPECT_GE(ms, 1750);
    EXPECT_LT(ms, 7000);  // ended by the deadline, not by the end of the drip
    const std::vector<Result> all = col.Results();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().err, publiclib::CGI_ERR_RECV);
    // A stall on a loaded machine may cost a retry within the budget; none
    // starts once the request has ended.
    const int connections = server.Connections();
    EXPECT_GE(connections, 1);
    EXPECT_LE(connections, 3);
    // Longer than the 600 ms time-out, so a retry still scheduled after the end would show as a
    // further connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(server.Connections(), connections) << "no retry past the deadline";
  }
}

// Bytes 100 ms apart do not trip the 300 ms time-out, so an overall limit has to end the call. The
// lower bound shows that the call outlives a single time-out; the upper one lies far below the
// nearly 8 s that the 79 bytes take.
TEST(CGIResultTest, DrippingServerIsEndedByTheDeadline) {
  Srv server(
      {Srv::Drip("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'b'), 100)});
  char out[64];
  int outLen = -1;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(CGIRequester::GetCGIResult(server.Url("/d").c_str(), out, sizeof(out), outLen, 300),
            publiclib::CGI_ERR_SELECT_TIMEOUT);
  const int64_t ms = MsSince(t0);
  EXPECT_GE(ms, 850);
  EXPECT_LT(ms, 2000);
  EXPECT_EQ(outLen, 0);
}

namespace {

// "hang.vidhub.invalid" hangs at the resolver gate, then resolves to
// 127.0.0.1; "h" and "h2" resolve as in FakeResolver.
int HangingResolver(const char* host, std::vector<unsigned>& out) {
  // Other names skip the gate, so requests to them still resolve while one lookup hangs.
  if (std::string(host) != "hang.vidhub.invalid") return FakeResolver(host, out);
  testsupport::HoldAtResolverGate();
  out.push_back(0x7F000001u);
  return 0;
}

// A timer whose callback needs the TCP layer's lock, as the configuration
// and profile periods do.
struct LayerTicker {
  void OnTimer(int, int) {
    // While another thread keeps this lock, the tick cannot finish, so a stalled tick count
    // reveals a lock held too long.
    publiclib::AutoLock lock(publiclib::Singleton<publiclib::TcpLayer>::GetInstance()->GetLock());
    ticks.fetch_add(1);
  }
  // Atomic because the timer's thread counts while the test's thread reads.
  std::atomic<int> ticks{0};
  publiclib::TimerT<LayerTicker> timer;
};

}  // namespace

TEST_F(CGIRequesterTest, RedirectToAHangingLookupLeavesLinksAndTimersOnSchedule) {
  publiclib::Dns::SetResolver(&HangingResolver);
  publiclib::TimerThread* timers = publiclib::Singleton<publiclib::TimerThread>::GetInstance();
  ASSERT_TRUE(timers->StartThread());
  LayerTicker ticker;
  ticker.timer.Start(&ticker, &LayerTicker::OnTimer, 100);

  Srv target({Srv::Reply(Srv::Answer(200, "never"))});
  Srv first({Srv::Reply(
      Srv::Redirect(302, "http://hang.vidhub.invalid:" + std::to_string(target.Port()) + "/y"))});
  req.m_timeout = 600;
  req.SetURL(first.Url("/x"));
  ASSERT_EQ(req.Go(), 0);
  // Goes on once the redirect's lookup is really hanging; measuring earlier would prove nothing.
  ASSERT_TRUE(testsupport::WaitFor([] { return testsupport::HeldAtResolverGate() == 1; }, 2000));

  // While the lookup hangs, another request runs through the layer at once
  // and the timer keeps its period.
  const int ticksBefore = ticker.ticks.load();
  // Has its own collector, so the count in col stays that of the redirected request alone.
  Collector otherCol;
  CGIRequester other;
  other.m_callback = &Collector::Callback;
  other.m_user = &otherCol;
  Srv quick({Srv::Reply(Srv::Answer(200, "quick"))});
  const auto t0 = std::chrono::steady_clock::now();
  other.SetURL(quick.Url("/q"));
  ASSERT_EQ(other.Go(), 0);
  ASSERT_TRUE(otherCol.Wait(1, 2000));
  // The limit includes the 150 ms pause in Wait, which leaves about 250 ms for the request itself.
  EXPECT_LT(MsSince(t0), 400);
  EXPECT_EQ(otherCol.Results()[0].body, "quick");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // At a 100 ms period, the 400 ms sleep alone has room for about 4 ticks; asking for 3 leaves
  // slack for a busy machine.
  EXPECT_GE(ticker.ticks.load() - ticksBefore, 3);

  // The redirected request ends with its lookup's time-out, once.
  ASSERT_TRUE(col.Wait(1, 3000));
  EXPECT_EQ(col.Results().size(), 1u);
  EXPECT_EQ(col.Results()[0].err, publiclib::CGI_ERR_DNS);
  // The lookup never delivered an address in time, so the target must not have been contacted.
  EXPECT_EQ(target.Connections(), 0);

  testsupport::OpenResolverGate();
  ASSERT_TRUE(testsupport::WaitFor([] { return testsupport::HeldAtResolverGate() == 0; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The lookup's late answer finds the request already ended and must not cause a second callback.
  EXPECT_EQ(col.Results().size(), 1u);
  // Stopped before the ticker leaves scope, because the timer calls into that object.
  ticker.timer.Stop();
  timers->StopThread();
}

TEST_F(CGIRequesterTest, RedirectLookupOffTheLayerThreadThenConnects) {
  publiclib::Dns::SetResolver(&HangingResolver);
  testsupport::OpenResolverGate();  // the lookup answers at once, but on its helper thread
  Srv target({Srv::Reply(Srv::Answer(200, "there"))});
  Srv first({Srv::Reply(
      Srv::Redirect(302, "http://hang.vidhub.invalid:" + std::to_string(target.Port()) + "/y"))});
  const Result r = Run(first.Url("/x"));
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(r.body, "there");
  ASSERT_TRUE(target.WaitRequests(1, 1000));
  EXPECT_EQ(target.Requests()[0], "GET /y HTTP/1.1\r\nhost: hang.vidhub.invalid\r\n\r\n");
}

TEST_F(CGIRequesterTest, NoCallbackAfterResetDuringARedirectLookup) {
  publiclib::Dns::SetResolver(&HangingResolver);
  Srv first({Srv::Reply(Srv::Redirect(302, "http://hang.vidhub.invalid/y"))});
  // Long enough that the reset, and not the lookup's own time-out, is what ends the request.
  req.m_timeout = 2000;
  req.SetURL(first.Url("/x"));
  ASSERT_EQ(req.Go(), 0);
  ASSERT_TRUE(testsupport::WaitFor([] { return testsupport::HeldAtResolverGate() == 1; }, 2000));
  req.Reset();
  // Lets the lookup finish after the reset, so its answer arrives for a request that is no longer
  // wanted.
  testsupport::OpenResolverGate();
  ASSERT_TRUE(testsupport::WaitFor([] { return testsupport::HeldAtResolverGate() == 0; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(col.Results().empty());
}

// A completion callback runs on the layer thread: a Go from there to a host
// that is not cached looks it up on a helper thread, not under the lock.
TEST_F(CGIRequesterTest, GoFromACallbackNeverLooksUpOnTheLayerThread) {
  publiclib::Dns::SetResolver(&HangingResolver);
  Srv server({Srv::Reply(Srv::Answer(200, "one"))});
  req.m_timeout = 500;
  col.onResult = [&](const Result& r) {
    // The second completion is a failed lookup with an empty body, so it returns here and the
    // chain stops.
    if (r.body != "one") return;
    req.SetURL("http://hang.vidhub.invalid/next");
    EXPECT_EQ(req.Go(), 0);
  };
  req.SetURL(server.Url("/"));
  ASSERT_EQ(req.Go(), 0);
  ASSERT_TRUE(testsupport::WaitFor([] { return testsupport::HeldAtResolverGate() == 1; }, 2000));
  // Measures how long taking the layer's lock takes while the lookup hangs. If the lookup ran on
  // the layer's thread under that lock, the wait would last until the lookup gave up or the gate
  // opened.
  const auto t0 = std::chrono::steady_clock::now();
  { publiclib::AutoLock lock(layer->GetLock()); }
  EXPECT_LT(MsSince(t0), 200);
  ASSERT_TRUE(col.Wait(2, 3000));
  // The gate is still shut, so the second request can end only by its 500 ms time-out, reported as
  // a lookup error.
  EXPECT_EQ(col.Results()[1].err, publiclib::CGI_ERR_DNS);
  testsupport::OpenResolverGate();
  // Waits for the helper thread to leave the gate, so no lookup is still held when the fixture
  // shuts down.
  ASSERT_TRUE(testsupport::WaitFor([] { return testsupport::HeldAtResolverGate() == 0; }, 3000));
}
