/*
 * Exercises StorageSystem and the VFS registry on real temporary directories, checking return
 * codes, the files left on disk and the printed log. A name filter decides which directory entries
 * a scan registers; registered ids can then be opened, deleted or washed. VFS hands out one
 * StorageSystem per root and remembers a default. The washing tests build videos with chosen sizes
 * and times, scan them, call WashCache and compare what is left, so the files must exist before
 * InitFileDiskSys runs.
 */
#include "storage/StorageSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "storage/FileInfo.h"
#include "storage/PropertyFile.h"
#include "storage/StorageTestUtil.h"
#include "storage/VFS.h"
#include "support/TempDir.h"

using storagetest::Exists;
using storagetest::ListDir;
using storagetest::StdoutOf;
using storagetest::WriteAll;

namespace {

TEST(StorageSystemNameFilter, Cases) {
  struct Case {
    const char* name;
    bool dir;
    bool match;
    const char* id;
  };
  // The ".tmp" of an unfinished file is cut off before the extension is judged, so "b.mp4.tmp"
  // yields "b.mp4" while "abc.tmp" has no extension left. For directories ".tmp" is not cut. A
  // rejected name clears id when there is text before a dot, but leaves it alone when the dot
  // comes first or is absent.
  const Case cases[] = {
      {"a.mp4", false, true, "a.mp4"},     {"b.mp4.tmp", false, true, "b.mp4"},
      {"v.hd", true, true, "v.hd"},        {"s.HLS", true, true, "s.HLS"},
      {"clip.tmp", true, false, ""},       {"x.txt", false, false, ""},
      {"abc.tmp", false, false, ""},       {".mp4", false, false, "untouched"},
      {"noext", true, false, "untouched"},
  };
  for (const Case& c : cases) {
    std::string id = "untouched";
    EXPECT_EQ(c.match, StorageSystem::__isMatchFilename(c.name, strlen(c.name), c.dir, id))
        << c.name;
    EXPECT_EQ(c.id, id) << c.name;
  }
}

class StorageSystemTest : public ::testing::Test {
 protected:
  // Symbolic links in the temporary path are resolved, because the tests compare root_ with the
  // directory text in the scan's log.
  void SetUp() override {
    char resolved[PATH_MAX];
    ASSERT_NE(nullptr, realpath(tmp_.path().c_str(), resolved));
    root_ = resolved;
  }
  std::vector<std::string> Ids(StorageSystem& s) {
    std::vector<std::string> ids;
    s.GetAllResourceID(ids);
    return ids;
  }
  testsupport::TempDir tmp_;
  std::string root_;
};

TEST_F(StorageSystemTest, ScanRegistersFilesAndVideoDirectories) {
  WriteAll(root_ + "/a.mp4", "a");
  WriteAll(root_ + "/b.mp4.tmp", "b");
  WriteAll(root_ + "/x.txt", "x");
  WriteAll(root_ + "/.hidden", "h");
  mkdir((root_ + "/v.hd").c_str(), 0755);
  mkdir((root_ + "/clip.tmp").c_str(), 0755);
  StorageSystem s;
  std::string out = StdoutOf([&] { EXPECT_EQ(0, s.InitFileDiskSys(root_.c_str())); });
  std::vector<std::string> ids = Ids(s);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ((std::vector<std::string>{"a.mp4", "b.mp4", "v.hd"}), ids);
  // Rejected entries are logged by name, but the hidden file is passed over without a line.
  EXPECT_NE(std::string::npos, out.find("StorageSystem::ScanResourceDir not match d_name:x.txt\n"));
  EXPECT_NE(std::string::npos,
            out.find("StorageSystem::ScanResourceDir not match d_name:clip.tmp\n"));
  EXPECT_EQ(std::string::npos, out.find(".hidden"));
  EXPECT_NE(
      std::string::npos,
      out.find("StorageSystem::ScanResourceDir LoadResource err:0 format:2 name:v.hd saveDir:" +
               root_ + "\n"));
  Resource* r = nullptr;
  // The id is already registered, so the differing format and directory are ignored and the
  // existing resource comes back with success.
  ASSERT_EQ(0, s.AddResource(eFileFormat_ClipDir, "a.mp4", "/elsewhere", r));
  EXPECT_EQ(eFileFormat_MP4, r->GetFormat());  // the registered one
  EXPECT_EQ(3u, Ids(s).size());
  bool loaded = false;
  EXPECT_EQ(0, s.IsLoad("v.hd", loaded));
  EXPECT_TRUE(loaded);
  EXPECT_EQ(0, s.RemoveResource("v.hd"));
  // 60002 is the answer for an id that is not registered, here because the line above has just
  // removed it.
  EXPECT_EQ(60002, s.RemoveResource("v.hd"));
}

TEST_F(StorageSystemTest, DeleteOfVideosOpenFilesAndHostileIds) {
  StorageSystem s;
  s.InitFileDiskSys(root_.c_str());
  DataFile* f = nullptr;
  // The root was empty at the scan, so v.hd is not registered yet: OpenFile registers the resource
  // on demand and opens the clip inside it.
  ASSERT_EQ(0, s.OpenFile(eFileFormat_ClipDir, "v.hd", root_.c_str(), 3, "c3.mp4", f));
  ASSERT_EQ(0, f->SetFileSize(4, 1, 4, 4));
  EXPECT_TRUE(Exists(root_ + "/v.hd/c3.mp4.tmp"));
  // 60007 is the in-use error. The refusal comes before anything is removed, so the clip is still
  // there and the same delete succeeds once the file is closed.
  EXPECT_EQ(60007, s.Delete("v.hd"));  // a data file is still open
  EXPECT_TRUE(Exists(root_ + "/v.hd/c3.mp4.tmp"));
  ASSERT_EQ(0, s.CloseFile(f));
  EXPECT_TRUE(Exists(root_ + "/v.hd/.property"));
  ASSERT_EQ(0, s.Delete("v.hd"));
  EXPECT_FALSE(Exists(root_ + "/v.hd"));
  EXPECT_EQ("StorageSystem::Delete res:<v.hd> not load!\n",
            StdoutOf([&] { EXPECT_EQ(60002, s.Delete("v.hd")); }));

  // For a single-file video the data file lies directly in the root. Its delete must also take the
  // unfinished data and the TPT data along, which the empty listing below confirms.
  ASSERT_EQ(0, s.OpenFile(eFileFormat_MP4, "a.mp4", root_.c_str(), 9, "a.mp4", f));
  ASSERT_EQ(0, f->SetFileSize(4, 1, 4, 4));
  ASSERT_EQ(0, f->WriteTPT("t", 1));
  ASSERT_EQ(0, s.CloseFile(f));
  ASSERT_EQ(0, s.Delete("a.mp4"));
  EXPECT_TRUE(ListDir(root_).empty());

  // Ids that would leave the storage root never reach the file system.
  const std::string outside = tmp_ / "../storage_outside_keep";
  // Empty, dot-only, slash-containing and extension-only ids get 22 (EINVAL) from all three entry
  // points, and none of them ends up registered.
  const char* const hostile[] = {"", "..", ".", "../x.hd", "a/b.hd", ".hd"};
  for (const char* id : hostile) {
    Resource* r = nullptr;
    EXPECT_EQ(22, s.AddResource(eFileFormat_ClipDir, id, root_.c_str(), r)) << id;
    EXPECT_EQ(22, s.OpenFile(eFileFormat_ClipDir, id, root_.c_str(), 1, "c.mp4", f)) << id;
    EXPECT_EQ(22, s.Delete(id)) << id;
  }
  EXPECT_TRUE(Ids(s).empty());
  EXPECT_TRUE(ListDir(root_).empty());
  EXPECT_TRUE(Exists(root_ + "/.."));
}

TEST(VFSTest, RegistryAndDefault) {
  testsupport::TempDir a, b;
  WriteAll(a / "x.mp4", "x");
  VFS::Init();
  StorageSystem* first = nullptr;
  std::string out = StdoutOf([&] { first = VFS::InitVFS(a.path().c_str()); });
  ASSERT_NE(nullptr, first);
  out += StdoutOf([&] { EXPECT_EQ(first, VFS::InitVFS(a.path().c_str())); });
  // Counts load messages over both InitVFS calls. The root holds one video, so a second scan would
  // make it 2.
  size_t scans = 0;
  for (size_t at = out.find("LoadResource"); at != std::string::npos;
       at = out.find("LoadResource", at + 1))
    ++scans;
  EXPECT_EQ(1u, scans);  // scanned once
  StorageSystem* second = VFS::InitVFS(b.path().c_str());
  ASSERT_NE(nullptr, second);
  EXPECT_NE(first, second);

  // The steps run in order and build on each other: expectDefault is the default after this step
  // and those before it. run is a plain function pointer, which a lambda converts to only when it
  // captures nothing, so the two roots are passed as parameters.
  struct Step {
    const char* what;
    bool (*run)(const std::string& a, const std::string& b);
    StorageSystem* expectDefault;
  };
  const Step steps[] = {
      {"first root is the default", [](const std::string&, const std::string&) { return true; },
       first},
      {"unknown root",
       [](const std::string&, const std::string&) {
         return !VFS::SetCurrentVFS("/never/registered");
       },
       first},
      {"switch",
       [](const std::string&, const std::string& b) { return VFS::SetCurrentVFS(b.c_str()); },
       second},
      {"deinit of the default",
       [](const std::string&, const std::string& b) {
         VFS::DeinitVFS(b.c_str());
         return true;
       },
       nullptr},
  };
  for (const Step& s : steps) {
    EXPECT_TRUE(s.run(a.path(), b.path())) << s.what;
    EXPECT_EQ(s.expectDefault, VFS::GetVFS(nullptr)) << s.what;
  }
  // The first root is still registered, since SetCurrentVFS accepts it two lines below, yet asking
  // with its path gives null while there is no default.
  EXPECT_EQ(nullptr, VFS::GetVFS(a.path().c_str()));
  EXPECT_EQ(nullptr, VFS::InitVFS(nullptr));
  EXPECT_TRUE(VFS::SetCurrentVFS(a.path().c_str()));
  VFS::DeinitVFS(a.path().c_str());
  EXPECT_EQ(nullptr, VFS::GetVFS(nullptr));
}

// ---- washing ----

constexpr int64_t kMiB = 1024 * 1024;

// One cached video to build. For a file, mib is its length and atime its file times; for a
// directory, both go into the property file, whose file times are set to atime as well.
struct Video {
  const char* id;
  bool dir;
  int64_t mib;
  int64_t atime;
  uint32_t version = 1;  // of a directory's property file
};

// Sets access and modification time alike, in whole seconds. The status-change time cannot be set
// this way and stays at the moment of the call.
void SetTimes(const std::string& path, int64_t t) {
  struct timeval times[2] = {{time_t(t), 0}, {time_t(t), 0}};
  ASSERT_EQ(0, utimes(path.c_str(), times));
}

// Builds a video without writing its data: a file is a sparse hole of the wanted length, and a
// directory gets nothing but a property file that claims the size. Failed ASSERTs return from this
// helper, not from the calling test.
void MakeVideo(const std::string& root, const Video& v) {
  std::string path = root + "/" + v.id;
  if (!v.dir) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, v.mib * kMiB));  // sparse
    close(fd);
    SetTimes(path, v.atime);
    return;
  }
  ASSERT_EQ(0, mkdir(path.c_str(), 0755));
  std::string prop = path + "/.property";
  ASSERT_EQ(0, __write_property_file(prop.c_str(), v.mib * kMiB, v.atime, {}));
  if (v.version != 1) {
    int fd = open(prop.c_str(), O_WRONLY);
    uint8_t version[4] = {0, 0, 0, uint8_t(v.version)};
    // The version is the big-endian number at offset 16, after the magic. Any value but 1 makes
    // the file foreign to the reader, while the total and time behind it stay in place.
    ASSERT_EQ(4, pwrite(fd, version, 4, 16));
    close(fd);
  }
  // Comes last, because the writes above move the modification time to now.
  SetTimes(prop, v.atime);
}

TEST(WashCacheTest, Table) {
  // One washing run. A negative reserveMiB means no size limit and a negative expire no age limit.
  // left lists the names still in the root afterwards, and totalMiB is compared only when
  // reserveMiB is not negative.
  struct Case {
    const char* what;
    std::vector<Video> videos;
    std::vector<std::string> excluded;
    const char* reserveId;
    int64_t reserveMiB;
    int64_t expire;
    const char* keepOpen;  // an id whose data file stays open
    std::set<std::string> left;
    int64_t totalMiB;
  };
  // Expiry runs first and deletes what is older than expire; time 10 with expire 10 stays. Then
  // the oldest candidates go until the total fits: 60 + 50 + 40 = 150 exceeds 100, so a.mp4 goes
  // and 90 is left. Excluded ids take no part: x.mp4 with 50 is not counted, but y.mp4 with 10
  // exceeds the limit of 5 and goes. If deleting busy.hd fails, its 30 still count: 30 + 10
  // exceeds 35, so b.mp4 goes and 30 remains.
  const Case cases[] = {
      {"oldest goes until the rest fits",
       {{"a.mp4", false, 60, 1}, {"b.mp4", false, 50, 2}, {"c.hd", true, 40, 3}},
       {},
       nullptr,
       100,
       -1,
       nullptr,
       {"b.mp4", "c.hd"},
       90},
      {"equal times: the larger first",
       {{"s.mp4", false, 10, 5}, {"l.mp4", false, 20, 5}},
       {},
       nullptr,
       25,
       -1,
       nullptr,
       {"s.mp4"},
       10},
      {"reserve 0 deletes every candidate, not the reserved id",
       {{"a.mp4", false, 1, 1}, {"b.hd", true, 2, 2}, {"r.mp4", false, 3, 3}},
       {},
       "r.mp4",
       0,
       -1,
       nullptr,
       {"r.mp4"},
       3},
      {"expiry first, the reserved id included",
       {{"old.mp4", false, 5, 9}, {"r.mp4", false, 5, 3}, {"new.hd", true, 5, 10}},
       {},
       "r.mp4",
       100,
       10,
       nullptr,
       {"new.hd"},
       5},
      {"a foreign property file counts as unused and empty",
       {{"f.hd", true, 7, 50, 2}, {"k.mp4", false, 1, 60}},
       {},
       nullptr,
       -1,
       10,
       nullptr,
       {"k.mp4"},
       0},
      {"a foreign property file is a size-0 candidate",
       {{"f.hd", true, 7, 50, 2}, {"k.mp4", false, 1, 60}},
       {},
       nullptr,
       100,
       -1,
       nullptr,
       {"k.mp4"},
       1},
      {"an excluded id is neither counted nor deleted",
       {{"x.mp4", false, 50, 1}, {"y.mp4", false, 10, 2}},
       {"x.mp4"},
       nullptr,
       5,
       2,
       nullptr,
       {"x.mp4"},
       0},
      // Given in no order: each one is still found and kept.
      {"several excluded ids in no order",
       {{"z.mp4", false, 50, 1},
        {"m.hd", true, 50, 1},
        {"b.mp4", false, 50, 1},
        {"q.mp4", false, 10, 2},
        {"d.mp4", false, 10, 3}},
       {"z.mp4", "m.hd", "b.mp4"},
       nullptr,
       0,
       2,
       nullptr,
       {"z.mp4", "m.hd", "b.mp4"},
       0},
      {"a failed expiry delete keeps the video counted",
       {{"busy.hd", true, 30, 1}, {"b.mp4", false, 10, 20}},
       {},
       nullptr,
       35,
       10,
       "busy.hd",
       {"busy.hd"},
       30},
      {"an empty video goes even when the total fits",
       {{"e.mp4", false, 0, 9}, {"b.mp4", false, 10, 1}},
       {},
       nullptr,
       100,
       -1,
       nullptr,
       {"b.mp4"},
       10},
  };
  for (const Case& c : cases) {
    testsupport::TempDir tmp;
    char resolved[PATH_MAX];
    ASSERT_NE(nullptr, realpath(tmp.path().c_str(), resolved));
    const std::string root = resolved;
    // Status-change times cannot be set: build the fixture within one second
    // so that they never decide the order.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Clears what an earlier attempt left. Names are handed to both calls, so directories and
      // plain files are covered without asking which is which.
      for (const std::string& name : ListDir(root)) {
        std::string path = root + "/" + name;
        FileInfo::DelNoEmptyDirByRecursive(path.c_str());
        unlink(path.c_str());
      }
      time_t start = time(nullptr);
      for (const Video& v : c.videos) MakeVideo(root, v);
      // Start and end in the same second mean that all status-change times are equal in whole
      // seconds. After three attempts the last fixture is used as it is.
      if (time(nullptr) == start) break;
    }
    StorageSystem s;
    StdoutOf([&] { s.InitFileDiskSys(root.c_str()); });
    DataFile* open = nullptr;
    if (c.keepOpen != nullptr) {
      ASSERT_EQ(0, s.OpenFile(eFileFormat_ClipDir, c.keepOpen, root.c_str(), 1, "c1.mp4", open));
      // The open may have touched the property file, so its times go back to 1. The video then
      // still counts as expired, and its delete is attempted and fails.
      SetTimes(root + "/" + c.keepOpen + "/.property", 1);
    }
    // WashCache takes a pointer to a non-const vector, and the table is const, so it gets a copy.
    std::vector<std::string> excluded = c.excluded;
    int64_t total = -1;
    std::string out = StdoutOf([&] {
      EXPECT_EQ(0, s.WashCache(root.c_str(), &excluded, c.reserveId, &total, c.reserveMiB * kMiB,
                               c.expire))
          << c.what;
    });
    std::vector<std::string> names = ListDir(root);
    EXPECT_EQ(c.left, std::set<std::string>(names.begin(), names.end())) << c.what << "\n" << out;
    // Without a size limit the total is not checked, so the 0 in such a row means nothing.
    if (c.reserveMiB >= 0) {
      EXPECT_EQ(c.totalMiB * kMiB, total) << c.what;
    }
    EXPECT_NE(std::string::npos, out.find("StorageSystem::WashCache start reseverCacheSize:"))
        << c.what;
    // Releases the open file before s is destroyed at the end of the round; s in turn goes before
    // the temporary directory, which was declared earlier.
    if (open != nullptr) s.CloseFile(open);
  }
  StorageSystem s;
  // With neither a size limit nor an age limit there is nothing to wash by, which is refused with
  // EINVAL. A directory that does not exist gives ENOENT.
  EXPECT_EQ(22, s.WashCache("/tmp", nullptr, nullptr, nullptr, -1, -1));
  EXPECT_EQ(2, s.WashCache("/nonexistent/dir", nullptr, nullptr, nullptr, 0, -1));
}

}  // namespace
