/*
 * Runs real loopback connections through the shared TcpLayer and checks what the owner of each
 * link is told. A Recorder or ByteCounter registers its callbacks with its link, the layer thread
 * calls them, and the test thread waits on the recorded events or counts. The fixture starts the
 * layer before each test and stops it afterwards. Links are locals of the test body, so they are
 * closed while the layer thread still runs. Time checks leave slack around the nominal limits
 * because threads are scheduled freely.
 */
#include "publiclib/network/TcpLayer.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "publiclib/Singleton.h"
#include "publiclib/network/TcpLink.h"
#include "support/AcceptLoop.h"
#include "support/LoopbackTcpPeer.h"

using publiclib::TcpLayer;
using publiclib::TcpLink;
using testsupport::ClosedTcpPort;
using testsupport::FullBacklogListener;
using testsupport::ScriptedTcpPeer;

namespace {

enum Kind { kConnect, kRecv, kError, kClose };

// One callback as it was seen. For kClose, err is not an error code: 1 means the peer closed, 0
// means it did not.
struct Event {
  Kind kind;
  int err;
  std::string data;
  std::chrono::steady_clock::time_point at;
};

// Owner of one link that records every callback; a hook runs inside the
// callback (on the layer thread, under the layer's lock).
class Recorder {
 public:
  Recorder() {
    link.SetOwner(this, &Recorder::OnConnect, &Recorder::OnRecv, &Recorder::OnError,
                  &Recorder::OnClose);
  }
  // Close takes the layer's lock: once it returns no callback runs or
  // follows, so the members below may go.
  ~Recorder() { link.Close(); }

  void OnConnect(long, int err) { Add(kConnect, err, std::string()); }
  void OnRecv(long, int err, const char* data, int len) {
    Add(kRecv, err, data != nullptr ? std::string(data, static_cast<size_t>(len)) : std::string());
  }
  void OnError(long, int err) { Add(kError, err, std::string()); }
  void OnClose(long, bool byPeer) { Add(kClose, byPeer ? 1 : 0, std::string()); }

  // The predicate runs with m_mutex held, so it must work on the vector it is given. Calling
  // Events() or Data() from it would lock the same mutex again and hang.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred, int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(m_events); });
  }
  bool WaitKind(Kind kind, int ms) {
    return WaitFor(
        [kind](const std::vector<Event>& ev) {
          for (const Event& e : ev)
            if (e.kind == kind) return true;
          return false;
        },
        ms);
  }
  // Returns a copy, so the caller can walk it while the layer thread goes on adding events.
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  // Joins the pieces in order, since TCP may deliver one send in several reads. It is static and
  // takes the vector so that WaitFor predicates can use it.
  static std::string DataOf(const std::vector<Event>& ev) {
    std::string all;
    for (const Event& e : ev)
      if (e.kind == kRecv && e.err == 0) all += e.data;
    return all;
  }
  std::string Data() { return DataOf(Events()); }

  TcpLink<Recorder> link;
  // Set it before Connect: the layer thread reads it without a lock.
  std::function<void(Recorder*, const Event&)> hook;

 private:
  // The event is stored and announced before the hook runs, so a waiter can wake while the hook is
  // still busy. The mutex is released by then, which lets a hook call Events() on the same
  // recorder.
  void Add(Kind kind, int err, std::string data) {
    Event e{kind, err, std::move(data), std::chrono::steady_clock::now()};
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_events.push_back(e);
    }
    m_cond.notify_all();
    if (hook) hook(this, e);
  }

  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<Event> m_events;
};

// The layer is a singleton, so records left by one test would show up in the next one's
// RecordCount.
class TcpLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layer = publiclib::Singleton<TcpLayer>::GetInstance();
    ASSERT_NE(layer, nullptr);
    ASSERT_TRUE(layer->StartThread());
  }
  void TearDown() override { layer->StopThread(); }

  TcpLayer* layer = nullptr;
};

const unsigned kLoopback = 0x7F000001u;

}  // namespace

TEST_F(TcpLayerTest, ExchangeThenPeerCloseFreesRecord) {
  ScriptedTcpPeer peer(
      {ScriptedTcpPeer::Expect(5), ScriptedTcpPeer::Send("world"), ScriptedTcpPeer::Close()});
  Recorder r;
  // Sending from inside the connect callback proves that the link is usable there, although the
  // layer's lock is held.
  r.hook = [](Recorder* self, const Event& e) {
    if (e.kind == kConnect && e.err == 0) {
      EXPECT_EQ(self->link.Send("hello", 5, 1000), 5);
    }
  };
  ASSERT_TRUE(r.link.Create());
  ASSERT_EQ(r.link.Connect(kLoopback, peer.Port(), 2000), 0);
  ASSERT_TRUE(r.WaitKind(kClose, 3000));
  EXPECT_EQ(peer.Received(), "hello");
  EXPECT_EQ(r.Data(), "world");
  std::vector<Event> ev = r.Events();
  // At least three events: connect, one or more reads, close. "world" may arrive in pieces, so the
  // exact number is not fixed.
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front().kind, kConnect);
  EXPECT_EQ(ev.front().err, 0);
  EXPECT_EQ(ev.back().kind, kClose);
  EXPECT_EQ(ev.back().err, 1);
  // The closed record leaves the layer at its next pass; the link may still
  // ask about it safely.
  for (int i = 0; i < 100 && layer->RecordCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(layer->RecordCount(), 0u);
  EXPECT_EQ(r.link.Send("x", 1, 100), -1);
  EXPECT_EQ(r.link.Connect(kLoopback, peer.Port(), 100), publiclib::TCP_ERR_NO_SOCKET);
  r.link.Close();
}

TEST_F(TcpLayerTest, ConnectTimeoutOnFullBacklog) {
  FullBacklogListener full;
  if (!full.Ready()) GTEST_SKIP() << "could not fill the accept queue";
  Recorder r;
  ASSERT_TRUE(r.link.Create());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(r.link.Connect(kLoopback, full.Port(), 300), 0);
  ASSERT_TRUE(r.WaitKind(kConnect, 3000));
  std::vector<Event> ev = r.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].err, publiclib::TCP_ERR_CONNECT_TIMEOUT);
  // The limit is 300 ms; the 50 ms below it absorb timer rounding.
  EXPECT_GE(ev[0].at - start, std::chrono::milliseconds(250));
  EXPECT_EQ(r.link.GetState(), publiclib::LINK_TIMED_OUT);
  // A timed-out record gets no more events until it is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(r.Events().size(), 1u);
  EXPECT_EQ(layer->RecordCount(), 1u);
  r.link.Close();
}

namespace {

// Owner of a link that only counts what it receives, taking a millisecond
// for each read, so that a fast peer keeps the link readable at every pass.
class ByteCounter {
 public:
  ByteCounter() {
    // No error or close callback is registered; the test only needs the byte count.
    link.SetOwner(this, &ByteCounter::OnConnect, &ByteCounter::OnRecv, nullptr, nullptr);
  }
  ~ByteCounter() { link.Close(); }
  void OnConnect(long, int) {}
  // The sleep runs on the layer thread and so slows every link's service, which gives the sender
  // time to refill the socket buffer before the next pass.
  void OnRecv(long, int err, const char*, int len) {
    if (err == 0) bytes.fetch_add(len);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  TcpLink<ByteCounter> link;
  std::atomic<int64_t> bytes{0};
};

}  // namespace

// A link whose peer sends faster than its owner reads is readable at every
// pass; the connect time-out of another link still fires on time.
TEST_F(TcpLayerTest, BusyLinkDoesNotDelayOtherTimeouts) {
  FullBacklogListener full;
  if (!full.Ready()) GTEST_SKIP() << "could not fill the accept queue";
  testsupport::AcceptLoop flood;
  // Sends until stopped. The 20 ms poll limit makes the loop look at Stopping() regularly even
  // when the buffer is full, and EAGAIN only means trying again.
  ASSERT_TRUE(flood.Start(kLoopback, 0, [&flood](int fd, size_t) {
    const std::string chunk(65536, 'f');
    while (!flood.Stopping()) {
      pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      if (send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN)
        break;
    }
    close(fd);
  }));
  ByteCounter busy;
  ASSERT_TRUE(busy.link.Create());
  ASSERT_EQ(busy.link.Connect(kLoopback, flood.Port(), 2000), 0);
  // Waits up to about 3 s for the first 1 MiB, so that the time-out below is measured under load.
  for (int i = 0; i < 300 && busy.bytes.load() < (1 << 20); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(busy.bytes.load(), 1 << 20) << "the flood did not start";

  Recorder waiting;
  ASSERT_TRUE(waiting.link.Create());
  const auto start = std::chrono::steady_clock::now();
  const int64_t before = busy.bytes.load();
  ASSERT_EQ(waiting.link.Connect(kLoopback, full.Port(), 300), 0);
  ASSERT_TRUE(waiting.WaitKind(kConnect, 3000)) << "no time-out while the other link is busy";
  EXPECT_EQ(waiting.Events()[0].err, publiclib::TCP_ERR_CONNECT_TIMEOUT);
  EXPECT_GE(waiting.Events()[0].at - start, std::chrono::milliseconds(250));
  // An upper bound is the point here: a 300 ms limit checked only in idle passes would fire late
  // or not at all.
  EXPECT_LT(waiting.Events()[0].at - start, std::chrono::milliseconds(1500));
  // Without another 1 MiB during the wait, the busy link would have gone quiet and the test would
  // prove nothing.
  EXPECT_GT(busy.bytes.load(), before + (1 << 20)) << "the other link was not kept busy";
  busy.link.Close();
  flood.Stop();
}

// 60 of the 100 expected bytes arrive and then nothing, so the 400 ms limit must run out with 40
// still due.
TEST_F(TcpLayerTest, ReceiveTimeoutAfterPartialData) {
  ScriptedTcpPeer peer({ScriptedTcpPeer::Send(std::string(60, 'a'))});
  Recorder r;
  r.hook = [](Recorder* self, const Event& e) {
    // Set inside the connect callback, on the thread that also delivers reads, so the limit is in
    // place before the first data is handed over.
    if (e.kind == kConnect && e.err == 0) self->link.SetRecvTimeout(100, 400);
  };
  ASSERT_TRUE(r.link.Create());
  ASSERT_EQ(r.link.Connect(kLoopback, peer.Port(), 2000), 0);
  ASSERT_TRUE(r.WaitFor(
      [](const std::vector<Event>& ev) {
        for (const Event& e : ev)
          if (e.kind == kRecv && e.err == publiclib::TCP_ERR_RECV_TIMEOUT) return true;
        return false;
      },
      3000));
  std::vector<Event> ev = r.Events();
  EXPECT_EQ(r.Data(), std::string(60, 'a'));
  // The time-out must be the final event, which makes the one before it the last data read.
  const Event& last = ev.back();
  EXPECT_EQ(last.kind, kRecv);
  EXPECT_TRUE(last.data.empty());
  // Measured from the last byte received.
  auto lastData = ev[ev.size() - 2].at;
  EXPECT_GE(last.at - lastData, std::chrono::milliseconds(350));
  EXPECT_EQ(r.link.GetState(), publiclib::LINK_TIMED_OUT);
}

// All 10 expected bytes arrive, so the 200 ms limit must no longer apply. The 600 ms sleep is
// three times that limit.
TEST_F(TcpLayerTest, ExpectedBytesMetEndsReceiveTimeout) {
  ScriptedTcpPeer peer({ScriptedTcpPeer::Send(std::string(10, 'b'))});
  Recorder r;
  r.hook = [](Recorder* self, const Event& e) {
    if (e.kind == kConnect && e.err == 0) self->link.SetRecvTimeout(10, 200);
  };
  ASSERT_TRUE(r.link.Create());
  ASSERT_EQ(r.link.Connect(kLoopback, peer.Port(), 2000), 0);
  ASSERT_TRUE(r.WaitFor(
      [](const std::vector<Event>& ev) { return Recorder::DataOf(ev).size() == 10; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  for (const Event& e : r.Events()) EXPECT_NE(e.err, publiclib::TCP_ERR_RECV_TIMEOUT);
  EXPECT_EQ(r.link.GetState(), publiclib::LINK_CONNECTED);
}

// A refused connect is a failure to the owner, never OnConnect(0).
TEST_F(TcpLayerTest, RefusedConnectReportsFailure) {
  ClosedTcpPort closed;
  Recorder r;
  ASSERT_TRUE(r.link.Create());
  // A loopback refusal can show up at once in the return value or later through the callback. Both
  // are accepted, but each must carry TCP_ERR_SOCKET.
  const int rc = r.link.Connect(kLoopback, closed.Port(), 2000);
  if (rc == 0) {
    ASSERT_TRUE(r.WaitKind(kConnect, 3000));
    std::vector<Event> ev = r.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].err, publiclib::TCP_ERR_SOCKET);
  } else {
    EXPECT_EQ(rc, publiclib::TCP_ERR_SOCKET);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const Event& e : r.Events()) EXPECT_FALSE(e.kind == kConnect && e.err == 0);
  EXPECT_EQ(r.link.GetState(), publiclib::LINK_ERROR);
}

// From inside OnRecv: close this link, create and connect another, destroy a
// third. The run must stay clean under the sanitizers.
TEST_F(TcpLayerTest, ReentrantCallsFromOnRecv) {
  ScriptedTcpPeer peer({ScriptedTcpPeer::Send("ping")});
  Recorder a, fresh;
  std::unique_ptr<Recorder> third(new Recorder());
  // Only the hook touches this flag, on the layer thread. It keeps a second read event from
  // repeating the sequence.
  bool done = false;
  a.hook = [&](Recorder* self, const Event& e) {
    if (e.kind != kRecv || done) return;
    done = true;
    self->link.Close();
    EXPECT_TRUE(fresh.link.Create());
    EXPECT_EQ(fresh.link.Connect(kLoopback, peer.Port(), 2000), 0);
    third.reset();
  };
  ASSERT_TRUE(third->link.Create());
  ASSERT_EQ(third->link.Connect(kLoopback, peer.Port(), 2000), 0);
  // Waiting for its data first means the hook destroys a link the layer is really serving, not one
  // still connecting.
  ASSERT_TRUE(third->WaitKind(kRecv, 3000));  // third is live and receiving
  ASSERT_TRUE(a.link.Create());
  ASSERT_EQ(a.link.Connect(kLoopback, peer.Port(), 2000), 0);
  // fresh gets its data on the same layer thread, so the hook of a has finished by now and third
  // can be read here.
  ASSERT_TRUE(fresh.WaitKind(kRecv, 3000));
  EXPECT_EQ(fresh.Data(), "ping");
  EXPECT_EQ(third, nullptr);
  const size_t seen = a.Events().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(a.Events().size(), seen);  // nothing after Close
  EXPECT_FALSE(a.link.HasSocket());
}

// Close from another thread while the layer watches the link: no callback
// follows and the other links go on.
TEST_F(TcpLayerTest, CloseFromAnotherThreadStopsCallbacks) {
  // The 300 ms pause leaves time to close a between "x" and "y".
  ScriptedTcpPeer peer(
      {ScriptedTcpPeer::Send("x"), ScriptedTcpPeer::Sleep(300), ScriptedTcpPeer::Send("y")});
  Recorder a, b;
  ASSERT_TRUE(a.link.Create());
  ASSERT_TRUE(b.link.Create());
  ASSERT_EQ(a.link.Connect(kLoopback, peer.Port(), 2000), 0);
  ASSERT_EQ(b.link.Connect(kLoopback, peer.Port(), 2000), 0);
  ASSERT_TRUE(a.WaitKind(kRecv, 3000));
  a.link.Close();
  const size_t seen = a.Events().size();
  // Once b has "y", the layer has kept running past the point where a would have got its own.
  ASSERT_TRUE(
      b.WaitFor([](const std::vector<Event>& ev) { return Recorder::DataOf(ev) == "xy"; }, 3000));
  EXPECT_EQ(a.Events().size(), seen);
  for (const Event& e : b.Events()) EXPECT_NE(e.kind, kError);
}

TEST_F(TcpLayerTest, IdleLayerSleeps) {
  // Lets the passes caused by starting the thread die down before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint64_t before = layer->PassCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // One pass is tolerated in 300 ms; a layer that polled on a short timer would exceed that.
  EXPECT_LE(layer->PassCount() - before, 1u);
  // A new link wakes it.
  ScriptedTcpPeer peer({ScriptedTcpPeer::Send("z"), ScriptedTcpPeer::Sleep(2000)});
  Recorder r;
  ASSERT_TRUE(r.link.Create());
  ASSERT_EQ(r.link.Connect(kLoopback, peer.Port(), 2000), 0);
  EXPECT_TRUE(r.WaitKind(kRecv, 3000));
  // A connected link with nothing to read and no time-out does not keep the
  // layer awake either.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint64_t connected = layer->PassCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(layer->PassCount() - connected, 1u);
}

// A peer that closes must fail the send, not end the process with SIGPIPE.
TEST_F(TcpLayerTest, SendToClosedPeerFailsWithoutSigpipe) {
  // With the default action a SIGPIPE would kill the test process, so a send that raises it cannot
  // go unnoticed.
  signal(SIGPIPE, SIG_DFL);
  ScriptedTcpPeer peer({ScriptedTcpPeer::Close()});
  Recorder r;
  ASSERT_TRUE(r.link.Create());
  ASSERT_EQ(r.link.Connect(kLoopback, peer.Port(), 2000), 0);
  ASSERT_TRUE(r.WaitKind(kConnect, 3000));
  // The second event shows that the layer has noticed something after the connect, normally the
  // peer's close.
  ASSERT_TRUE(r.WaitFor([](const std::vector<Event>& ev) { return ev.size() >= 2; }, 3000));
  int rc = 0;
  const std::string chunk(4096, 'q');
  // The kernel may still accept a send after the peer has closed, so it is repeated up to 50 times
  // and stops at the first negative result.
  for (int i = 0; i < 50 && rc >= 0; ++i) rc = r.link.Send(chunk.data(), 4096, 200);
  EXPECT_EQ(rc, -1);
  signal(SIGPIPE, SIG_IGN);
}

// Descriptor 0 is a socket like any other.
TEST_F(TcpLayerTest, DescriptorZeroIsUsable) {
  ScriptedTcpPeer peer({ScriptedTcpPeer::Send("0k")});
  // New descriptors take the lowest free number, so freeing 0 lets the link's socket receive it.
  // Code that took 0 for "no socket" would fail here.
  close(0);
  Recorder r;
  ASSERT_TRUE(r.link.Create());
  ASSERT_EQ(r.link.Connect(kLoopback, peer.Port(), 2000), 0);
  ASSERT_TRUE(r.WaitKind(kRecv, 3000));
  EXPECT_EQ(r.Data(), "0k");
}

// A descriptor that select cannot watch fails Create cleanly.
TEST_F(TcpLayerTest, DescriptorBeyondSelectRangeFailsCreate) {
  struct rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The test needs descriptors up to FD_SETSIZE and a few more, so a low soft limit is raised as
  // far as the hard limit allows and then read back.
  if (lim.rlim_cur <= FD_SETSIZE + 8) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, FD_SETSIZE + 64);
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur <= FD_SETSIZE + 8) GTEST_SKIP() << "descriptor limit too low";
  std::vector<int> held;
  // dup returns the lowest free number. Once it reaches FD_SETSIZE - 1, everything below is taken
  // and the next socket falls outside what an fd_set can hold.
  for (int fd = dup(2); fd >= 0; fd = dup(2)) {
    held.push_back(fd);
    if (fd >= FD_SETSIZE - 1) break;
  }
  Recorder r;
  EXPECT_FALSE(r.link.Create());
  // The failed Create leaves the link without a socket, so Connect is refused too, and no record
  // stays in the layer.
  EXPECT_EQ(r.link.Connect(kLoopback, 1, 100), -1);
  EXPECT_EQ(layer->RecordCount(), 0u);
  for (int fd : held) close(fd);
  // With low numbers free again the same link can be created, so the earlier failure did not spoil
  // it.
  EXPECT_TRUE(r.link.Create());
}
