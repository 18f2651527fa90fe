// The state table of one HLS prepush task against a scripted module and an
// injected clock.
#include "app/prepush/hls/CHlsPrePushTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "app/prepush/hls/HlsTaskFixture.h"

using hlstest::Answer;
using hlstest::Resource;
using prepush::CHlsPrePushTask;
using namespace prepush;

class HlsPrePushTask : public hlstest::HlsTaskTest {};

TEST_F(HlsPrePushTask, UsableAnswerStartsTheModuleTaskWhichFinishes) {
  // The ids are added as 9 then 7, and the module later receives them as 7, 9.
  CHlsPrePushTask task(Resource("vid1", "hd", 9));
  task.AddFileId(9);
  task.AddFileId(7);
  EXPECT_EQ(task.Status(), TaskStatus_Init);
  EXPECT_EQ(task.work(), TaskStatus_Vinfo);
  EXPECT_EQ(task.TryCount(), 1);
  EXPECT_EQ(task.work(), TaskStatus_Vinfo);  // no answer yet
  // The answer itself moves the state to Download; the module task is created by the next step,
  // not by the answer.
  Answer(task, 0, 8, "<vinfo text/>");
  EXPECT_EQ(task.Status(), TaskStatus_Download);
  EXPECT_EQ(task.VideoType(), 8);
  // Capturing begins before the step that handles the answer text, so whatever it prints is
  // covered by the checks below.
  testing::internal::CaptureStdout();
  EXPECT_EQ(task.work(), TaskStatus_Downloading);
  EXPECT_EQ(module.vinfo, "<vinfo text/>");
  EXPECT_EQ(module.fileIds, (std::vector<int64_t>{7, 9}));
  EXPECT_EQ(task.TaskId(), 5);

  module.speed = 10;
  module.validMark = 1;
  EXPECT_EQ(task.work(), TaskStatus_Downloading);
  // Finished in the same step as a fatal module error and no progress: it
  // ends finished.
  module.finished = 1;
  module.lastErrorCode = 1010001;
  module.speed = 0;
  // Run returns true once the task has ended, and a task whose files are complete counts as
  // finished whatever error the module reports in the same step.
  EXPECT_TRUE(task.Run());
  EXPECT_EQ(task.Status(), TaskStatus_Finish);
  EXPECT_EQ(task.ErrorCode(), 0);
  // The id returns to 0 once the module task is deleted, so it cannot be used again by mistake.
  EXPECT_EQ(task.TaskId(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("<vinfo text/>"), std::string::npos);  // lengths only
  EXPECT_EQ(out.find("p2pkey-secret"), std::string::npos);
  // The whole list is compared, so an extra call fails too. The task is started before it gets its
  // file list, and stopped before it is deleted.
  EXPECT_EQ(module.Calls(),
            (std::vector<std::string>{"NewTaskByVinfo vid1 hd", "StartTask 5",
                                      "SetTaskDownloadFileidList 5", "SetTaskDownloadIndex 5 2",
                                      "SetValid vid1 4000000000", "StopTask 5", "DelTask 5"}));
  // An ended state is final: further steps return it unchanged.
  EXPECT_EQ(task.work(), TaskStatus_Finish);  // ended: later steps change nothing
}

TEST_F(HlsPrePushTask, ModuleFailuresEndTheTaskWithTheirCodes) {
  // A module task is deleted only if it was created. A creation result of 0 is a refusal just like
  // -1 and leaves nothing to delete, while a failed start does. The last two rows mark the bound:
  // 1010001 is fatal, 1010000 is not.
  struct Case {
    const char* name;
    int newTask, start, lastError;
    int status, code;
    bool deleted;
  } cases[] = {
      {"creation refused", -1, 1, 0, TaskStatus_Error, -1, false},
      {"creation 0", 0, 1, 0, TaskStatus_Error, -1, false},
      {"start failed", 5, 0, 0, TaskStatus_Error, -2, true},
      {"fatal module error", 5, 1, 1010001, TaskStatus_Error, 1010001, true},
      {"module error at the bound", 5, 1, 1010000, TaskStatus_Downloading, 0, false},
  };
  for (const Case& c : cases) {
    module.newTaskResult = c.newTask;
    module.startResult = c.start;
    module.lastErrorCode = c.lastError;
    module.speed = 1;
    CHlsPrePushTask task(Resource("vid1", "hd", 9));
    task.work();
    Answer(task, 0, 2);
    task.work();
    // A row that got as far as downloading takes one more step, which gives the module error set
    // beforehand its chance to end the task.
    if (task.Status() == TaskStatus_Downloading) task.work();
    EXPECT_EQ(task.Status(), c.status) << c.name;
    EXPECT_EQ(task.ErrorCode(), c.code) << c.name;
    const std::vector<std::string> calls = module.Calls();
    // The check for an empty list comes first because back() on an empty vector is undefined.
    EXPECT_EQ(!calls.empty() && calls.back() == "DelTask 5", c.deleted) << c.name;
  }
}

TEST_F(HlsPrePushTask, SixtyStepsWithoutProgressFailAndProgressResetsTheCount) {
  CHlsPrePushTask task(Resource("vid1", "hd", 9));
  ToDownloading(task);
  module.speed = 0;
  // 59 steps stay one short of the limit, and the step that started the download is not counted.
  for (int i = 0; i < 59; ++i) ASSERT_EQ(task.work(), TaskStatus_Downloading) << i;
  EXPECT_EQ(task.ZeroSpeedCount(), 59);
  module.speed = 3;  // progress on the 60th step
  EXPECT_EQ(task.work(), TaskStatus_Downloading);
  EXPECT_EQ(task.ZeroSpeedCount(), 0);
  module.speed = 0;
  // 118 steps without progress have passed after this loop, but the one with progress lies between
  // them. The limit applies to an unbroken run, so it takes the next step to reach 60.
  for (int i = 0; i < 59; ++i) ASSERT_EQ(task.work(), TaskStatus_Downloading) << i;
  EXPECT_EQ(task.work(), TaskStatus_Error);
  EXPECT_EQ(task.ErrorCode(), -3);
  EXPECT_EQ(module.Calls().back(), "DelTask 5");
}

TEST_F(HlsPrePushTask, VinfoTimeoutAndFailedAnswer) {
  CHlsPrePushTask late(Resource("vid1", "hd", 9));
  late.work();
  // At exactly 30 the task still waits; the time-out comes at 31.
  hlstest::g_now += 30;
  EXPECT_EQ(late.work(), TaskStatus_Vinfo);
  hlstest::g_now += 1;
  EXPECT_EQ(late.work(), TaskStatus_VinfoTimeout);
  Answer(late, 0, 2);  // an answer after the time-out changes nothing
  EXPECT_EQ(late.Status(), TaskStatus_VinfoTimeout);
  EXPECT_TRUE(late.Run());

  CHlsPrePushTask failed(Resource("vid2", "hd", 9));
  failed.work();
  Answer(failed, -1, -1);
  EXPECT_EQ(failed.Status(), TaskStatus_VinfoFailed);
  EXPECT_TRUE(failed.Run());
  // Both tasks ended before a usable answer, so the module was not called at all.
  EXPECT_TRUE(module.Calls().empty());  // no module task for either
}

TEST_F(HlsPrePushTask, AnAnswerRacingTheStepIsNeverLost) {
  // Steps run while the answer arrives on another thread: no step may put
  // back the waiting state over the answer, nor time it out afterwards.
  module.speed = 1;  // steps past the answer find a task making progress
  // The outcome depends on thread timing, so many rounds are needed to hit the critical moment.
  for (int round = 0; round < 200; ++round) {
    hlstest::g_now = 1000;
    CHlsPrePushTask task(Resource("vid1", "hd", 9));
    task.work();
    // The last moment at which the task still waits. The clock is changed just before the thread
    // starts and after it is joined, so the two threads do not race on it.
    hlstest::g_now = 1000 + 30;
    std::atomic<bool> answered{false};
    std::thread answer([&] {
      Answer(task, 0, 2);
      answered = true;
    });
    // The bound on the count ends the loop even if the flag is not seen.
    for (int i = 0; i < 100000 && !answered.load(); ++i) task.Run();
    answer.join();
    const int status = task.Status();
    // Both states are right: Download if no step ran after the answer, Downloading if one did.
    ASSERT_TRUE(status == TaskStatus_Download || status == TaskStatus_Downloading)
        << round << " " << status;
    // Now the waiting time is over, so a task that had lost its answer would time out in this
    // step.
    hlstest::g_now = 1000 + 31;
    task.Run();
    EXPECT_EQ(task.Status(), TaskStatus_Downloading) << round;
  }
}

TEST_F(HlsPrePushTask, StopAndStartKeepTheModuleTaskOrRestart) {
  CHlsPrePushTask running(Resource("vid1", "hd", 9));
  ToDownloading(running);
  running.StopDownload();
  EXPECT_EQ(running.Status(), TaskStatus_Stop);
  // Stopping does not delete the module task, so the start below can resume it under the same id
  // 5.
  EXPECT_EQ(module.Calls().back(), "StopTask 5");
  EXPECT_EQ(running.work(), TaskStatus_Stop);
  running.StartDownload();
  EXPECT_EQ(running.Status(), TaskStatus_Downloading);
  EXPECT_EQ(module.Calls().back(), "StartTask 5");

  CHlsPrePushTask waiting(Resource("vid2", "hd", 9));
  waiting.work();
  waiting.StopDownload();
  Answer(waiting, 0, 2);  // the links are closed: a late answer is ignored
  EXPECT_EQ(waiting.Status(), TaskStatus_Stop);
  waiting.StartDownload();
  // There was no module task to resume, so the task returns to Init and has to request its
  // information again.
  EXPECT_EQ(waiting.Status(), TaskStatus_Init);
  // The restart itself does not raise the count; the one attempt comes from the earlier step.
  EXPECT_EQ(waiting.TryCount(), 1);
  // Video, format and the fourth argument decide the match. The file id does not: 1 here against 9
  // in the task.
  EXPECT_TRUE(waiting.IsSameTask(Resource("vid2", "hd", 1)));
  EXPECT_FALSE(waiting.IsSameTask(Resource("vid2", "sd", 1)));
  EXPECT_FALSE(waiting.IsSameTask(Resource("vid2", "hd", 1, 1)));
}
