#include "publiclib/network/Dns.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/OwnProcess.h"
#include "support/ResolverGate.h"
#include "support/ThreadCount.h"
#include "support/WaitFor.h"

// These cases need a process of their own: they rely on process-wide state
// (singletons, global figures) that other cases change.
VIDHUB_OWN_PROCESS("DnsHangTest.AHangingLookupCostsItsCallersTheirTimeOutAndIsShared");
VIDHUB_OWN_PROCESS("DnsHangTest.PendingLookupsAreBoundedAndTheCacheAloneNeverWaits");
VIDHUB_OWN_PROCESS("DnsResolverTest.AHangingLookupHoldsUpNoOtherHost");
VIDHUB_OWN_PROCESS("DnsResolverTest.PendingLookupsAndThreadsAreBounded");
VIDHUB_OWN_PROCESS("DnsResolverTest.StopAnswersWaitersAndLetsTheThreadsEnd");

using publiclib::Dns;
using testsupport::ThreadCount;

namespace {

std::atomic<int> g_calls{0};

// "many": 20 addresses; "v6only": success without IPv4; "bad": failure.
int FakeResolver(const char* host, std::vector<unsigned>& out) {
  g_calls.fetch_add(1);
  const std::string h(host);
  if (h == "many.vidhub.invalid") {
    for (unsigned i = 0; i < 20; ++i) out.push_back(0x0A000000u + 100 - i);
    return 0;
  }
  if (h == "one.vidhub.invalid") {
    out.push_back(0x7F000001u);
    return 0;
  }
  if (h == "v6only.vidhub.invalid") return 0;
  return EAI_NONAME;
}

class DnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.store(0);
    Dns::SetResolver(&FakeResolver);
  }
  void TearDown() override { Dns::SetResolver(nullptr); }
};

}  // namespace

TEST_F(DnsTest, KeepsFirstSixteenInOrderAndAnswersFromCache) {
  std::vector<unsigned> out = {1, 2, 3};
  EXPECT_EQ(Dns::GetHostByName("many.vidhub.invalid", out, 3000), 16);
  ASSERT_EQ(out.size(), 16u);
  for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(out[i], 0x0A000000u + 100 - i);
  EXPECT_EQ(g_calls.load(), 1);

  std::vector<unsigned> again = {9};
  EXPECT_EQ(Dns::GetHostByName("many.vidhub.invalid", again, 3000), 16);
  EXPECT_EQ(again, out);
  EXPECT_EQ(g_calls.load(), 1);  // cache hit

  EXPECT_EQ(Dns::GetHostByName("one.vidhub.invalid", again, 3000), 1);
  EXPECT_EQ(again, std::vector<unsigned>{0x7F000001u});
  EXPECT_EQ(g_calls.load(), 2);
}

// A failed lookup and an answer without IPv4 addresses are no cache entry:
// they stay the answer for the failure hold, then the next call asks again.
// Resolve always asks.
TEST_F(DnsTest, FailuresAreTheAnswerForTheirHold) {
  Dns::FailureHoldMs = 300;
  struct Case {
    const char* host;
  } cases[] = {{"bad.vidhub.invalid"}, {"v6only.vidhub.invalid"}};
  for (const Case& c : cases) {
    g_calls.store(0);
    std::vector<unsigned> out = {42};
    EXPECT_EQ(Dns::GetHostByName(c.host, out, 3000), 0) << c.host;
    EXPECT_TRUE(out.empty()) << c.host;
    EXPECT_EQ(Dns::GetHostByName(c.host, out, 3000), 0) << c.host;
    std::vector<unsigned> none;
    EXPECT_EQ(Dns::LookupAsync(
                  c.host, 3000, [](const std::vector<unsigned>&) {}, none),
              -1);
    EXPECT_EQ(Dns::GetCachedHostByName(c.host, out), 0) << c.host;
    EXPECT_EQ(g_calls.load(), 1) << c.host;  // held
    EXPECT_EQ(Dns::Resolve(c.host, out), 0) << c.host;
    EXPECT_EQ(g_calls.load(), 2) << c.host;  // Resolve asks every time
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(Dns::GetHostByName(c.host, out, 3000), 0) << c.host;
    EXPECT_EQ(g_calls.load(), 3) << c.host;  // asked again after the hold
  }
  // A new resolver starts without the failures of the old one.
  g_calls.store(0);
  std::vector<unsigned> out;
  Dns::SetResolver(&FakeResolver);
  EXPECT_EQ(Dns::GetHostByName("bad.vidhub.invalid", out, 3000), 0);
  EXPECT_EQ(g_calls.load(), 1);
  EXPECT_EQ(Dns::GetHostByName(nullptr, out, 3000), 0);
  EXPECT_EQ(Dns::GetHostByName("", out, 3000), 0);
  EXPECT_TRUE(out.empty());
  Dns::FailureHoldMs = 60000;
}

// The system resolver on a numeric address needs no name service.
TEST(DnsSystemTest, NumericAddressResolvesToItself) {
  std::vector<unsigned> out;
  EXPECT_EQ(Dns::SystemResolver("127.0.0.2", out), 0);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], 0x7F000002u);
}

namespace {

// A resolver whose lookups hang at the resolver gate, then answer 127.0.0.9.
int HangingResolver(const char* /*host*/, std::vector<unsigned>& out) {
  g_calls.fetch_add(1);
  testsupport::HoldAtResolverGate();
  out.push_back(0x7F000009u);
  return 0;
}

class DnsHangTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.store(0);
    Dns::SetResolver(&HangingResolver);
  }
  void TearDown() override {
    testsupport::OpenResolverGate();
    for (int i = 0; i < 500 && testsupport::HeldAtResolverGate() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Dns::SetResolver(nullptr);
  }
  static int64_t TimedLookup(const char* host, int timeoutMs, int* count) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<unsigned> out = {1};
    *count = Dns::GetHostByName(host, out, timeoutMs);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
  }
};

}  // namespace

TEST_F(DnsHangTest, AHangingLookupCostsItsCallersTheirTimeOutAndIsShared) {
  int count = -1;
  int64_t ms = TimedLookup("slow.vidhub.invalid", 200, &count);
  EXPECT_EQ(count, 0);
  EXPECT_GE(ms, 190);
  EXPECT_LT(ms, 1500);
  // A second caller waits for the same lookup instead of starting another.
  std::thread other([&] {
    int n = -1;
    TimedLookup("slow.vidhub.invalid", 100, &n);
    EXPECT_EQ(n, 0);
  });
  other.join();
  EXPECT_EQ(g_calls.load(), 1);

  // Once it answers, the cache holds it for everyone.
  testsupport::OpenResolverGate();
  ms = TimedLookup("slow.vidhub.invalid", 3000, &count);
  EXPECT_EQ(count, 1);
  std::vector<unsigned> out;
  for (int i = 0; i < 200 && Dns::GetCachedHostByName("slow.vidhub.invalid", out) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(out, std::vector<unsigned>{0x7F000009u});
  EXPECT_EQ(g_calls.load(), 1);
}

namespace {

// Hangs at the gate for hosts starting with "slow", answers 127.0.0.7 for
// any other host; records the thread of every call.
std::mutex g_threadsLock;
std::set<std::thread::id> g_threads;
int MixedResolver(const char* host, std::vector<unsigned>& out) {
  g_calls.fetch_add(1);
  {
    std::lock_guard<std::mutex> guard(g_threadsLock);
    g_threads.insert(std::this_thread::get_id());
  }
  if (strncmp(host, "slow", 4) == 0) testsupport::HoldAtResolverGate();
  out.push_back(0x7F000007u);
  return 0;
}

// Collects the completions of LookupAsync; shared with them, so that a late
// one after a failed test touches nothing freed.
struct Completions {
  struct Shared {
    std::mutex lock;
    std::vector<std::vector<unsigned>> results;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  Dns::Done Callback() {
    std::shared_ptr<Shared> to = shared;
    return [to](const std::vector<unsigned>& found) {
      std::lock_guard<std::mutex> guard(to->lock);
      to->results.push_back(found);
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(shared->lock);
    return shared->results.size();
  }
  std::vector<unsigned> Result(size_t i) {
    std::lock_guard<std::mutex> guard(shared->lock);
    return i < shared->results.size() ? shared->results[i] : std::vector<unsigned>{0xDEADu};
  }
};

class DnsResolverTest : public DnsHangTest {
 protected:
  void SetUp() override {
    g_calls.store(0);
    Dns::HangMs = 100;
    Dns::SetResolver(&MixedResolver);
  }
  void TearDown() override {
    DnsHangTest::TearDown();
    Dns::HangMs = 1000;
  }
};

}  // namespace

// While one lookup hangs, its callers end at their time-outs and other
// hosts are still answered, synchronously and asynchronously.
TEST_F(DnsResolverTest, AHangingLookupHoldsUpNoOtherHost) {
  int count = -1;
  EXPECT_GE(TimedLookup("slow.vidhub.invalid", 200, &count), 190);
  EXPECT_EQ(count, 0);
  ASSERT_TRUE(testsupport::WaitFor([] { return testsupport::HeldAtResolverGate() == 1; }, 2000));

  EXPECT_LT(TimedLookup("one.vidhub.invalid", 3000, &count), 3000);
  EXPECT_EQ(count, 1);

  Completions hanging, quick;
  std::vector<unsigned> out = {3};
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(Dns::LookupAsync("slow2.vidhub.invalid", 200, hanging.Callback(), out), 0);
  ASSERT_EQ(Dns::LookupAsync("two.vidhub.invalid", 3000, quick.Callback(), out), 0);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(testsupport::WaitFor([&] { return hanging.Count() == 1; }, 3000));
  EXPECT_GE(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count(),
      190);
  EXPECT_TRUE(hanging.Result(0).empty());
  ASSERT_TRUE(testsupport::WaitFor([&] { return quick.Count() == 1; }, 3000));
  EXPECT_EQ(quick.Result(0), std::vector<unsigned>{0x7F000007u});

  // A cached host answers at once, without a completion.
  Completions cached;
  EXPECT_EQ(Dns::LookupAsync("two.vidhub.invalid", 3000, cached.Callback(), out), 1);
  EXPECT_EQ(out, std::vector<unsigned>{0x7F000007u});

  // The hanging lookups end; no completion comes twice.
  testsupport::OpenResolverGate();
  ASSERT_TRUE(testsupport::WaitFor([] { return testsupport::HeldAtResolverGate() == 0; }, 3000));
  ASSERT_TRUE(testsupport::WaitFor(
      [] {
        std::vector<unsigned> got;
        return Dns::GetCachedHostByName("slow2.vidhub.invalid", got) == 1;
      },
      3000));
  EXPECT_EQ(hanging.Count(), 1u);
  EXPECT_EQ(quick.Count(), 1u);
  EXPECT_EQ(cached.Count(), 0u);
}

// Lookups one after another run on one long-lived thread: none starts a
// thread of its own.
TEST_F(DnsResolverTest, LookupsShareOneThread) {
  std::vector<unsigned> out;
  ASSERT_EQ(Dns::GetHostByName("first.vidhub.invalid", out, 3000), 1);
  Completions async;
  ASSERT_EQ(Dns::LookupAsync("async0.vidhub.invalid", 3000, async.Callback(), out), 0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return async.Count() == 1; }, 3000));
  const unsigned threads = Dns::ThreadsStarted();
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(Dns::GetHostByName(("h" + n + ".vidhub.invalid").c_str(), out, 3000), 1);
    EXPECT_EQ(Dns::Resolve(("r" + n + ".vidhub.invalid").c_str(), out), 1);
    ASSERT_EQ(Dns::LookupAsync(("a" + n + ".vidhub.invalid").c_str(), 3000, async.Callback(), out),
              0);
    ASSERT_TRUE(testsupport::WaitFor([&] { return async.Count() == 2u + i; }, 3000));
  }
  EXPECT_EQ(Dns::ThreadsStarted(), threads);
  EXPECT_EQ(g_calls.load(), 92);
  std::lock_guard<std::mutex> guard(g_threadsLock);
  EXPECT_EQ(g_threads.size(), 1u);
}

// Hanging lookups fill a bounded queue and a bounded set of threads; one
// more host fails at once, and the cache alone never waits.
TEST_F(DnsResolverTest, PendingLookupsAndThreadsAreBounded) {
  for (size_t i = 0; i < Dns::kMaxPendingLookups; ++i) {
    int count = -1;
    TimedLookup(("slow" + std::to_string(i) + ".vidhub.invalid").c_str(), 20, &count);
    EXPECT_EQ(count, 0);
  }
  ASSERT_TRUE(testsupport::WaitFor(
      [] { return testsupport::HeldAtResolverGate() == static_cast<int>(Dns::kMaxLookupThreads); },
      3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(testsupport::HeldAtResolverGate(), static_cast<int>(Dns::kMaxLookupThreads));
  EXPECT_LE(Dns::ThreadsStarted(), Dns::kMaxLookupThreads + 1);  // and the keeper

  int count = -1;
  EXPECT_LT(TimedLookup("more.vidhub.invalid", 2000, &count), 500);
  EXPECT_EQ(count, 0);
  std::vector<unsigned> out = {5};
  Completions never;
  EXPECT_EQ(Dns::LookupAsync("more2.vidhub.invalid", 2000, never.Callback(), out), -1);
  EXPECT_EQ(Dns::Resolve("more3.vidhub.invalid", out), 0);
  EXPECT_EQ(Dns::GetCachedHostByName("slow0.vidhub.invalid", out), 0);
  EXPECT_TRUE(out.empty());

  // Once the resolver answers, the queue drains and the spare threads end.
  testsupport::OpenResolverGate();
  ASSERT_TRUE(testsupport::WaitFor(
      [] {
        std::vector<unsigned> got;
        return Dns::GetCachedHostByName("slow7.vidhub.invalid", got) == 1;
      },
      3000));
  EXPECT_EQ(Dns::GetHostByName("more.vidhub.invalid", out, 3000), 1);
  EXPECT_EQ(never.Count(), 0u);
}

// Shut-down answers every waiting caller at once and lets the resolver's
// threads end; lookups after it start afresh.
TEST_F(DnsResolverTest, StopAnswersWaitersAndLetsTheThreadsEnd) {
  // A sanitizer runtime starts a helper thread of its own with the first
  // thread the process makes: let that happen before counting.
  std::thread([] {}).join();
  const int before = ThreadCount();
  Dns::HangMs = 100000;  // no spare: the second lookup stays queued
  Completions running, queued;
  std::vector<unsigned> out;
  ASSERT_EQ(Dns::LookupAsync("slow.vidhub.invalid", 10000, running.Callback(), out), 0);
  ASSERT_TRUE(testsupport::WaitFor([] { return testsupport::HeldAtResolverGate() == 1; }, 2000));
  ASSERT_EQ(Dns::LookupAsync("queued.vidhub.invalid", 10000, queued.Callback(), out), 0);
  EXPECT_GT(ThreadCount(), before);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all of them in their waits

  Dns::Stop();
  EXPECT_EQ(running.Count(), 1u);
  EXPECT_TRUE(running.Result(0).empty());
  EXPECT_EQ(queued.Count(), 1u);
  EXPECT_TRUE(queued.Result(0).empty());

  // A lookup after the stop gets a thread of its own while the old one hangs.
  EXPECT_EQ(Dns::GetHostByName("after.vidhub.invalid", out, 3000), 1);
  testsupport::OpenResolverGate();
  EXPECT_TRUE(testsupport::WaitFor([&] { return ThreadCount() == before + 1; }, 3000));
  EXPECT_EQ(running.Count(), 1u);
  EXPECT_EQ(g_calls.load(), 2);  // the queued lookup never ran
  // The stop cut it off before it ran: no failure of it is held.
  EXPECT_EQ(Dns::GetHostByName("queued.vidhub.invalid", out, 3000), 1);
  EXPECT_EQ(g_calls.load(), 3);
}
