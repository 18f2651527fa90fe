/*
 * Checks how a Resource keeps its property file, its clip size table and its open data files in
 * step. The constructor loads the property file, UpdateProperty writes it back, and OpenDataFile
 * hands out shared, counted DataFile objects that a close or delete gives up again. The tests look
 * at both the object's getters and the directory on disk, because a failed step must leave the two
 * in agreement.
 */
#include "storage/Resource.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "storage/PropertyFile.h"
#include "storage/StorageTestUtil.h"
#include "support/TempDir.h"

using storagetest::Exists;
using storagetest::ListDir;
using storagetest::StdoutOf;
using storagetest::WriteAll;

namespace {

class ResourceTest : public ::testing::Test {
 protected:
  // Creates the video directory but no property file: a test that wants one has to write it before
  // it constructs its Resource.
  void SetUp() override {
    root_ = tmp_.path();
    ASSERT_EQ(0, mkdir((root_ + "/v.hd").c_str(), 0755));
    prop_ = root_ + "/v.hd/.property";
  }
  testsupport::TempDir tmp_;
  std::string root_, prop_;
};

TEST_F(ResourceTest, UpdatePropertyGrowsTheClipTableAndRollsBackAFailedWrite) {
  ASSERT_EQ(0, __write_property_file(prop_.c_str(), 300, 5, {100, 200}));
  Resource r(eFileFormat_ClipDir, "v.hd", root_.c_str());
  EXPECT_EQ(300, r.GetAllDataSize());
  EXPECT_EQ(5, r.GetAccessTime());

  // Clip 5 lies past the two known entries, so the gap at 2 to 4 is filled with 0. The total moves
  // by the difference between new and old size: 300 + 50 - 0 = 350.
  ASSERT_EQ(0, r.UpdateProperty(5, 50));
  EXPECT_EQ((std::vector<int64_t>{100, 200, 0, 0, 0, 50}), r.GetClipSizes());
  EXPECT_EQ(350, r.GetAllDataSize());
  EXPECT_GT(r.GetAccessTime(), 5);
  int64_t total = 0, atime = 0;
  std::vector<int64_t> clips;
  ASSERT_EQ(0, resource_read_property_file(prop_.c_str(), total, atime, &clips));
  EXPECT_EQ(350, total);
  EXPECT_EQ(6u, clips.size());

  // A property file that cannot take the write: the old values stay.
  ASSERT_EQ(0, unlink(prop_.c_str()));
  // /dev/full can be opened but fails writes with ENOSPC (28), so the error comes from the write
  // itself.
  ASSERT_EQ(0, symlink("/dev/full", prop_.c_str()));
  int64_t oldAtime = r.GetAccessTime();
  std::string out = StdoutOf([&] { EXPECT_EQ(28, r.UpdateProperty(1, 999)); });
  // 1149 is the total that was attempted: 350 - 200 + 999. It shows up in the log but not in the
  // object.
  EXPECT_EQ(0u, out.find("Resource::UpdateProperty failed! err:28 allDataSize:1149 accessTime:"));
  EXPECT_EQ(350, r.GetAllDataSize());
  EXPECT_EQ(oldAtime, r.GetAccessTime());
  EXPECT_EQ(200, r.GetClipSizes()[1]);
  EXPECT_EQ(22, r.UpdateProperty(Resource::kMaxClipNo + 1, 1));
}

TEST_F(ResourceTest, ForeignPropertyFileStartsFromZero) {
  // The version is 2 and the bytes after it are 0x01, so a total or time taken from them would not
  // be 0.
  std::string bytes = std::string("Property") + std::string(8, '\0') + std::string("\0\0\0\2", 4) +
                      std::string(20, '\1');
  WriteAll(prop_, bytes);
  Resource r(eFileFormat_ClipDir, "v.hd", root_.c_str());
  EXPECT_EQ(0, r.GetAllDataSize());
  EXPECT_EQ(0, r.GetAccessTime());
  EXPECT_TRUE(r.GetClipSizes().empty());
}

TEST_F(ResourceTest, ReferenceCountsOfOpenDataFiles) {
  Resource r(eFileFormat_ClipDir, "v.hd", root_.c_str());
  DataFile* a = nullptr;
  DataFile* b = nullptr;
  ASSERT_EQ(0, r.OpenDataFile(1, "c1.mp4", a));
  ASSERT_EQ(0, a->SetFileSize(100, 1, 100, 100));
  // A second open of the same name returns the same object with one more reference, so two opens
  // need two releases.
  ASSERT_EQ(0, r.OpenDataFile(1, "c1.mp4", b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(2, a->GetRefCount());
  EXPECT_EQ(a, r.FindDataFile("c1.mp4"));

  // The refused delete still gives up one reference, from 2 to 1, and leaves the file on disk. The
  // close below therefore drops the last one, which also takes the object out of the table.
  std::string out = StdoutOf([&] { EXPECT_EQ(60007, r.DeleteDataFile(a, false)); });
  EXPECT_EQ("Resource::DeleteDataFile failed! vfsError_FileInUse file->refCount 1:\n", out);
  EXPECT_EQ(1, a->GetRefCount());
  EXPECT_TRUE(Exists(root_ + "/v.hd/c1.mp4.tmp"));
  ASSERT_EQ(0, r.CloseDataFile(b));
  EXPECT_EQ(nullptr, b);
  EXPECT_EQ(nullptr, r.FindDataFile("c1.mp4"));
  EXPECT_EQ(0u, r.OpenFileCount());

  DataFile stranger;
  DataFile* p = &stranger;
  EXPECT_EQ(22, r.CloseDataFile(p));  // not one of this resource's files
  EXPECT_EQ(22, r.DeleteDataFile(p, true));

  // Deleting by name a file that is not open works on disk; nothing there
  // still answers 0.
  EXPECT_EQ(0, r.DeleteDataFile(1, "c1.mp4", false));
  EXPECT_FALSE(Exists(root_ + "/v.hd/c1.mp4.tmp"));
  EXPECT_EQ(0, r.DeleteDataFile(1, "c1.mp4", false));
  EXPECT_EQ(0, r.GetClipSizes()[1]);
}

TEST_F(ResourceTest, LastDeleteRemovesDataAndTpt) {
  Resource r(eFileFormat_ClipDir, "v.hd", root_.c_str());
  DataFile* f = nullptr;
  ASSERT_EQ(0, r.OpenDataFile(2, "c2.mp4", f));
  ASSERT_EQ(0, f->SetFileSize(10, 1, 10, 10));
  uint64_t w = 0;
  ASSERT_EQ(0, f->Write(0, "0123456789", 10, w));
  ASSERT_EQ(0, f->SetFinish());
  ASSERT_EQ(0, f->WriteTPT("tpt", 3));
  bool finished = false;
  ASSERT_EQ(0, r.IsFinishDownload(2, "c2.mp4", finished));
  EXPECT_TRUE(finished);
  ASSERT_EQ(0, r.DeleteDataFile(f, false));
  EXPECT_EQ(nullptr, r.FindDataFile("c2.mp4"));
  // The tpt directory stays behind; just its content is deleted with the data file.
  EXPECT_EQ((std::vector<std::string>{".property", "tpt"}), ListDir(root_ + "/v.hd"));
  EXPECT_TRUE(ListDir(root_ + "/v.hd/tpt").empty());
  // Clip number 2 needs a table of three entries, and deleting the clip sets its size back to 0.
  EXPECT_EQ((std::vector<int64_t>{0, 0, 0}), r.GetClipSizes());
}

}  // namespace
