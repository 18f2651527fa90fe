#include "app/prepush/clientkey/ClientKeyHelper.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "GlobalInfo.h"
#include "app/prepush/PrepushSettings.h"
#include "app/prepush/clientkey/CheckTimeCGI.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/TcpLayer.h"
#include "support/LoopbackHttpServer.h"
#include "support/OwnProcess.h"
#include "support/WaitFor.h"

// These cases need a process of their own: they rely on process-wide state
// (singletons, global figures) that other cases change.
VIDHUB_OWN_PROCESS("ClientKeyHelper.IdentityAndPeriodUpload");

using testsupport::LoopbackHttpServer;

TEST(ClientKeyHelper, AbilityTable) {
  g_nQueryInterval = 300;
  GlobalInfo::MaxHttpDownloadSpeed = 0;  // no cap known: the 200 KB/s floor
  EXPECT_EQ(GetDownloadAbility(), 58);

  const struct {
    int testResult;
    bool memoryMode;
    int interval;
    int expected;
  } upload[] = {{1024, false, 300, 300},
                {1024, true, 300, 150},
                {0, false, 300, 0},
                // 64-bit product, clamped to int.
                {INT_MAX, false, INT_MAX, INT_MAX}};
  for (const auto& c : upload) {
    GlobalInfo::LastUploadTestResult = c.testResult;
    GlobalInfo::MemoryMode = c.memoryMode;
    g_nQueryInterval = c.interval;
    EXPECT_EQ(GetMaxUploadAbility(), c.expected) << c.testResult << " " << c.interval;
  }
  GlobalInfo::MemoryMode = false;
  g_nQueryInterval = 300;
  GlobalInfo::P2PUploadSpeedLimit = 2048;
  EXPECT_EQ(GetUploadSpeedLimit(), 600);
  g_nQueryInterval = INT_MAX;
  EXPECT_EQ(GetUploadSpeedLimit(), INT_MAX);
  g_nQueryInterval = 300;
}

namespace {
// Sets TZ so that the local hour is `hour` now; the old value comes back at
// the end of the scope.
class ScopedLocalHour {
 public:
  explicit ScopedLocalHour(int hour) {
    const char* old = getenv("TZ");
    had = old != nullptr;
    if (had) saved = old;
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    // POSIX TZ offsets count west: local = UTC - offset.
    const int offset = utc.tm_hour - hour;
    setenv("TZ", ("XXX" + std::to_string(offset)).c_str(), 1);
    tzset();
  }
  ~ScopedLocalHour() {
    if (had)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had = false;
  std::string saved;
};
}  // namespace

// "s = the HTTP speed cap (KB/s), or 200 when that is 200 or less", times
// the 300 s query period, in MB: 150 KB/s and no cap give 58, 1000 KB/s
// gives 292. By day the cap is a fifth of the fastest HTTP speed seen.
TEST(ClientKeyHelper, DownloadAbilityAtTheWorkedValues) {
  ScopedLocalHour noon(12);
  g_nQueryInterval = 300;
  const struct {
    int fastest, cap, ability;
  } cases[] = {
      {0, 0, 58},      {750, 200, 58},  {1000, 200, 58},
      {1005, 201, 58}, {1100, 220, 64}, {5000, 1000, 292},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fastest);
    GlobalInfo::MaxHttpDownloadSpeed = c.fastest;
    EXPECT_EQ(GlobalInfo::getHttpSpeedLimit(), c.cap);
    EXPECT_EQ(GetDownloadAbility(), c.ability);
  }
  GlobalInfo::MaxHttpDownloadSpeed = 0;
}

TEST(ClientKeyHelper, IdentityAndPeriodUpload) {
  GlobalInfo::MacAddress = std::string(130, 'A');
  EXPECT_EQ(GetUserGUID().size(), 126u);
  EXPECT_EQ(GetPlatform(), GlobalInfo::Platform);
  EXPECT_EQ(GetAppVersion(), GlobalInfo::AppVersion);
  EXPECT_EQ(GetSdtForm(), GlobalInfo::Sdtform);

  GlobalInfo::P2PUploadSum = 10 * 1024 + 5;
  EXPECT_EQ(GetPeriodUploadsizeP2P(), 10);
  EXPECT_EQ(GetPeriodUploadsizeP2P(), 0);
  GlobalInfo::P2PUploadSum = (int64_t(5) << 40);
  EXPECT_EQ(GetPeriodUploadsizeP2P(), ((int64_t(5) << 40) - 10 * 1024 - 5) / 1024);
}

TEST(ClientKeyHelper, ServerTimeAndRandString) {
  SetServerTime(0);
  const int64_t now = time(nullptr);
  EXPECT_GE(GetServerTime(), now);
  EXPECT_LE(GetServerTime(), now + 2);
  SetServerTime(-1);
  EXPECT_EQ(GetServerTime(), -1);
  SetRandStr("r1");
  EXPECT_EQ(GetRandStr(), "r1");
}

// The answer decoder alone, on the answers the time service may give.
TEST(ClientKeyHelper, TimeAnswerTable) {
  const struct {
    const char* answer;
    int64_t time;
    const char* rand;
  } cases[] = {
      {"<root><s>ok</s><t>1600000000</t><rand>abc</rand></root>", 1600000000, "abc"},
      {"<root><s>f</s><t>1700000000</t><rand>zz</rand></root>", 7, "keep"},
      {"<root><s>o</s><t>1600000001</t></root>", 1600000001, ""},
      {"<root><s>o</s><rand>r</rand></root>", 7, "r"},  // no time: kept
      {"<root><s>o</s><t>-1</t><rand>r</rand></root>", 7, "r"},
      {"<root><s>o</s><t>x</t><rand>r</rand></root>", 7, "r"},
      {"<root><s></s><t>1</t></root>", 7, "keep"},
      {"<root><s>o<t>1</root>", 7, "keep"},  // does not parse
      {"", 7, "keep"},
  };
  for (const auto& c : cases) {
    SetServerTime(7);
    SetRandStr("keep");
    EXPECT_EQ(CheckTimeCGI::ParseCheckTimeResult(0, c.answer, int(strlen(c.answer))),
              c.answer[0] ? 0 : 2)
        << c.answer;
    EXPECT_EQ(g_llServerTime.load(), c.time) << c.answer;
    EXPECT_EQ(GetRandStr(), c.rand) << c.answer;
  }
  EXPECT_EQ(CheckTimeCGI::ParseCheckTimeResult(4612, nullptr, 0), 2);
  CheckTimeCGI::OnCheckTimeCompleted(nullptr, 0, "x", 1);  // nothing happens
}

class CheckTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layer = publiclib::Singleton<publiclib::TcpLayer>::GetInstance();
    ASSERT_NE(layer, nullptr);
    ASSERT_TRUE(layer->StartThread());
    SetServerTime(0);
    SetRandStr("");
  }
  void TearDown() override {
    req.Stop();
    layer->StopThread();
  }
  int Run(LoopbackHttpServer& server) {
    CheckTimeCGI::s_videoInfoHost = "127.0.0.1:" + std::to_string(server.Port());
    EXPECT_EQ(req.Go(), 0);
    EXPECT_TRUE(testsupport::WaitFor([&] { return req.LastResult() != -1; }, 15000));
    return req.LastResult();
  }
  publiclib::TcpLayer* layer = nullptr;
  CheckTimeCGI req;
};

TEST_F(CheckTimeTest, AnswerOverHttpStoresTimeAndRand) {
  LoopbackHttpServer server({LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(
      200, "<?xml version=\"1.0\"?><QZ><s>o</s><t>1600000000</t><rand>R&amp;1</rand></QZ>"))});
  ASSERT_TRUE(server.Ok());
  EXPECT_EQ(Run(server), 0);
  EXPECT_EQ(g_llServerTime.load(), 1600000000);
  EXPECT_EQ(GetRandStr(), "R&1");
  ASSERT_TRUE(server.WaitRequests(1, 2000));
  EXPECT_EQ(server.Requests()[0].rfind("GET /checktime?otype=xml&randum=", 0), 0u);

  // The requester is ready for another request after its answer.
  EXPECT_EQ(Run(server), 0);
}

TEST_F(CheckTimeTest, RefusedAndBrokenAnswersStoreNothing) {
  LoopbackHttpServer refused({LoopbackHttpServer::Reply(
      LoopbackHttpServer::Answer(200, "<r><s>f</s><t>1600000000</t><rand>x</rand></r>"))});
  ASSERT_TRUE(refused.Ok());
  EXPECT_EQ(Run(refused), 0);
  EXPECT_EQ(g_llServerTime.load(), 0);
  EXPECT_EQ(GetRandStr(), "");

  LoopbackHttpServer broken({{LoopbackHttpServer::Reset()}});
  ASSERT_TRUE(broken.Ok());
  EXPECT_EQ(Run(broken), 2);
  EXPECT_EQ(g_llServerTime.load(), 0);
}
