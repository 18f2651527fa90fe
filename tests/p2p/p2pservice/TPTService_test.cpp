#include "p2p/p2pservice/TPTService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/p2pservice/TPTProtocol.h"
#include "publiclib/Singleton.h"
#include "publiclib/TimerThread.h"
#include "publiclib/network/Dns.h"
#include "publiclib/network/TcpLayer.h"
#include "support/LoopbackTcpPeer.h"
#include "support/TptFrames.h"
#include "support/WaitFor.h"

using testsupport::ScriptedTcpPeer;
using testsupport::WaitFor;

namespace {

const int kTimeoutMs = 300;

std::string Request(const std::string& key) {
  std::string r;
  tptproto::BuildRequest(key, r);
  return r;
}

// Records every blob; answers `answer`; may run a hook on the n-th blob.
class Listener : public iTPTRequestListener {
 public:
  int TPTRequestCallback(std::string key, const unsigned char* data, unsigned short len) override {
    size_t n;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_blobs.emplace_back(key, std::string(reinterpret_cast<const char*>(data), len));
      n = m_blobs.size();
    }
    if (m_service != nullptr) m_pendingSeen = m_service->PendingKeys().size();
    if (n == m_hookAt && m_hook) m_hook();
    return answer.load();
  }
  std::vector<std::pair<std::string, std::string>> Blobs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_blobs;
  }
  size_t Count() { return Blobs().size(); }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_blobs.clear();
  }

  std::atomic<int> answer{0};
  TPTService* m_service = nullptr;
  std::atomic<size_t> m_pendingSeen{0};
  size_t m_hookAt = 0;
  std::function<void()> m_hook;

 private:
  std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> m_blobs;
};

// Names under test.invalid resolve as the test says; the primary may fail.
std::atomic<bool> g_primaryUp{true};
std::atomic<int> g_lookups{0};
int FakeResolver(const char* host, std::vector<unsigned>& out) {
  ++g_lookups;
  const std::string h = host;
  if (h == "tpt.test.invalid" && g_primaryUp.load()) {
    out.push_back(0x7F000002u);  // nothing listens there: refused
    return 0;
  }
  if (h == "tpt-bk.test.invalid" && g_primaryUp.load()) {
    out.push_back(ScriptedTcpPeer::LoopbackIp());
    return 0;
  }
  return -2;
}

class TPTServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layer = publiclib::Singleton<publiclib::TcpLayer>::GetInstance();
    timers = publiclib::Singleton<publiclib::TimerThread>::GetInstance();
    ASSERT_TRUE(layer->StartThread());
    ASSERT_TRUE(timers->StartThread());
    TPTService::TickMs = 50;
    TPTService::RequestTimeoutMs = kTimeoutMs;
    publiclib::Dns::SetResolver(&FakeResolver);
  }
  void TearDown() override {
    service.reset();
    timers->StopThread();
    layer->StopThread();
    publiclib::Dns::SetResolver(nullptr);
  }
  void Start(const std::string& host, const std::string& backup, unsigned short port) {
    TPTService::TptPort = port;
    service.reset(new TPTService(&listener));
    listener.m_service = service.get();
    std::string h = host, b = backup;
    ASSERT_EQ(service->Init(h, b, 3), 0);
    ASSERT_EQ(service->StartService(), 0);
  }
  bool Drained(int ms) {
    return WaitFor([this] { return service->PendingKeys().empty(); }, ms);
  }

  publiclib::TcpLayer* layer = nullptr;
  publiclib::TimerThread* timers = nullptr;
  Listener listener;
  std::unique_ptr<TPTService> service;
};

}  // namespace

// One answer split over three chunks is handed over once with its 100 bytes;
// the same key queued twice is fetched twice, each on a connection of its own,
// without waiting out the time-out after an answer.
TEST_F(TPTServiceTest, AnswerInChunksReachesTheListenerOnce) {
  const std::string data(100, 'T');
  const std::string answer = testsupport::TptResponse(0, data);
  ScriptedTcpPeer server({ScriptedTcpPeer::Expect(27), ScriptedTcpPeer::Send(answer.substr(0, 10)),
                          ScriptedTcpPeer::Sleep(30), ScriptedTcpPeer::Send(answer.substr(10, 85)),
                          ScriptedTcpPeer::Sleep(30), ScriptedTcpPeer::Send(answer.substr(95))});
  Start("127.0.0.1", "", server.Port());
  ASSERT_EQ(service->RequestTPT("abcde"), 0);
  ASSERT_EQ(service->RequestTPT("abcde"), 0);
  ASSERT_TRUE(Drained(3000));
  const auto blobs = listener.Blobs();
  ASSERT_EQ(blobs.size(), 2u);
  for (const auto& b : blobs) {
    EXPECT_EQ(b.first, "abcde");
    EXPECT_EQ(b.second, data);
  }
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_EQ(server.Received(), Request("abcde") + Request("abcde"));
  EXPECT_EQ(service->GetSuccesses(), 2);
  EXPECT_EQ(service->GetTimeouts(), 0);
  EXPECT_EQ(service->GetLastResult(), eTPTRequestSuccess);
  // The listener may look at the client from its callback.
  EXPECT_EQ(listener.m_pendingSeen.load(), 1u);
}

// Answered keys end their requests: the last key, met by a silent server,
// still gets all its four attempts and is the only time-out.
TEST_F(TPTServiceTest, AnsweredKeysLeaveTheLastItsRetries) {
  ScriptedTcpPeer answering(
      {ScriptedTcpPeer::Expect(22), ScriptedTcpPeer::Send(testsupport::TptResponse(0, "b"))});
  ScriptedTcpPeer silent({});
  const unsigned short silentPort = silent.Port();
  listener.m_hookAt = 2;
  listener.m_hook = [silentPort] { TPTService::TptPort = silentPort; };
  Start("127.0.0.1", "", answering.Port());
  for (const char* key : {"k1", "k2", "k3"}) ASSERT_EQ(service->RequestTPT(key), 0);
  ASSERT_TRUE(Drained(6 * kTimeoutMs + 3000));
  ASSERT_EQ(listener.Count(), 2u);
  EXPECT_EQ(listener.Blobs()[0].first, "k1");
  EXPECT_EQ(listener.Blobs()[1].first, "k2");
  EXPECT_EQ(answering.Accepted(), 2);
  EXPECT_EQ(silent.Accepted(), 4);
  EXPECT_TRUE(silent.WaitReceived(4 * Request("k3").size(), 1000));
  EXPECT_EQ(silent.Received(), Request("k3") + Request("k3") + Request("k3") + Request("k3"));
  EXPECT_EQ(service->GetSuccesses(), 2);
  EXPECT_EQ(service->GetTimeouts(), 1);
  EXPECT_EQ(service->GetLastResult(), eTPTRequestTimeout);
}

// Unresolvable hosts send nothing and are looked up again each tick; once
// they resolve, the refused primary address is followed by the backup's.
TEST_F(TPTServiceTest, BackupHostAfterThePrimaryFails) {
  ScriptedTcpPeer server(
      {ScriptedTcpPeer::Expect(25), ScriptedTcpPeer::Send(testsupport::TptResponse(0, "tpt"))});
  g_primaryUp = false;
  g_lookups = 0;
  // Every tick asks the resolver: no failure is held as the answer.
  publiclib::Dns::FailureHoldMs = 0;
  Start("tpt.test.invalid", "tpt-bk.test.invalid", server.Port());
  ASSERT_EQ(service->RequestTPT("video"), 0);
  EXPECT_TRUE(WaitFor([] { return g_lookups.load() >= 4; }, 3000));
  EXPECT_EQ(server.Accepted(), 0);
  g_primaryUp = true;
  ASSERT_TRUE(Drained(3 * kTimeoutMs + 3000));
  ASSERT_EQ(listener.Count(), 1u);
  EXPECT_EQ(listener.Blobs()[0].second, "tpt");
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_EQ(service->GetTimeouts(), 0);
}

// Answers that cannot finish a key leave it to the time-outs (four attempts,
// then result 1); a server error drops it at once (2); a blob the listener
// refuses is reported as -1.
TEST_F(TPTServiceTest, BadAnswersServerErrorsAndRefusedBlobs) {
  const std::string good = testsupport::TptResponse(0, std::string(40, 'x'));
  std::string oversized = good;
  oversized[1] = 0x01;  // announces 65536 + 130 bytes
  const struct {
    const char* what;
    std::vector<ScriptedTcpPeer::Step> script;
    int listenerAnswer;
    int attempts;
    int result;
    size_t blobs;
  } cases[] = {
      {"mark differs",
       {ScriptedTcpPeer::Expect(22),
        ScriptedTcpPeer::Send(testsupport::TptResponse(0, "x", 0x00AB4131))},
       0,
       4,
       eTPTRequestTimeout,
       0},
      {"closed mid-answer",
       {ScriptedTcpPeer::Expect(22), ScriptedTcpPeer::Send(good.substr(0, 60)),
        ScriptedTcpPeer::Close()},
       0,
       4,
       eTPTRequestTimeout,
       0},
      {"oversized length",
       {ScriptedTcpPeer::Expect(22), ScriptedTcpPeer::Send(oversized),
        ScriptedTcpPeer::Send(std::string(32768, 'y'))},
       0,
       4,
       eTPTRequestTimeout,
       0},
      {"server error",
       {ScriptedTcpPeer::Expect(22), ScriptedTcpPeer::Send(testsupport::TptResponse(9, "x"))},
       0,
       1,
       eTPTRequestServerError,
       0},
      {"listener refuses",
       {ScriptedTcpPeer::Expect(22), ScriptedTcpPeer::Send(good)},
       1,
       1,
       eTPTRequestListenerFailed,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedTcpPeer server(c.script);
    listener.answer = c.listenerAnswer;
    Start("127.0.0.1", "", server.Port());
    ASSERT_EQ(service->RequestTPT("k0"), 0);
    ASSERT_TRUE(Drained(6 * kTimeoutMs + 3000));
    EXPECT_EQ(server.Accepted(), c.attempts);
    EXPECT_EQ(service->GetLastResult(), c.result);
    EXPECT_EQ(service->GetTimeouts(), c.result == eTPTRequestTimeout ? 1 : 0);
    EXPECT_EQ(listener.Count(), c.blobs);
    service.reset();
    listener.Clear();
  }
}

// Keys the request cannot carry are refused and never queued.
TEST_F(TPTServiceTest, OverlongKeyRefused) {
  Start("127.0.0.1", "", 1);
  service->StopService();
  EXPECT_EQ(service->RequestTPT(std::string(tptproto::kMaxKeyLength + 1, 'k')), 2);
  EXPECT_TRUE(service->PendingKeys().empty());
  EXPECT_EQ(service->RequestTPT(std::string(tptproto::kMaxKeyLength, 'k')), 0);
  EXPECT_EQ(service->PendingKeys().size(), 1u);
}
