#include "p2p/p2pupload/P2PUploadManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "GlobalInfo.h"
#include "HttpReport.h"
#include "KivaReportHelper.h"
#include "p2p/p2pupload/HLSInfo.h"
#include "p2p/p2pupload/PeerRequests.h"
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
