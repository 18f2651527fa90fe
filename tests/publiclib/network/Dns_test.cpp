#include "publiclib/network/Dns.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <string>
#include <vector>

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
