#include "p2p/p2pupload/P2PUploadManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "GlobalInfo.h"
#include "HttpReport.h"
#include "KivaReportHelper.h"
#include "p2p/p2pservice/base/P2PGlobalInfo.h"
#include "p2p/p2pupload/HLSInfo.h"
#include "platform/meshcore/meshcoreEx.h"
#include "p2p/p2pupload/PeerRequests.h"
#include "p2p/p2pupload/UploadTester.h"
#include "p2p/p2pvfs/ClientProtocolAdapter.h"
#include "p2p/p2pvfs/P2PCacheManager.h"
#include "p2p/p2pvfs/P2PVirtualFileManager.h"
#include "publiclib/Singleton.h"
#include "support/HttpQuery.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"

namespace {

TEST(P2PUploadManager, RequestQueueIsBoundedPerPeerAndInTotal) {
  P2PUploadManager manager;  // no upload thread: everything stays queued
  GlobalInfo::UploadForbid = false;
  const std::string req = p2ptest::DataReq(7, 0, 0, 2);
  auto ask = [&](unsigned short port, size_t times) {
    for (size_t i = 0; i < times; ++i)
      EXPECT_EQ(0, manager.handleP2PRequest("127.0.0.1", port, req.data(), int(req.size())));
  };
  const size_t perPeer = P2PUploadManager::kMaxQueuedRequestsPerPeer;
  const size_t peers = P2PUploadManager::kMaxQueuedRequests / perPeer;
  ask(4000, perPeer + 88);  // one peer: its own bound
  EXPECT_EQ(perPeer, manager.getQueuedRequestCount());
  EXPECT_EQ(88u, manager.getDroppedRequestCount());
  for (size_t p = 1; p < peers; ++p) ask(static_cast<unsigned short>(4000 + p), perPeer + 1);
  EXPECT_EQ(P2PUploadManager::kMaxQueuedRequests, manager.getQueuedRequestCount());
  EXPECT_EQ(88u + peers - 1, manager.getDroppedRequestCount());
  // Full: a further peer still gets in, another's newest request gives way.
  ask(5000, 3);
  EXPECT_EQ(P2PUploadManager::kMaxQueuedRequests, manager.getQueuedRequestCount());
  EXPECT_EQ(88u + peers - 1 + 3, manager.getDroppedRequestCount());

  GlobalInfo::UploadForbid = true;  // refused, nothing queued or counted
  EXPECT_EQ(-1, manager.handleP2PRequest("127.0.0.1", 4000, req.data(), int(req.size())));
  EXPECT_EQ(88u + peers + 2, manager.getDroppedRequestCount());
  GlobalInfo::UploadForbid = false;
}

TEST(P2PUploadManager, RampClimbsWhileUploadsKeepUpAndStopsAtTheMaximum) {
  P2PUploadManager manager;
  // Five seconds at `kbps` each, then the ramp step of the next second.
  auto run = [&manager](int kbps) {
    for (int i = 0; i < 5; ++i) {
      manager.updateReportInfo(1, kbps * 1024);
      manager.updateSpeedInfo();
    }
  };
  manager.setUploadSpeedLimit(500);
  // 149 KB/s is more than 50 below 200: no step (the first seconds of the
  // average are lower still).
  run(149);
  EXPECT_EQ(200, manager.getCurUploadSpeedLimit());
  run(150);
  EXPECT_EQ(400, manager.getCurUploadSpeedLimit());
  run(450);
  EXPECT_EQ(500, manager.getCurUploadSpeedLimit());
  run(500);
  EXPECT_EQ(500, manager.getCurUploadSpeedLimit());
  EXPECT_EQ(500, GlobalInfo::P2PUploadSpeedLimit.load());
  EXPECT_EQ(500, manager.getPeakSpeed());
}

struct Sent {
  std::vector<std::string> ids;
  bool full;
};
std::vector<Sent> gSent;
bool gAcked = true;
int Record(const std::vector<std::string>& ids, bool full, bool) {
  gSent.push_back({ids, full});
  return 0;
}
bool Acked() { return gAcked; }

// Profiles 1..120 in list order; those from 21 to 80 have no TPT id yet.
class Paging : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, P2PCacheManager::Init(tmp.path().c_str()));
    for (int i = 1; i <= 120; ++i) {
      P2PCacheProfile p;
      p.key = "f" + std::to_string(i);
      p.fileSize = 1 << 20;
      p.tptFileId = (i > 20 && i <= 80) ? 0 : uint64_t(1000 + i);
      ASSERT_EQ(0, P2PCacheManager::addP2PCacheProfile(p.key.c_str(), p));
    }
    GlobalInfo::setMemoryMode(false);
    P2PUploadManager::setLocalResourceReporter(Record, Acked);
    gSent.clear();
    gAcked = true;
  }
  void TearDown() override { P2PUploadManager::setLocalResourceReporter(nullptr, nullptr); }
  static std::vector<std::string> Ids(int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i <= to; ++i) v.push_back(std::to_string(1000 + i));
    return v;
  }
  testsupport::TempDir tmp;
};

TEST_F(Paging, PagesAdvanceByPositionsReadSoFilesWithoutIdsStallNothing) {
  P2PUploadManager manager;
  manager.setReportPeriod(5000);
  manager.OnTimer(0, 0);
  manager.OnTimer(0, 10);
  manager.OnTimer(0, 20);
  manager.OnTimer(0, 30);  // walked through: nothing
  ASSERT_EQ(3u, gSent.size());
  EXPECT_EQ(Ids(1, 20), gSent[0].ids);
  EXPECT_TRUE(gSent[0].full);
  EXPECT_EQ(Ids(81, 100), gSent[1].ids);  // positions 51-100
  EXPECT_FALSE(gSent[1].full);
  EXPECT_EQ(Ids(101, 120), gSent[2].ids);
  EXPECT_EQ(120, manager.getReportOffset());

  // The report period restarts the walk at the next tick, off the ten.
  manager.OnTimer(0, 5000);
  EXPECT_TRUE(manager.isFullReportPending());
  manager.OnTimer(0, 5001);
  ASSERT_EQ(4u, gSent.size());
  EXPECT_TRUE(gSent[3].full);
  EXPECT_EQ(Ids(1, 20), gSent[3].ids);

  // Without an answer since the full report, the next page starts over.
  gAcked = false;
  manager.OnTimer(0, 5010);
  ASSERT_EQ(5u, gSent.size());
  EXPECT_TRUE(gSent[4].full);
  EXPECT_EQ(Ids(1, 20), gSent[4].ids);

  // A login asks for a fresh full report.
  gAcked = true;
  manager.OnTimer(0, 5020);
  EXPECT_EQ(0, manager.startReportLocalResource());
  manager.OnTimer(0, 5021);
  EXPECT_EQ(Ids(1, 20), gSent.back().ids);
  EXPECT_TRUE(gSent.back().full);
}

TEST(P2PUploadManagerReport, EmptyListSendsAnEmptyFullReport) {
  testsupport::TempDir tmp;
  ASSERT_EQ(0, P2PCacheManager::Init(tmp.path().c_str()));
  GlobalInfo::setMemoryMode(false);
  P2PUploadManager::setLocalResourceReporter(Record, Acked);
  gSent.clear();
  P2PUploadManager manager;
  manager.OnTimer(0, 0);
  manager.OnTimer(0, 10);
  ASSERT_EQ(2u, gSent.size());
  EXPECT_TRUE(gSent[0].ids.empty());
  EXPECT_TRUE(gSent[0].full);
  P2PUploadManager::setLocalResourceReporter(nullptr, nullptr);
}

// The upload-info report reaches the report server, moves the watchdog's
// sequence and counts a module total that went down as new upload.
TEST(P2PUploadManagerReport, UploadInfoReportCountsAModuleRestartAsNewUpload) {
  using testsupport::LoopbackHttpServer;
  LoopbackHttpServer server{std::vector<LoopbackHttpServer::Response>{
      LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(200, "ok")),
      LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(200, "ok"))}};
  ASSERT_TRUE(server.Ok());
  KivaReportHelper::ReportHost = "127.0.0.1";
  KivaReportHelper::ReportPort = server.Port();
  HttpReport* queue = publiclib::Singleton<HttpReport>::GetInstance();
  ASSERT_EQ(0, queue->Start());
  P2PUploadManager manager;

  auto setModule = [](int64_t total, int maxKBps) {
    publiclib::AutoLock lock(HLS_UploadInfoMutex);
    HLS_P2PLastUploadSum = total;
    HLS_P2PMaxUloadSpeedKBPeriod = maxKBps;
  };
  auto sizeOf = [](const std::string& request) {
    const size_t at = request.find("p2p_upload_size=");
    if (at == std::string::npos) return std::string("<missing>");
    const size_t end = request.find_first_of("& ", at);
    return request.substr(at + 16, end - at - 16);
  };

  GlobalInfo::Report_Seq_ID = 41;
  const int64_t seq = 41;
  manager.updateReportInfo(5, 3 * 1024);
  setModule(100 * 1024, 7);
  EXPECT_EQ(0, manager.reportUploadInfo());
  ASSERT_TRUE(server.WaitRequests(1, 3000));
  EXPECT_EQ("103", sizeOf(server.Requests()[0]));
  for (int i = 0; i < 200 && GlobalInfo::Report_Seq_ID.load() <= seq; ++i) usleep(5000);
  EXPECT_GT(GlobalInfo::Report_Seq_ID.load(), seq);
  EXPECT_EQ(0, manager.getPeriodUploadBytes());

  // The module restarted: its total of 40 KB is all new.
  GlobalInfo::LastUploadTime = 0;
  setModule(40 * 1024, 0);
  manager.reportUploadInfo();
  ASSERT_TRUE(server.WaitRequests(2, 3000));
  EXPECT_EQ("40", sizeOf(server.Requests()[1]));
  EXPECT_GT(GlobalInfo::LastUploadTime.load(), 0);
  queue->Stop();
}

TEST(P2PUploadManager, LimitSettersFollowTheRule) {
  P2PUploadManager manager;
  EXPECT_EQ(200, manager.getCurUploadSpeedLimit());
  EXPECT_EQ(500, manager.getMaxUploadSpeedLimit());
  GlobalInfo::P2PUploadSpeedLimit = 200;

  EXPECT_EQ(0, manager.setUploadSpeedLimit(0));  // ignored
  EXPECT_EQ(500, manager.getMaxUploadSpeedLimit());
  manager.setUploadSpeedLimit(800);  // only the maximum rises
  EXPECT_EQ(800, manager.getMaxUploadSpeedLimit());
  EXPECT_EQ(200, manager.getCurUploadSpeedLimit());
  manager.setUploadSpeedLimit(150);  // below the current limit: lowered at once
  EXPECT_EQ(150, manager.getCurUploadSpeedLimit());
  EXPECT_EQ(150, GlobalInfo::P2PUploadSpeedLimit.load());

  EXPECT_EQ(2, manager.setMinUploadSpeedForOnePeer(0));
  EXPECT_EQ(100, manager.getBitmapReqLimit());
  manager.setUploadSpeedLimit(500);
  EXPECT_EQ(0, manager.setMinUploadSpeedForOnePeer(10));
  EXPECT_EQ(50, manager.getBitmapReqLimit());

  manager.setMinUploadSpeed(-5);
  EXPECT_EQ(0, manager.getMinUploadSpeed());
  manager.setMinUploadSpeed(70);
  EXPECT_EQ(70, manager.getMinUploadSpeed());
}

TEST(P2PVirtualFileManager, SettersIgnoreInvalidValues) {
  P2PVirtualFileManager manager;
  EXPECT_EQ(0xA00000, manager.getMaxMemorySize());
  manager.setMaxMemorySize(-1);
  EXPECT_EQ(0xA00000, manager.getMaxMemorySize());
  manager.setMaxMemorySize(int64_t(3000) << 20);
  EXPECT_EQ(int64_t(3000) << 20, manager.getMaxMemorySize());
  manager.setMaxVirtualFileNumInMemory(0);
  EXPECT_EQ(100, manager.getMaxVirtualFileNumInMemory());
  manager.setMaxVirtualFileNumInMemory(7);
  EXPECT_EQ(7, manager.getMaxVirtualFileNumInMemory());
}

}  // namespace

namespace {

// Pieces taken in each of `windows` consecutive one-second windows by a
// stream of requests of `pieces` pieces each, at `limit` KB/s.
std::vector<int64_t> PiecesPerWindow(int limit, int pieces, int windows) {
  UploadPieceBudget budget;
  std::vector<int64_t> taken;
  int64_t now = 50000;
  for (int w = 0; w < windows; ++w, now += 1000) {
    budget.Advance(now, limit);
    int64_t n = 0;
    while (budget.MayTake(limit) && n < 100000) {
      budget.Take(pieces, limit);
      n += pieces;
    }
    taken.push_back(n);
  }
  return taken;
}

// The budget is checked before a request is taken and the whole request is
// served: a window goes past the limit by at most one request's pieces
// minus one, and what it took beyond the limit is charged to the windows
// after it, so no run of windows carries more than the limit plus one request.
TEST(UploadPieceBudget, PiecesPerWindowToThePiece) {
  const struct {
    int limit, pieces;
    std::vector<int64_t> taken;
  } cases[] = {
      {20, 1, {20, 20, 20, 20}},          // no slack: the 21st piece waits
      {20, 20, {20, 20, 20, 20}},         // one request fills the window exactly
      {20, 3, {21, 21, 18, 21}},          // 7 requests, overrun 1, then 2, then paid off
      {20, 30, {30, 30, 0, 30, 30, 0}},   // a request bigger than the window
      {20, 100, {100, 0, 0, 0, 0, 100}},  // five windows' worth: four stay empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << " KB/s, " << c.pieces << " pieces");
    const std::vector<int64_t> taken = PiecesPerWindow(c.limit, c.pieces, int(c.taken.size()));
    EXPECT_EQ(taken, c.taken);
    int64_t sum = 0;
    for (size_t k = 0; k < taken.size(); ++k) {
      sum += taken[k];
      EXPECT_LE(sum, int64_t(k + 1) * c.limit + c.pieces - 1) << "after window " << k + 1;
    }
  }
}

// A window opens once more than 999 ms have passed; an idle gap pays off one
// limit per whole second; an overrun is measured against the limit it was
// taken under.
TEST(UploadPieceBudget, WindowOpensAfter999MsAndIdleSecondsPayTheOverrun) {
  UploadPieceBudget budget;
  budget.Advance(10000, 10);
  budget.Take(10, 10);
  EXPECT_FALSE(budget.MayTake(10));
  EXPECT_EQ(budget.MsToNextWindow(10400), 600u);
  budget.Advance(10999, 10);
  EXPECT_FALSE(budget.MayTake(10));
  EXPECT_EQ(budget.MsToNextWindow(10999), 1u);
  budget.Advance(11000, 10);
  EXPECT_TRUE(budget.MayTake(10));

  budget.Take(35, 10);        // 25 past the limit
  budget.Advance(13999, 10);  // 2 s: 20 paid, 15 still charged
  EXPECT_FALSE(budget.MayTake(10));
  budget.Advance(14999, 10);  // 1 s more: 5 left
  EXPECT_TRUE(budget.MayTake(10));
  EXPECT_EQ(budget.piecesThisSecond, 5);

  // Pieces taken within a higher limit are no overrun once it is lowered.
  UploadPieceBudget lowered;
  lowered.Advance(10000, 200);
  lowered.Take(64, 200);
  lowered.Advance(11000, 20);
  EXPECT_EQ(lowered.piecesThisSecond, 0);
}

// "Once more than this many bitmap requests were admitted in the current
// two-second window, further ones are refused (while the speed is at least
// the minimum)": with the default threshold of 100 the 101st is admitted and
// the 102nd refused and counted; below the minimum speed every one is
// admitted.
TEST(P2PUploadManager, BitmapAdmissionPerWindow) {
  const struct {
    int perPeerKBps;  // 0: the default threshold of 100
    int speed;
    uint32_t admitted;
  } cases[] = {
      {0, 70, 101},   // at the minimum
      {0, 900, 101},  // above it
      {0, 69, 103},   // below it: never refused
      {10, 70, 51},   // 500 / 10 = 50
  };
  const std::string req = p2ptest::BitmapReq(7, 0, 8);
  GlobalInfo::UploadForbid = false;
  GlobalInfo::setMemoryMode(true);  // no file: each admitted request ends at the lookup
  zmp2p::PSHeartBeatInfo& hb = zmp2p::P2PGlobalInfo::PSHBInfo;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.perPeerKBps << " per peer, speed " << c.speed);
    P2PUploadManager manager;
    manager.setMinUploadSpeed(70);
    if (c.perPeerKBps > 0) manager.setMinUploadSpeedForOnePeer(c.perPeerKBps);
    GlobalInfo::P2PUploadSpeed = c.speed;
    hb.Reset();
    std::vector<uint32_t> rejectedAfter;
    for (int i = 0; i < 103; ++i) {
      manager.handleP2PRequest("127.0.0.1", 4000, req.data(), int(req.size()));
      rejectedAfter.push_back(hb.rejectedBitmapReqCounter.load());
    }
    EXPECT_EQ(hb.bitmapReqCounter.load(), 103u);
    EXPECT_EQ(hb.uploadSessionCounter.load(), c.admitted);
    EXPECT_EQ(hb.rejectedBitmapReqCounter.load(), 103u - c.admitted);
    // The first refusal is request admitted + 1.
    if (c.admitted < 103) {
      EXPECT_EQ(rejectedAfter[c.admitted - 1], 0u);
      EXPECT_EQ(rejectedAfter[c.admitted], 1u);
    }
  }
  GlobalInfo::P2PUploadSpeed = 0;
  GlobalInfo::setMemoryMode(false);
  hb.Reset();
}

// The module's cache figures, counted; each fetch notes whether the upload
// report of the period was still to come (its bytes not yet cleared).
std::atomic<int> gCacheFetches{0};
std::vector<bool> gFetchedBeforeReport;
P2PUploadManager* gTicked = nullptr;
int VfsReady(int* ready) {
  *ready = 1;
  return 0;
}
int CacheFigures(int64_t* data, int64_t* uploaded) {
  ++gCacheFetches;
  gFetchedBeforeReport.push_back(gTicked->getPeriodUploadBytes() != 0);
  *data = 1 << 20;
  *uploaded = 0;
  return 0;
}

// Each timer duty at the ticks that carry it: cache figures every 300 s (and
// before the first upload report when never fetched), the upload report every
// 60 s, a new admission window every 2 s, a ping series every 5 s and, in
// balanced mode, the peak speed every hour; tick 0 only opens the window.
TEST(P2PUploadManagerTimer, DutiesAtTheirTicks) {
  const struct {
    int tick;
    bool fetchedBefore;  // cache figures fetched earlier in the run
    int mode;
    int fetches;
    bool report, windowReset;
    int pings;
    bool peak;
  } cases[] = {
      {0, false, eUploadMode_Balance, 0, false, true, 0, false},
      {1, false, eUploadMode_Balance, 0, false, false, 0, false},
      {2, false, eUploadMode_Balance, 0, false, true, 0, false},
      {5, false, eUploadMode_Balance, 0, false, false, 1, false},
      {59, false, eUploadMode_Balance, 0, false, false, 0, false},
      {60, false, eUploadMode_Balance, 1, true, true, 1, false},
      {60, true, eUploadMode_Balance, 0, true, true, 1, false},
      {300, true, eUploadMode_Balance, 1, true, true, 1, false},
      {300, false, eUploadMode_Balance, 1, true, true, 1, false},
      {1800, true, eUploadMode_Balance, 1, true, true, 1, false},
      {3599, true, eUploadMode_Balance, 0, false, false, 0, false},
      {3600, true, eUploadMode_Balance, 1, true, true, 1, true},
      {3600, true, 1, 1, true, true, 1, false},
  };
  zmp2p::g_pfnCheckVfsInitFinish.store(&VfsReady);
  zmp2p::g_pfnGetCacheUploadSize.store(&CacheFigures);
  PingThread& ping = publiclib::Singleton<UploadTester>::GetInstance()->PingTest();  // not started
  zmp2p::PSHeartBeatInfo& hb = zmp2p::P2PGlobalInfo::PSHBInfo;
  const int savedMode = GlobalInfo::UploadMode.load();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "tick " << c.tick << " mode " << c.mode);
    P2PUploadManager manager;
    manager.setReportPeriod(5000);
    gTicked = &manager;
    // A peak of 300 KB/s (one second of 1500 KB over the five-second average).
    manager.updateReportInfo(1, 1500 * 1024);
    manager.updateSpeedInfo();
    ASSERT_EQ(manager.getPeakSpeed(), 300);
    GlobalInfo::UploadMode = c.mode;
    GlobalInfo::CacheUpdatedFlag = c.fetchedBefore;
    GlobalInfo::LastUploadAdjustResult = -1;
    hb.uploadSessionCounter = 50;
    while (ping.Wait(0)) {
    }
    gCacheFetches = 0;
    gFetchedBeforeReport.clear();

    manager.OnTimer(0, c.tick);

    int pings = 0;
    while (ping.Wait(0)) ++pings;
    EXPECT_EQ(gCacheFetches.load(), c.fetches);
    EXPECT_EQ(manager.getPeriodUploadBytes() == 0, c.report);
    EXPECT_EQ(hb.uploadSessionCounter.load() == 0, c.windowReset);
    EXPECT_EQ(pings, c.pings);
    EXPECT_EQ(GlobalInfo::LastUploadAdjustResult.load(), c.peak ? 300 : -1);
    // Figures never fetched come before the report that carries them.
    if (c.report && c.fetches > 0) {
      EXPECT_EQ(gFetchedBeforeReport, std::vector<bool>{true});
    }
  }
  gTicked = nullptr;
  zmp2p::g_pfnCheckVfsInitFinish.store(nullptr);
  zmp2p::g_pfnGetCacheUploadSize.store(nullptr);
  GlobalInfo::UploadMode = savedMode;
  GlobalInfo::CacheUpdatedFlag = false;
  hb.Reset();
}

}  // namespace
