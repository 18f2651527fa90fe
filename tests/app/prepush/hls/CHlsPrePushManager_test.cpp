// The HLS manager: merging resources into tasks, the front-task step with
// the cache rule, and the reports of ended tasks.
#include "app/prepush/hls/CHlsPrePushManager.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "app/prepush/hls/HlsTaskFixture.h"

using hlstest::Answer;
using hlstest::Resource;
using namespace prepush;

namespace {
// The manager reports through a plain function pointer, which cannot carry a fixture object, so
// the reports gather in a global list. The struct is copied, which keeps it readable after the
// call has returned.
std::vector<PrepushTaskFinishReportData> g_reports;
void KeepReport(const PrepushTaskFinishReportData* d) { g_reports.push_back(*d); }
// Replaces the refresh of the disk figures, so the free space a case injects is not overwritten by
// that of the real disk.
void NoRefresh() {}
constexpr int64_t kGiB = 1LL << 30;
}  // namespace

class HlsPrePushManagerTest : public hlstest::HlsTaskTest {
 protected:
  void SetUp() override {
    HlsTaskTest::SetUp();
    g_reports.clear();
    CHlsPrePushManager::s_finishReport = &KeepReport;
    CHlsPrePushManager::s_refreshDiskFigures = &NoRefresh;
    // The figure is in megabytes and large enough to keep the cache rule out of the cases that do
    // not test it.
    GlobalInfo::DiskFreeSum = 1000000;
    // The counters are process-wide, and counts left by an earlier case would spoil the checks.
    for (PeriodReportData* b : {&GlobalInfo::unknownVideo, &GlobalInfo::freeVideo,
                                &GlobalInfo::prepushVideo, &GlobalInfo::paidVideo})
      b->ResetCounters();
  }
};

TEST_F(HlsPrePushManagerTest, MergesResourcesAndRunsTasksOneAfterAnother) {
  CHlsPrePushManager m;
  // The same video and format merge into one task. The file ids 9, 7 and 7 end up as 7 and 9, in
  // ascending order and without the duplicate.
  m.AddPrePushInfo(Resource("vid1", "hd", 9));
  m.AddPrePushInfo(Resource("vid1", "hd", 7));
  m.AddPrePushInfo(Resource("vid1", "hd", 7));
  m.AddPrePushInfo(Resource("vid1", "sd", 3));  // another format: a second task
  ASSERT_EQ(m.TaskCount(), 2u);
  // The manager owns the task and removes it when it ends, so this pointer must not be used after
  // the step that finishes it.
  CHlsPrePushTask* first = m.FrontTask();
  m.ScheduleDownloadTask();
  EXPECT_EQ(first->Status(), TaskStatus_Vinfo);
  Answer(*first, 0, 5);
  // This step hands the answer to the module and starts the download there, which is when the file
  // ids reach it.
  m.ScheduleDownloadTask();
  EXPECT_EQ(module.fileIds, (std::vector<int64_t>{7, 9}));
  module.finished = 1;
  m.ScheduleDownloadTask();  // ends, reported, removed
  ASSERT_EQ(m.TaskCount(), 1u);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].status, PREPUSH_TASK_SUCCESS);
  EXPECT_EQ(m.FrontTask()->Format(), "sd");
  // The step that removes an ended task does not also advance the next one.
  EXPECT_EQ(m.FrontTask()->Status(), TaskStatus_Init);  // starts only now
}

TEST_F(HlsPrePushManagerTest, NoStepWhileTheModuleIsNotReadyOrUploadingOrStopped) {
  CHlsPrePushManager m;
  m.AddPrePushInfo(Resource("vid1", "hd", 9));
  // Each obstacle is set alone and lifted again before the next, so a task still in Init points to
  // that one obstacle.
  module.isInit = 0;
  m.ScheduleDownloadTask();
  EXPECT_EQ(m.FrontTask()->Status(), TaskStatus_Init);
  module.isInit = 1;
  module.uploadTime = 1;
  m.ScheduleDownloadTask();
  EXPECT_EQ(m.FrontTask()->Status(), TaskStatus_Init);
  module.uploadTime = 0;
  m.StopAllTask();
  EXPECT_FALSE(m.IsRunning());
  m.ScheduleDownloadTask();
  EXPECT_EQ(m.FrontTask()->Status(), TaskStatus_Stop);
  m.StartAllTask();
  // The task had no module task yet when it was stopped, so it begins again from Init.
  EXPECT_EQ(m.FrontTask()->Status(), TaskStatus_Init);
  m.ScheduleDownloadTask();
  EXPECT_EQ(m.FrontTask()->Status(), TaskStatus_Vinfo);
}

TEST_F(HlsPrePushManagerTest, CacheRuleOnInjectedDiskFigures) {
  // Cache and limit are in bytes, free space in megabytes; the shift by 20 converts. Free space
  // must be at least a fifth of cache plus free: with 50000 cached and 10000 free that is 60000 /
  // 5 = 12000, so the cache is cleared.
  struct Case {
    int64_t cache, max, freeMB;
    bool clear;
  } cases[] = {
      {5 * kGiB, 4 * kGiB, 1000000, true},        // over the limit
      {50000LL << 20, 100 * kGiB, 10000, true},   // 10000 < 60000 / 5
      {50000LL << 20, 100 * kGiB, 14000, false},  // 14000 >= 64000 / 5
      {0, 4 * kGiB, 1023, true},                  // under 1 GB free
      {0, 4 * kGiB, 1024, false},
      {4 * kGiB, 4 * kGiB, 1000000, false},       // at the limit, not over it
      {48000LL << 20, 100 * kGiB, 12000, false},  // 12000 == 60000 / 5
      {48000LL << 20, 100 * kGiB, 11998, true},   // 11998 < 59998 / 5
  };
  for (const Case& c : cases) {
    CHlsPrePushManager m;
    m.m_CacheSize = c.cache;
    m.m_MaxCacheSize = c.max;
    GlobalInfo::DiskFreeSum = c.freeMB;
    EXPECT_EQ(m.NeedClearCache(), c.clear) << c.cache << " " << c.freeMB;
  }
  CHlsPrePushManager m;
  m.m_MaxCacheSize = 4 * kGiB;
  EXPECT_FALSE(m.IsStorageQuickFillPeriod());  // empty cache
  m.m_CacheSize = 1;
  // The period needs a cache that is not empty, and it is over by the time half the limit is
  // reached: 1 byte qualifies, 2 of 4 GiB do not.
  EXPECT_TRUE(m.IsStorageQuickFillPeriod());
  m.m_CacheSize = 2 * kGiB;
  EXPECT_FALSE(m.IsStorageQuickFillPeriod());
}

TEST_F(HlsPrePushManagerTest, AFullCacheIsClearedFirstAndTheListDroppedWhenStillFull) {
  struct Case {
    // What remains in the cache after clearing. 3 GiB is under the limit of 4 and work goes on in
    // the same step; 5 GiB is still over it and the whole list goes.
    int64_t after;
    size_t tasks;
  } cases[] = {{3 * kGiB, 1}, {5 * kGiB, 0}};
  for (const Case& c : cases) {
    CHlsPrePushManager m;
    m.m_MaxCacheSize = 4 * kGiB;
    module.totalCache = 5 * kGiB;
    module.cacheAfterClear = c.after;
    m.AddPrePushInfo(Resource("vid1", "hd", 9));
    m.AddPrePushInfo(Resource("vid2", "hd", 9));
    m.ScheduleDownloadTask();
    // The tasks column works as a flag: 1 stands for both added tasks being kept.
    EXPECT_EQ(m.TaskCount(), c.tasks == 1 ? 2u : 0u) << c.after;
    if (c.tasks == 1) {
      EXPECT_EQ(m.FrontTask()->Status(), TaskStatus_Vinfo);
    }
    EXPECT_TRUE(g_reports.empty());  // dropped tasks go unreported
  }
}

TEST_F(HlsPrePushManagerTest, FinishReportsAndPeriodCounters) {
  struct Case {
    const char* name;
    int parse, type, newTask;
    int64_t status;
    int errorCode;
    // An atomic cannot be copied, so the table points at the counter each row should raise.
    std::atomic<int64_t>* counter;
  } cases[] = {
      {"failed answer", -1, -1, 5, PREPUSH_TASK_VINFO_FAILED, 0,
       &GlobalInfo::unknownVideo.parseVinfoFailTimes},
      {"refused, paid", 0, 8, -1, PREPUSH_TASK_DOWNLOAD_FAILED, -1,
       &GlobalInfo::paidVideo.downloadFailTimes},
      {"refused, free", 0, 2, -1, PREPUSH_TASK_DOWNLOAD_FAILED, -1,
       &GlobalInfo::freeVideo.downloadFailTimes},
      {"refused, other type", 0, 4, -1, PREPUSH_TASK_DOWNLOAD_FAILED, -1,
       &GlobalInfo::unknownVideo.downloadFailTimes},
  };
  for (const Case& c : cases) {
    g_reports.clear();
    module.newTaskResult = c.newTask;
    CHlsPrePushManager m;
    m.AddPrePushInfo(Resource("abcdefghijklm", "fhd", 9));
    m.ScheduleDownloadTask();
    Answer(*m.FrontTask(), c.parse, c.type);
    m.ScheduleDownloadTask();
    ASSERT_EQ(g_reports.size(), 1u) << c.name;
    // The vid field holds 11 characters, so the 13 of the resource are cut, while the keyid of 13
    // + 4 + 4 = 21 still fits.
    EXPECT_STREQ(g_reports[0].vid, "abcdefghijk");
    EXPECT_STREQ(g_reports[0].keyid, "abcdefghijklm.fhd.hls");
    EXPECT_EQ(g_reports[0].status, c.status) << c.name;
    EXPECT_EQ(g_reports[0].errorCode, c.errorCode) << c.name;
    // Without a usable answer the type is unknown and reported as -1.
    EXPECT_EQ(g_reports[0].videoType, c.parse == 0 ? c.type : -1) << c.name;
    // Reads the count and resets it in one go, so the next row that uses the same counter starts
    // from zero.
    EXPECT_EQ(c.counter->exchange(0), 1) << c.name;
    EXPECT_EQ(m.TaskCount(), 0u);
  }
  // A time-out counts as a failed request; a long keyid is cut at 23.
  g_reports.clear();
  CHlsPrePushManager m;
  m.AddPrePushInfo(Resource("abcdefghijklmnop", "fhd", 9));
  m.ScheduleDownloadTask();
  // One past the 30 that a task may wait for its answer.
  hlstest::g_now += 31;
  m.ScheduleDownloadTask();
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].status, PREPUSH_TASK_VINFO_TIMEOUT);
  // 16 + 4 + 4 = 24 characters, one more than fits, so the final s is lost.
  EXPECT_STREQ(g_reports[0].keyid, "abcdefghijklmnop.fhd.hl");
  // No type was learnt before the time-out, so the failure goes to the unknown videos.
  EXPECT_EQ(GlobalInfo::unknownVideo.requestVinfoFailTimes.load(), 1);
}
