// The disk cache's writer and saver: a power loss after any write or sync
// never leaves a block marked done whose bytes are not on disk, and a size
// change drops what was queued for the old size.
#include "p2p/p2pvfs/P2PDiskWriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "p2p/p2pvfs/P2PCacheImpl.h"
#include "storage/DataFile.h"
#include "support/DiskRecorder.h"
#include "support/FakeCdn.h"
#include "support/FileBytes.h"
#include "support/OwnProcess.h"
#include "support/TempDir.h"

// This case needs a process of its own: the disk cache and its writer are
// process-wide.
VIDHUB_OWN_PROCESS("DiskWriter.PowerLossAtAnyCutKeepsEveryMarkedBlock");

namespace {

using testsupport::FakeCdn;

constexpr int64_t kSize = 2 << 20;  // 64 disk blocks of 32 KiB
constexpr int kBlock = 32 * 1024;

// Blocks arrive out of order and keep coming while the saver syncs (each
// sync takes a few milliseconds), with a save due every 5 ms: the record
// holds many saves, each racing writes. At every cut of it the progress
// file may only mark blocks whose bytes a sync covered.
TEST(DiskWriter, PowerLossAtAnyCutKeepsEveryMarkedBlock) {
  testsupport::TempDir tmp;
  DataFile::SetSaveIntervalMs(5);
  testsupport::DiskRecorder disk;
  disk.beforeSync = [] { usleep(3000); };
  std::vector<int> order(kSize / kBlock);
  for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  {
    P2PCacheImpl cache;
    ASSERT_EQ(0, cache.Init(tmp.path().c_str(), "cut"));
    ASSERT_EQ(0, cache.setFileSize(kSize));
    for (int b : order) {
      const std::string bytes = FakeCdn::Bytes(uint64_t(b) * kBlock, kBlock);
      int written = 0;
      ASSERT_EQ(0, cache.writeData(int64_t(b) * kBlock, bytes.data(), kBlock, written));
      usleep(1000);
    }
    cache.flush();
  }
  ASSERT_TRUE(testsupport::Exists(tmp.path() + "/cut.mp4"));
  int progressCuts = 0;
  EXPECT_EQ("", disk.CheckEveryCut(kSize, kBlock, &FakeCdn::Bytes, &progressCuts));
  EXPECT_GE(progressCuts, 3);  // progress was saved along the way, not only at the end
  DataFile::SetSaveIntervalMs(1000);
}

// Writes queued for one size never land in the files made for another.
TEST(DiskWriter, SizeChangeDropsTheWritesQueuedForTheOldSize) {
  testsupport::TempDir tmp;
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  testsupport::DiskRecorder disk;
  disk.beforeWrite = [&](const std::string& path) {
    if (path.size() < 4 || path.compare(path.size() - 4, 4, ".tmp") != 0) return;
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return open; });
  };
  P2PCacheImpl cache;
  ASSERT_EQ(0, cache.Init(tmp.path().c_str(), "size"));
  ASSERT_EQ(0, cache.setFileSize(kSize));
  const std::string old(kBlock, 'o');
  int written = 0;
  for (int b = 0; b < 4; ++b)  // the first stalls in the writer, the rest wait
    ASSERT_EQ(0, cache.writeData(int64_t(b) * kBlock, old.data(), kBlock, written));
  ASSERT_EQ(0, cache.setFileSize(kSize - kBlock));
  const std::string fresh = FakeCdn::Bytes(0, kBlock);
  ASSERT_EQ(0, cache.writeData(0, fresh.data(), kBlock, written));
  {
    std::lock_guard<std::mutex> g(m);
    open = true;
  }
  cv.notify_all();
  cache.flush();
  EXPECT_TRUE(cache.isBlockCompleteOnCache(0));
  for (int b = 1; b < 4; ++b) EXPECT_FALSE(cache.isBlockCompleteOnCache(b)) << b;
  EXPECT_EQ(kSize - kBlock, cache.getCacheFileSize());
  char buf[16];
  int n = 0;
  ASSERT_EQ(0, cache.readData(0, buf, sizeof(buf), n));
  EXPECT_EQ(fresh.substr(0, sizeof(buf)), std::string(buf, sizeof(buf)));
}

// Stopping the writer (the daemon's shut-down) writes what is queued and
// saves every progress still unsaved, though no file was closed; a later
// write starts it again.
TEST(DiskWriter, StopWritesAndSavesEverythingAndAWriteStartsItAgain) {
  testsupport::TempDir tmp;
  P2PCacheImpl cache;
  ASSERT_EQ(0, cache.Init(tmp.path().c_str(), "stop"));
  ASSERT_EQ(0, cache.setFileSize(kSize));
  int written = 0;
  for (int b = 0; b < 3; ++b) {
    const std::string bytes = FakeCdn::Bytes(uint64_t(b) * kBlock, kBlock);
    ASSERT_EQ(0, cache.writeData(int64_t(b) * kBlock, bytes.data(), kBlock, written));
  }
  P2PDiskWriter::Instance().Stop();
  int64_t size = 0, onDisk = 0;
  ASSERT_EQ(0, DataFile::GetProgressSizes(eFileFormat_MP4, "stop", tmp.path().c_str(), 1,
                                          "stop.mp4", size, onDisk, nullptr));
  EXPECT_EQ(3 * kBlock, onDisk);
  const std::string bytes = FakeCdn::Bytes(3 * kBlock, kBlock);
  ASSERT_EQ(0, cache.writeData(3 * kBlock, bytes.data(), kBlock, written));
  cache.flush();
  EXPECT_TRUE(cache.isBlockCompleteOnCache(3));
}

}  // namespace
