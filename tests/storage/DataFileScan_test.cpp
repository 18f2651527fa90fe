/*
 * Runs the directory scan and per-file queries of dfs against a real temporary directory, then
 * checks the block arithmetic and recursive removal of FileInfo. The fixture fills the directory
 * with finished, partial, stray and misnamed entries before each of its tests, and the numbers
 * expected later follow from the sizes written there. Infos() turns the raw list of a full scan
 * into a map keyed by name, so the checks do not depend on directory order. Names, totals, ids and
 * deletions are then compared against that one set of files.
 */
#include "storage/DataFileScan.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <map>
#include <string>
#include <vector>

#include "publiclib/containers/list.h"
#include "storage/DataFile.h"
#include "storage/FileInfo.h"
#include "storage/StorageTestUtil.h"
#include "support/TempDir.h"

using storagetest::Exists;
using storagetest::ListDir;
using storagetest::WriteAll;

namespace {

TEST(DataFileNameFilter, Cases) {
  struct Case {
    const char* entry;
    bool match;
    const char* name;
  };
  // The name ends after the first known extension, so "v.hd.mp4" yields "v.hd" and "a.mp4.tmv.tmp"
  // yields "a.mp4". Rejected entries come in two kinds: some clear the output, others leave it as
  // it was.
  const Case cases[] = {
      {"abc.mp4", true, "abc.mp4"}, {"abc.mp4.tmp", true, "abc.mp4"},
      {"B.MP4.TMP", true, "B.MP4"}, {"v.hd.mp4", true, "v.hd"},
      {"v.FHD", true, "v.FHD"},     {"a.mp4.tmv.tmp", true, "a.mp4"},
      {"abc.mp4.cfg", false, ""},   {"abc.mp4.tpt", false, ""},
      {"abc.mp4.del_7", false, ""}, {"abc.tmp", false, "untouched"},
      {"abc", false, "untouched"},  {".mp4", false, "untouched"},
      {"x.txt", false, ""},         {".mp4.tmp", false, "untouched"},
  };
  for (const Case& c : cases) {
    // The seed tells a cleared output from one that was not written at all.
    std::string out = "untouched";
    EXPECT_EQ(c.match, dfs::__isMatchFilename(c.entry, out)) << c.entry;
    EXPECT_EQ(c.name, out) << c.entry;
  }
}

class DataFileScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    WriteAll(dir_ + "/a.mp4", std::string(1000, 'a'));
    // The id sits at offset 5, which is not aligned for a uint32_t, hence the memcpy. The other
    // bytes stay zero.
    std::string tpt(40, '\0');
    uint32_t id = 0x12345678;
    memcpy(&tpt[5], &id, 4);
    WriteAll(dir_ + "/a.mp4.tpt", tpt);
    {  // an unfinished download with its progress file
      DataFile f;
      ASSERT_EQ(0, f.Init(eFileFormat_MP4, "b.mp4", dir_.c_str(), 0, "b.mp4"));
      // 100000 bytes are three blocks of 32768 (98304) and a last one of 1696.
      ASSERT_EQ(0, f.SetFileSize(100000, 4, 32768, 1696));
      std::string block(32768, 'b');
      uint64_t w = 0;
      // Only block 1 is written, but it ends at 65536, so the partial file has that length with a
      // hole in front. This is the disk size the scan tests expect.
      ASSERT_EQ(0, f.Write(32768, block.data(), block.size(), w));
    }
    // Set once the DataFile is gone, so that its own writes cannot move the times again. Access
    // (1000) and modification (2000) differ to show which of them is reported.
    struct timeval times[2] = {{1000, 0}, {2000, 0}};
    utimes((dir_ + "/b.mp4.tmp").c_str(), times);
    WriteAll(dir_ + "/b.mp4.tpt", std::string(20, 'x'));  // too short for an id
    // Finished, with its leftover partial file beside it.
    WriteAll(dir_ + "/c.mp4", std::string(300, 'c'));
    WriteAll(dir_ + "/c.mp4.tmp", std::string(200, 'c'));
    WriteAll(dir_ + "/d.mp4.tmp", std::string(50, 'd'));  // no progress file
    WriteAll(dir_ + "/e.mp4.cfg", "stray");
    WriteAll(dir_ + "/f.mp4.del_123", "being deleted");
    // Long enough to hold an id but without a data file, so it must not add to the id list.
    WriteAll(dir_ + "/g.mp4.tpt", std::string(40, 'g'));
    // The filter turns this entry into "v.hd", and no file of that name exists, so the scan must
    // not list it. The upper-case entry below is the same case: it yields "B.MP4".
    WriteAll(dir_ + "/v.hd.mp4", "other name");
    WriteAll(dir_ + "/B.MP4.TMP", "case");
    WriteAll(dir_ + "/x.txt", "text");
    // A directory with a matching name must be skipped too.
    mkdir((dir_ + "/h.mp4").c_str(), 0755);
  }

  // Uses EXPECT throughout, because the ASSERT macros need a function returning void. A second
  // entry of the same name would silently replace the first in the map, so the count is checked
  // before the insert.
  std::map<std::string, DataFileInfo> Infos() {
    std::map<std::string, DataFileInfo> out;
    list_t* list = list_create();
    EXPECT_TRUE(dfs::GetAllDataFileInfo(dir_.c_str(), list));
    for (list_iterator_t it = list_begin(list); !list_is_end(&it); list_next(&it)) {
      EXPECT_EQ(sizeof(DataFileInfo), list_element_len(it.element));
      DataFileInfo info;
      memcpy(&info, list_element_data(it.element), sizeof(info));
      EXPECT_EQ(0u, out.count(info.name)) << "listed twice: " << info.name;
      out[info.name] = info;
    }
    list_free(list);
    return out;
  }

  testsupport::TempDir tmp_;
  std::string dir_;
};

TEST_F(DataFileScanTest, FullScanListsEveryDataFileOnce) {
  std::map<std::string, DataFileInfo> infos = Infos();
  ASSERT_EQ((std::vector<std::string>{"a.mp4", "b.mp4", "c.mp4", "d.mp4"}), [&] {
    std::vector<std::string> names;
    for (auto& kv : infos) names.push_back(kv.first);
    return names;
  }());
  const DataFileInfo& a = infos["a.mp4"];
  EXPECT_EQ(1000u, a.fileSize);
  EXPECT_EQ(1000u, a.diskSize);
  // A finished file reports no access time; only the partial ones, b and d, do.
  EXPECT_EQ(0u, a.accessTime);
  EXPECT_EQ(0x12345678u, a.tptFileId);
  const DataFileInfo& b = infos["b.mp4"];
  // The full size comes from the progress file, the disk size from the length of the partial file.
  EXPECT_EQ(100000u, b.fileSize);
  EXPECT_EQ(65536u, b.diskSize);
  EXPECT_EQ(1000u, b.accessTime);
  EXPECT_EQ(0u, b.tptFileId);
  // The finished file wins over the 200-byte partial one beside it.
  EXPECT_EQ(300u, infos["c.mp4"].fileSize);
  EXPECT_EQ(300u, infos["c.mp4"].diskSize);
  const DataFileInfo& d = infos["d.mp4"];
  // Without a progress file the full size is unknown and stays 0, while the bytes on disk still
  // count.
  EXPECT_EQ(0u, d.fileSize);
  EXPECT_EQ(50u, d.diskSize);
  EXPECT_NE(0u, d.accessTime);

  // Starts at 7 to show that the total is set and not added to.
  uint64_t bytes = 7;
  ASSERT_TRUE(dfs::GetTotalDataDiskFileSize(dir_.c_str(), bytes));
  EXPECT_EQ(1000u + 65536u + 300u + 50u, bytes);

  list_t* list = list_create();
  list_push_back(list, "old", 4);  // emptied first
  ASSERT_TRUE(dfs::GetDataFilenameListByTime(dir_.c_str(), list));
  EXPECT_EQ(4u, list_size(list));
  ASSERT_TRUE(dfs::GetAllDataFileTptFileID(dir_.c_str(), list));
  ASSERT_EQ(1u, list_size(list));
  list_iterator_t it = list_begin(list);
  // List elements are 64 bits wide although the id in the file has 32.
  EXPECT_EQ(0x12345678u, *static_cast<uint64_t*>(list_element_data(it.element)));
  EXPECT_FALSE(dfs::GetAllDataFileInfo((dir_ + "/missing").c_str(), list));
  list_free(list);
}

TEST_F(DataFileScanTest, PerFileQueriesAndDeletion) {
  uint64_t size = 9, disk = 9, atime = 0;
  EXPECT_TRUE(dfs::GetDataFileSize(dir_.c_str(), "b.mp4", size, disk, &atime));
  EXPECT_EQ(100000u, size);
  EXPECT_EQ(1000u, atime);
  EXPECT_FALSE(dfs::GetDataFileSize(dir_.c_str(), "d.mp4", size, disk, nullptr));
  EXPECT_EQ(50u, disk);  // measured before the missing progress file was found
  EXPECT_FALSE(dfs::GetDataFileSize(dir_.c_str(), "zz.mp4", size, disk, nullptr));
  EXPECT_EQ(0u, size);
  EXPECT_TRUE(dfs::IsExistDataFile(dir_.c_str(), "d.mp4"));
  // A progress file alone does not make a data file.
  EXPECT_FALSE(dfs::IsExistDataFile(dir_.c_str(), "e.mp4"));
  for (const char* hostile : {"../a.mp4", "", ".a.mp4", "x/../a.mp4"}) {
    EXPECT_FALSE(dfs::IsExistDataFile(dir_.c_str(), hostile)) << hostile;
    EXPECT_FALSE(dfs::GetDataFileSize(dir_.c_str(), hostile, size, disk, nullptr)) << hostile;
    EXPECT_FALSE(dfs::DeleteDataFile(dir_.c_str(), hostile)) << hostile;
  }

  EXPECT_TRUE(dfs::DeleteDataFile(dir_.c_str(), "a.mp4"));
  EXPECT_FALSE(Exists(dir_ + "/a.mp4"));
  EXPECT_FALSE(Exists(dir_ + "/a.mp4.tpt"));
  // As long as the finished file exists, deletion takes that file and leaves the partial and
  // progress files alone.
  WriteAll(dir_ + "/c.mp4.cfg", "stray");
  EXPECT_TRUE(dfs::DeleteDataFile(dir_.c_str(), "c.mp4"));  // the final file only
  EXPECT_TRUE(Exists(dir_ + "/c.mp4.tmp"));
  EXPECT_TRUE(Exists(dir_ + "/c.mp4.cfg"));
  EXPECT_TRUE(dfs::DeleteDataFile(dir_.c_str(), "b.mp4"));
  // No entry may even begin with the name, which covers the side files and any renamed leftover.
  for (const std::string& name : ListDir(dir_)) EXPECT_NE(0u, name.find("b.mp4")) << name;

  // An empty directory is a success with total 0; a missing one is a failure.
  testsupport::TempDir empty;
  uint64_t bytes = 5;
  EXPECT_TRUE(dfs::GetTotalDataDiskFileSize(empty.path().c_str(), bytes));
  EXPECT_EQ(0u, bytes);
  EXPECT_FALSE(dfs::GetTotalDataDiskFileSize((empty.path() + "/none").c_str(), bytes));
}

TEST(FileInfoTest, BlockGeometry) {
  struct Case {
    int64_t size;
    int format;
    int ret, num, block, last;
  };
  // Format 3 folds the remainder into the last block: 100000 holds eight blocks of 12288 with 1696
  // left over, and 12288 + 1696 = 13984. Format 1 gives the remainder a block of its own. Refused
  // input returns 22 (EINVAL) and leaves the outputs at their seeds of -1.
  const Case cases[] = {
      {3 * 32768, 1, 0, 3, 32768, 32768},
      {100000, 1, 0, 4, 32768, 1696},
      {100000, 3, 0, 8, 12288, 13984},
      {21 * 1024 * 1024, 2, 0, 168, 131072, 131072},
      {int64_t(2) << 30, 1, 0, 512, 4 << 20, 4 << 20},
      {0, 1, 22, -1, -1, -1},
      {100, 4, 22, -1, -1, -1},
  };
  for (const Case& c : cases) {
    int32_t num = -1, block = -1, last = -1;
    EXPECT_EQ(c.ret, FileInfo::CalcBlockInfoByFormat(c.size, c.format, num, block, last)) << c.size;
    EXPECT_EQ(c.num, num) << c.size;
    EXPECT_EQ(c.block, block) << c.size;
    EXPECT_EQ(c.last, last) << c.size;
  }
}

TEST(FileInfoTest, RecursiveRemovalStaysInsideTheTree) {
  testsupport::TempDir tmp;
  const std::string outside = tmp / "outside";
  const std::string tree = tmp / "video.hd";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  WriteAll(outside + "/keep", "keep");
  // Creates every missing level at once; the tree itself does not exist yet.
  ASSERT_TRUE(FileInfo::CreateDirectory((tree + "/tpt/deep/").c_str(), 0));
  WriteAll(tree + "/.property", "p");
  WriteAll(tree + "/tpt/deep/x.tpt", "t");
  // Removal must unlink the link itself and not descend through it, or "keep" would be lost.
  ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/link").c_str()));
  EXPECT_EQ(0, FileInfo::DelNoEmptyDirByRecursive(tree.c_str()));
  EXPECT_FALSE(Exists(tree));
  EXPECT_TRUE(Exists(outside + "/keep"));
  EXPECT_EQ(0, FileInfo::DelNoEmptyDirByRecursive(tree.c_str()));  // already gone
  uint64_t size = 0;
  EXPECT_EQ(0, FileInfo::GetFileSize((outside + "/keep").c_str(), size));
  EXPECT_EQ(4u, size);
}

}  // namespace
