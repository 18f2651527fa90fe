// The prepush manager's tick and answer handling against the module
// stand-in: when the tick queries, reports and files the period report, how
// an answer is sorted into HLS and MP4 work, the module's upload counters,
// and the manager's locks while answers and errors arrive during the ticks.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GlobalConfig.h"
#include "GlobalInfo.h"
#include "PrepushReport.h"
#include "app/prepush/CPrepushManager.h"
#include "app/prepush/PrepushProtocol.h"
#include "app/prepush/PrepushSettings.h"
#include "app/prepush/mp4/RouterPrepushDownloadFacade.h"
#include "p2p/p2pupload/HLSInfo.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/Dns.h"
#include "publiclib/network/TcpLayer.h"
#include "publiclib/videocomm/CVideoPacket.h"
#include "support/LoopbackTcpPeer.h"
#include "support/MeshcoreModule.h"
#include "support/OwnProcess.h"
#include "support/WaitFor.h"

// These cases need a process of their own: they rely on process-wide state
// (singletons, global figures) that other cases change.
VIDHUB_OWN_PROCESS("PrepushManagerTick.AnswerSorting");
VIDHUB_OWN_PROCESS("PrepushManagerTick.TickTable");
VIDHUB_OWN_PROCESS("PrepushManagerTick.ResourceValidUntilNowIsExpired");

using testsupport::ClosedTcpPort;
using testsupport::MeshcoreModule;
using testsupport::ScriptedTcpPeer;

namespace {

typedef void (*SetStorageStateFn)(int, int);
typedef void (*SetUploadInfoFn)(int64_t, int);

int NoNames(const char*, std::vector<unsigned>&) { return -1; }

PrePush::PrePushVidResource Resource(const char* vid, int downtype, int64_t validTime,
                                     int64_t fileid) {
  PrePush::PrePushVidResource r;
  r.vid = vid;
  r.format = downtype == 3 ? "hls" : "mp4";
  r.format_name = "shd";
  r.downtype = downtype;
  r.valid_time = validTime;
  r.fileid = fileid;
  r.is_clip = 1;
  r.index = 1;
  return r;
}

PrePush::PrePushResp Answer(std::vector<PrePush::PrePushVidResource> resources, int mode = 2) {
  PrePush::PrePushResp resp;
  resp.is_pre_user_ = 1;
  resp.is_pre_time_ = 1;
  resp.download_mode = mode;
  resp.resources = std::move(resources);
  return resp;
}

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

class PrepushManagerTick : public testing::Test {
 protected:
  void SetUp() override {
    publiclib::Dns::SetResolver(&NoNames);  // no name leaves the machine
    ASSERT_TRUE(module.Loaded());
    ZMP2P_Init(nullptr);  // the stand-in's storage counts as ready once initialised
    setStorage = MeshcoreModule::Control<SetStorageStateFn>("MeshcoreTest_SetStorageState");
    setUpload = MeshcoreModule::Control<SetUploadInfoFn>("MeshcoreTest_SetUploadInfo");
    ASSERT_NE(setStorage, nullptr);
    ASSERT_NE(setUpload, nullptr);
    layer = publiclib::Singleton<publiclib::TcpLayer>::GetInstance();
    ASSERT_TRUE(layer->StartThread());
    CPrepushInfoGetter::PrepushServerHost = "127.0.0.1";
    CPrepushInfoGetter::PrepushServerPort = closed.Port();
    CPrepushInfoReportor::ReportServerHost = "127.0.0.1";
    CPrepushInfoReportor::ReportServerPort = reportServer.Port();
    GlobalInfo::UploadForbid = false;
    g_nQueryInterval = 300;
    g_nReportInterval = 1800;
    GlobalConfig::PeriodReportInterval = 600;
  }
  void TearDown() override {
    layer->StopThread();
    publiclib::Dns::SetResolver(nullptr);
  }

  MeshcoreModule module{MESHCORE_MODULE};
  SetStorageStateFn setStorage = nullptr;
  SetUploadInfoFn setUpload = nullptr;
  publiclib::TcpLayer* layer = nullptr;
  ClosedTcpPort closed;              // queries fail at once
  ScriptedTcpPeer reportServer{{}};  // counts the file-id reports
};

}  // namespace

// Which tick queries, reports and files the period report, for each state
// of the lists, the module and the settings.
TEST_F(PrepushManagerTick, TickTable) {
  enum Pending { kNone, kMp4, kHls };
  struct Row {
    const char* name;
    int tick;
    int vfsReady, uploadTime;
    Pending pending;
    bool forbid;
    bool quickFill;
    int queryInterval, periodInterval;
    bool query, report, period;
  } rows[] = {
      {"ready", 5, 1, 0, kNone, false, false, 300, 600, true, false, false},
      {"second period", 305, 1, 0, kNone, false, false, 300, 600, true, false, false},
      {"off the query point", 6, 1, 0, kNone, false, false, 300, 600, false, false, false},
      {"no quick fill at 65", 65, 1, 0, kNone, false, false, 300, 600, false, false, false},
      {"not ready", 5, 0, 0, kNone, false, false, 300, 600, false, false, false},
      {"upload time", 5, 1, 1, kNone, false, false, 300, 600, false, false, false},
      {"mp4 pending", 5, 1, 0, kMp4, false, false, 300, 600, false, false, false},
      {"hls pending", 5, 1, 0, kHls, false, false, 300, 600, false, false, false},
      {"tick 0 reports", 0, 1, 0, kNone, false, false, 300, 600, false, true, false},
      {"report and period", 1800, 1, 0, kNone, false, false, 300, 600, false, true, true},
      {"period", 600, 1, 0, kNone, false, false, 300, 600, false, false, true},
      {"forbid at 0", 0, 1, 0, kNone, true, false, 300, 600, false, false, false},
      {"forbid at 5", 5, 1, 0, kNone, true, false, 300, 600, false, false, false},
      {"forbid at 1800", 1800, 1, 0, kNone, true, false, 300, 600, false, false, false},
      {"period interval 0", 600, 1, 0, kNone, false, false, 300, 0, false, false, false},
      {"period interval -5", 600, 1, 0, kNone, false, false, 300, -5, false, false, false},
      {"query interval 0", 5, 1, 0, kNone, false, false, 0, 600, false, false, false},
      {"quick fill at 65", 65, 1, 0, kNone, false, true, 300, 600, true, false, false},
      {"quick fill at 125", 125, 1, 0, kNone, false, true, 300, 600, true, false, false},
  };
  int reports = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    setStorage(r.vfsReady, r.uploadTime);
    g_nQueryInterval = r.queryInterval;
    GlobalConfig::PeriodReportInterval = r.periodInterval;
    std::unique_ptr<CPrepushManager> manager(new CPrepushManager());
    // Quick fill: the HLS cache holds less than half its limit.
    manager->GetHlsPrePushManager().m_CacheSize = r.quickFill ? 1 : 0;
    if (r.pending == kMp4)
      manager->OnQueryPrepushInfoFinished(0, Answer({Resource("m", 1, Now() + 3600, 7)}));
    if (r.pending == kHls)
      manager->OnQueryPrepushInfoFinished(0, Answer({Resource("h", 3, Now() + 3600, 8)}));
    GlobalInfo::UploadForbid = r.forbid;
    GlobalInfo::paidVideo.downloadFailTimes = 3;  // taken by a period report
    GlobalInfo::unknownVideo.requestPrepushInfoTimes = 0;
    setUpload(1000 + r.tick, 1);
    HLS_P2PLastUploadSum = 0;

    manager->OnTimer(0, r.tick);

    EXPECT_EQ(GlobalInfo::unknownVideo.requestPrepushInfoTimes.load(), r.query ? 1 : 0);
    EXPECT_EQ(GlobalInfo::paidVideo.downloadFailTimes.load(), r.period ? 0 : 3);
    // Every tick but a forbidden one takes the module's upload total.
    EXPECT_EQ(HLS_P2PLastUploadSum, r.forbid ? 0 : 1000 + r.tick);
    if (r.report) {
      ++reports;
      EXPECT_TRUE(testsupport::WaitFor([&] { return reportServer.Accepted() >= reports; }, 5000));
    }
    GlobalInfo::UploadForbid = false;
  }
  usleep(300000);
  EXPECT_EQ(reportServer.Accepted(), reports);
}

// An MP4 resource is taken only "when the current time is below valid_time":
// one valid until exactly now is expired, one valid a second longer is taken.
TEST_F(PrepushManagerTick, ResourceValidUntilNowIsExpired) {
  int64_t (*const systemNow)() = RouterPrepushTask::Now;
  RouterPrepushTask::Now = [] { return int64_t{1700000000}; };
  CPrepushManager manager;
  std::list<int64_t> before;
  GlobalInfo::GetLastFileID(before);
  manager.OnQueryPrepushInfoFinished(
      0, Answer({Resource("before", 1, 1699999999, 31), Resource("now", 2, 1700000000, 32),
                 Resource("after", 1, 1700000001, 33)}));
  EXPECT_EQ(manager.GetRouterTask()->InfoCount(), 1u);
  std::list<PrePushInfo*> infos = manager.GetRouterTask()->GetPrepushInfoList();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos.front()->vid, "after");
  std::list<int64_t> ids;
  GlobalInfo::GetLastFileID(ids);  // only the taken one is saved
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), 33);
  EXPECT_EQ(ids.size(), before.size() + 1);  // far below the list's bound of 150
  RouterPrepushTask::Now = systemNow;
}

// One answer is sorted resource by resource; refused and failed answers
// leave the work as it was.
TEST_F(PrepushManagerTick, AnswerSorting) {
  CPrepushManager manager;
  GlobalInfo::unknownVideo.requestPrepushInfoFailTimes = 0;
  manager.OnQueryPrepushInfoFinished(
      0, Answer({Resource("hls", 3, Now() + 3600, 11), Resource("mp4", 1, Now() + 3600, 22),
                 Resource("old", 2, Now() - 1, 33), Resource("odd", 7, Now() + 3600, 44),
                 Resource("mp4b", 2, Now() + 3600, 55)},
                3));
  EXPECT_EQ(manager.HlsTaskCount(), 1u);
  EXPECT_EQ(manager.GetRouterTask()->InfoCount(), 2u);
  EXPECT_EQ(manager.GetRouterTask()->Facade()->DownloadType(), 3);
  std::list<int64_t> ids;
  GlobalInfo::GetLastFileID(ids);
  EXPECT_EQ(std::vector<int64_t>(ids.begin(), ids.end()), (std::vector<int64_t>{11, 22, 55}));
  PrepushReport record = g_PrepushReport.Get();
  EXPECT_EQ(record.prepush_cgi_error_code, 0);
  EXPECT_EQ(record.prepush_error_code, 0);
  EXPECT_EQ(record.prepush_error_type, 0);
  EXPECT_EQ(record.download_error_code, -1);
  EXPECT_EQ(GlobalInfo::unknownVideo.requestPrepushInfoFailTimes.load(), 0);

  struct Case {
    const char* name;
    int error;
    int errcode, preUser, preTime;
    bool empty;
    int failCount;
  } cases[] = {
      {"transport error", 110, 0, 1, 1, false, 1}, {"server errcode", 0, 5, 1, 1, false, 1},
      {"not prepush time", 0, 0, 1, 0, false, 0},  {"not a prepush user", 0, 0, 0, 1, false, 0},
      {"no resources", 0, 0, 1, 1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalInfo::unknownVideo.requestPrepushInfoFailTimes = 0;
    PrePush::PrePushResp resp = Answer({Resource("x", 1, Now() + 3600, 66)}, 9);
    if (c.empty) resp.resources.clear();
    resp.errcode = c.errcode;
    resp.is_pre_user_ = c.preUser;
    resp.is_pre_time_ = c.preTime;
    manager.OnQueryPrepushInfoFinished(c.error, c.error != 0 ? PrePush::PrePushResp() : resp);
    EXPECT_EQ(manager.GetRouterTask()->InfoCount(), 2u);
    EXPECT_EQ(manager.HlsTaskCount(), 1u);
    EXPECT_EQ(manager.GetRouterTask()->Facade()->DownloadType(), 3);
    EXPECT_EQ(GlobalInfo::unknownVideo.requestPrepushInfoFailTimes.load(), c.failCount);
    record = g_PrepushReport.Get();
    EXPECT_EQ(record.prepush_cgi_error_code, -1);
    EXPECT_EQ(record.prepush_error_code, -1);
  }
}

// A negative download mode is not handed on; 0 is.
TEST_F(PrepushManagerTick, DownloadModeHandedOnWhenNotNegative) {
  CPrepushManager manager;
  RouterPrepushDownloadFacade* facade = manager.GetRouterTask()->Facade();
  manager.OnQueryPrepushInfoFinished(0, Answer({Resource("a", 1, Now() + 3600, 1)}, 4));
  EXPECT_EQ(facade->DownloadType(), 4);
  manager.OnQueryPrepushInfoFinished(0, Answer({Resource("b", 1, Now() + 3600, 2)}, -1));
  EXPECT_EQ(facade->DownloadType(), 4);
  manager.OnQueryPrepushInfoFinished(0, Answer({Resource("c", 1, Now() + 3600, 3)}, 0));
  EXPECT_EQ(facade->DownloadType(), 0);
}

// The module's running total: growth is kept with the highest speed; a total
// below the last one changes nothing.
TEST_F(PrepushManagerTick, UploadCounters) {
  CPrepushManager manager;
  GlobalConfig::PeriodReportInterval = 0;
  HLS_P2PLastUploadSum = 0;
  HLS_P2PUploadDelta = 0;
  HLS_P2PMaxUloadSpeedKBPeriod = 0;
  struct Step {
    int64_t total;
    int kbps;
    int64_t sum, delta;
    int max;
  } steps[] = {
      {100, 5, 100, 100, 5}, {50, 9, 100, 100, 5}, {200, 7, 200, 100, 7}, {200, 2, 200, 0, 7}};
  int tick = 1;
  for (const Step& s : steps) {
    setUpload(s.total, s.kbps);
    manager.OnTimer(0, tick++);
    EXPECT_EQ(HLS_P2PLastUploadSum, s.sum) << s.total;
    EXPECT_EQ(HLS_P2PUploadDelta, s.delta) << s.total;
    EXPECT_EQ(HLS_P2PMaxUloadSpeedKBPeriod, s.max) << s.total;
  }
}

TEST_F(PrepushManagerTick, DebugInfoShowsTheHlsCacheLimit) {
  CPrepushManager manager;
  manager.GetHlsPrePushManager().m_MaxCacheSize = 53687091200LL;
  EXPECT_EQ(manager.GetDebugInfo(), "PrepushManger:HLS MaxCacheSize:51200.0MB");
}

// Answers and refused connections arrive on the TCP layer thread while the
// tick keeps sending queries: neither side waits for the other's lock.
TEST_F(PrepushManagerTick, AnswersAndErrorsDuringTicksDoNotDeadlock) {
  PrePush::PrePushResp refuse;  // leaves the lists empty, so every tick 5 queries
  refuse.is_pre_user_ = 1;
  std::string frame;
  ASSERT_TRUE(prepush_protocol::EncodeFrame(PREPUSH_QUERY_CMD, 3, 1,
                                            prepush_protocol::EncodeBody(refuse), frame));
  ScriptedTcpPeer server({ScriptedTcpPeer::Send(frame), ScriptedTcpPeer::Close()});
  GlobalConfig::PeriodReportInterval = 0;
  GlobalInfo::unknownVideo.requestPrepushInfoTimes = 0;
  GlobalInfo::unknownVideo.requestPrepushInfoFailTimes = 0;
  std::unique_ptr<CPrepushManager> manager(new CPrepushManager());
  const int kTicks = 600;
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    for (int i = 0; i < kTicks; ++i) {
      CPrepushInfoGetter::PrepushServerPort = i % 2 == 0 ? server.Port() : closed.Port();
      manager->OnTimer(0, 5);
      usleep((i % 7) * 100);  // the answers land at varying points of the tick
    }
    done = true;
  });
  const bool finished = testsupport::WaitFor([&] { return done.load(); }, 20000);
  if (!finished) {
    ADD_FAILURE() << "the tick stalled";
    ticker.detach();
    _exit(1);
  }
  ticker.join();
  EXPECT_EQ(GlobalInfo::unknownVideo.requestPrepushInfoTimes.load(), kTicks);
  EXPECT_GT(server.Accepted(), 0);
  EXPECT_TRUE(testsupport::WaitFor(
      [] { return GlobalInfo::unknownVideo.requestPrepushInfoFailTimes.load() > 0; }, 5000));
  manager.reset();
}
