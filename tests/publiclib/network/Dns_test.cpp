#include "publiclib/network/Dns.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/OwnProcess.h"
#include "support/ResolverGate.h"

// These cases need a process of their own: they rely on process-wide state
// (singletons, global figures) that other cases change.
VIDHUB_OWN_PROCESS("DnsHangTest.AHangingLookupCostsItsCallersTheirTimeOutAndIsShared");
VIDHUB_OWN_PROCESS("DnsHangTest.PendingLookupsAreBoundedAndTheCacheAloneNeverWaits");

using publiclib::Dns;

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

TEST_F(DnsTest, EmptyAnswersAreNotCached) {
  struct Case {
    const char* host;
  } cases[] = {{"bad.vidhub.invalid"}, {"v6only.vidhub.invalid"}};
  for (const Case& c : cases) {
    g_calls.store(0);
    std::vector<unsigned> out = {42};
    EXPECT_EQ(Dns::GetHostByName(c.host, out, 3000), 0) << c.host;
    EXPECT_TRUE(out.empty()) << c.host;
    EXPECT_EQ(Dns::GetHostByName(c.host, out, 3000), 0) << c.host;
    EXPECT_EQ(g_calls.load(), 2) << c.host;  // asked again
  }
  std::vector<unsigned> out = {1};
  EXPECT_EQ(Dns::GetHostByName(nullptr, out, 3000), 0);
  EXPECT_EQ(Dns::GetHostByName("", out, 3000), 0);
  EXPECT_TRUE(out.empty());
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

TEST_F(DnsHangTest, PendingLookupsAreBoundedAndTheCacheAloneNeverWaits) {
  for (size_t i = 0; i < Dns::kMaxPendingLookups; ++i) {
    int count = -1;
    TimedLookup(("h" + std::to_string(i) + ".vidhub.invalid").c_str(), 20, &count);
    EXPECT_EQ(count, 0);
  }
  for (int i = 0;
       i < 300 && testsupport::HeldAtResolverGate() < static_cast<int>(Dns::kMaxPendingLookups);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(g_calls.load(), static_cast<int>(Dns::kMaxPendingLookups));
  // One more host fails at once, without a lookup of its own.
  int count = -1;
  EXPECT_LT(TimedLookup("more.vidhub.invalid", 2000, &count), 500);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(g_calls.load(), static_cast<int>(Dns::kMaxPendingLookups));
  std::vector<unsigned> out = {5};
  EXPECT_EQ(Dns::GetCachedHostByName("h0.vidhub.invalid", out), 0);
  EXPECT_TRUE(out.empty());
}
