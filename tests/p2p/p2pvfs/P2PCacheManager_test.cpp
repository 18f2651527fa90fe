/*
 * Runs the disk cache against real files in a temporary directory: loading the list of profiles,
 * evicting old files to make room, refusing bad keys and writing a file block by block.
 * P2PCacheManager keeps its list in static state and evicts from the front of it, while
 * P2PCacheImpl hands block writes to a background writer. Tests therefore drain or flush that
 * writer before they check progress or the final rename. The disk limit in GlobalInfo also
 * outlives a test and SetUp does not reset it, so a test that depends on it sets its own.
 */
#include "p2p/p2pvfs/P2PCacheManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "GlobalInfo.h"
#include "p2p/p2pvfs/P2PCacheImpl.h"
#include "p2p/p2pvfs/P2PDiskWriter.h"
#include "p2p/p2pvfs/P2PVirtualFile.h"
#include "p2p/p2pvfs/P2PVirtualFileManager.h"
#include "publiclib/Singleton.h"
#include "support/TempDir.h"

namespace {

const int64_t kMiB = 1 << 20;

// One call of the resource reporter, kept so that a test can check how many calls came and with
// which flags.
struct Report {
  std::vector<std::string> ids;
  bool full;
  bool deleted;
};
std::vector<Report> gReports;
// The reporter is a plain function without a context argument, so the calls are collected in a
// file-level vector.
void Capture(const std::vector<std::string>& ids, bool full, bool deleted) {
  gReports.push_back({ids, full, deleted});
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A sparse file of `size` bytes.
void MakeFile(const std::string& path, int64_t size) {
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  // A failed ASSERT returns from this helper only, and the calling test carries on. It also
  // requires the helper to return void.
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(0, ftruncate(fd, size));
  close(fd);
}

// A TPT side file naming file id `id` (35 bytes, little-endian fields).
void MakeTpt(const std::string& path, uint32_t id) {
  unsigned char blob[35] = {0};
  // Lowest byte first: id 77 puts 0x4D in blob[5] and leaves the next three bytes zero.
  for (int i = 0; i < 4; ++i) blob[5 + i] = (id >> (8 * i)) & 0xFF;
  blob[9] = 1;                       // one block
  blob[13] = 64;                     // of 64 KiB
  blob[15] = 0xE8, blob[16] = 0x03;  // last block 1000 bytes
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(35, write(fd, blob, 35));
  close(fd);
}

// Each test gets a new fixture and so its own temporary directory, but the manager behind it is
// shared. SetUp points the manager at the new directory and drops reports left by earlier tests.
class DiskCache : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.Sub("files");
    // Passed with a trailing slash here and without one in later calls; both forms must lead to
    // the same paths.
    ASSERT_EQ(0, P2PCacheManager::Init((dir + "/").c_str()));
    P2PCacheManager::setResourceReporter(Capture);
    gReports.clear();
  }
  // A finished data file "<key>.mp4" recorded at the end of the list.
  void AddFile(const std::string& key, int64_t size, uint32_t tpt) {
    // The file is made after Init has scanned the directory, so the profile has to be added by
    // hand. The order of AddFile calls becomes the eviction order. A tpt of 0 means no side file.
    MakeFile(dir + "/" + key + ".mp4", size);
    if (tpt != 0) MakeTpt(dir + "/" + key + ".mp4.tpt", tpt);
    P2PCacheProfile p;
    p.key = key;
    p.fileSize = size;
    p.tptFileId = tpt;
    P2PCacheManager::addP2PCacheProfile(key.c_str(), p);
  }
  // Returns keys in list order, so comparisons check the order as well as the content.
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    for (const P2PCacheProfile& p : P2PCacheManager::GetProfileList()) keys.push_back(p.key);
    return keys;
  }
  testsupport::TempDir tmp;
  std::string dir;
};

TEST_F(DiskCache, InitCreatesTheDirectoryOrAnswers4102) {
  struct stat st;
  ASSERT_EQ(0, stat(dir.c_str(), &st));
  // st_mode also holds the file type, which the mask removes.
  EXPECT_EQ(0755u, st.st_mode & 0777);
  EXPECT_EQ(2, P2PCacheManager::Init(""));
  EXPECT_EQ(2, P2PCacheManager::Init(nullptr));
  // A regular file stands where a parent directory is needed, so creating the directory must fail.
  MakeFile(tmp.Sub("plain"), 1);
  EXPECT_EQ(4102, P2PCacheManager::Init(tmp.Sub("plain/files").c_str()));
}

TEST_F(DiskCache, InitLoadsProfilesAndSkipsLongNames) {
  MakeFile(dir + "/abc.mp4", 3 * kMiB);
  MakeTpt(dir + "/abc.mp4.tpt", 77);
  MakeFile(dir + "/" + std::string(124, 'l') + ".mp4", 10);  // a 128-character name
  ASSERT_EQ(0, P2PCacheManager::Init(dir.c_str()));
  std::vector<P2PCacheProfile> list = P2PCacheManager::GetProfileList();
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("abc", list[0].key);
  EXPECT_EQ(3 * kMiB, list[0].fileSize);
  EXPECT_EQ(77u, list[0].tptFileId);
  EXPECT_EQ(1, GlobalInfo::DiskCacheFileCount.load());
  // The 10-byte file and the side file do not push the sum up to 4.
  EXPECT_EQ(3, GlobalInfo::DiskCacheSum.load());  // MiB on disk
  std::vector<uint64_t> ids;
  // Both calls share ids, so a single 77 at the end shows that the second one neither repeated nor
  // lost it.
  P2PCacheManager::GetTPTFileIDList(false, 0, 5, ids);
  P2PCacheManager::GetTPTFileIDList(false, -3, 2, ids);  // positions before the list
  EXPECT_EQ(std::vector<uint64_t>{77}, ids);
}

// The space rule over files of 1 MiB listed a, b, c, d in that order (a the
// oldest); limits in MB.
TEST_F(DiskCache, SpaceRuleTable) {
  // Files go from the front until used + new <= limit. With limit 5 and a new file of 3 MiB, 4 + 3
  // and 3 + 3 are too much and 2 + 3 fits, so a and b go. A file larger than the limit still
  // empties the list before it is refused. The 4096 MB row is 2^32 bytes, which would be 0 in 32
  // bits and evict everything.
  struct Row {
    int64_t limitMB;
    int files;        // of a, b, c, d
    int64_t newSize;  // bytes
    bool fits;
    std::vector<std::string> left;  // profiles after the rule
    // File ids as decimal text; file number i gets id 11 + i.
    std::vector<std::string> reported;
    int64_t used;
  } rows[] = {
      {4096, 4, 10 * kMiB, true, {"a", "b", "c", "d"}, {}, 4 * kMiB},  // default limit, no wrap
      {5, 4, kMiB, true, {"a", "b", "c", "d"}, {}, 4 * kMiB},          // exactly at the limit
      {5, 4, kMiB + 1, true, {"b", "c", "d"}, {"11"}, 3 * kMiB},       // one byte over: oldest goes
      {5, 4, 3 * kMiB, true, {"c", "d"}, {"11", "12"}, 2 * kMiB},
      {4, 4, 4 * kMiB, true, {}, {"11", "12", "13", "14"}, 0},
      {4, 4, 4 * kMiB + 1, false, {}, {"11", "12", "13", "14"}, 0},  // never fits
      {0, 2, 1, false, {}, {"11", "12"}, 0},
      {5, 0, 0, false, {}, {}, -1},  // size 0: refused, usedBytes untouched
  };
  const char* keys[] = {"a", "b", "c", "d"};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "limit " << row.limitMB << " new " << row.newSize);
    ASSERT_EQ(0, P2PCacheManager::Init(dir.c_str()));
    // Drops profiles that the previous row left, so that each row starts with an empty list.
    for (const std::string& key : Keys()) P2PCacheManager::delP2PCacheProfile(key.c_str());
    for (int i = 0; i < row.files; ++i) AddFile(keys[i], kMiB, 11 + i);
    GlobalInfo::setDiskCacheLimit(row.limitMB);
    gReports.clear();
    // A value the rule cannot produce, so the size 0 row can tell that it was left untouched.
    int64_t used = -1;
    EXPECT_EQ(row.fits, P2PCacheManager::hasEnoughSpaceForNewFile(row.newSize, used));
    EXPECT_EQ(row.left, Keys());
    EXPECT_EQ(row.used, used);
    if (row.reported.empty()) {
      EXPECT_TRUE(gReports.empty());
    } else {
      // All files evicted by one call arrive in one report, oldest first.
      ASSERT_EQ(1u, gReports.size());
      EXPECT_EQ(row.reported, gReports[0].ids);
      EXPECT_FALSE(gReports[0].full);
      EXPECT_TRUE(gReports[0].deleted);
    }
    for (const std::string& key : row.left) EXPECT_TRUE(Exists(dir + "/" + key + ".mp4"));
    for (int i = 0; i < row.files; ++i) {
      bool kept = std::find(row.left.begin(), row.left.end(), keys[i]) != row.left.end();
      // The side file must share the fate of its data file.
      EXPECT_EQ(kept, Exists(dir + "/" + keys[i] + ".mp4.tpt")) << keys[i];
    }
    // Survivors would otherwise be found by Init in the next row. Side files may stay, since
    // AddFile overwrites them.
    for (const char* key : keys) unlink((dir + "/" + key + ".mp4").c_str());
  }
}

// Eviction passes over a file whose virtual file is still referenced and goes on with the next
// one. With limit 3, evicting idle leaves 2 + 2 = 4 MiB, so the new file is refused. Once held
// loses its reference it goes too, and 0 + 2 fits.
TEST_F(DiskCache, ReferencedVirtualFileIsNeverEvicted) {
  AddFile("held", 2 * kMiB, 21);
  AddFile("idle", 2 * kMiB, 22);
  P2PVirtualFileManager* vfm = publiclib::Singleton<P2PVirtualFileManager>::GetInstance();
  ASSERT_NE(nullptr, vfm);
  P2PVirtualFile* held = nullptr;
  P2PVirtualFile* idle = nullptr;
  P2PVirtualFileConfig a, b;
  a.key = "held", a.fileSize = 2 * kMiB;
  b.key = "idle", b.fileSize = 2 * kMiB;
  ASSERT_EQ(0, vfm->getP2PVirtualFile(a, held, true));
  ASSERT_EQ(0, vfm->getP2PVirtualFile(b, idle, true));
  // Gives back the reference obtained above; held keeps its own until later.
  idle->decRefCounter();
  GlobalInfo::setDiskCacheLimit(3);
  int64_t used = 0;
  EXPECT_FALSE(P2PCacheManager::hasEnoughSpaceForNewFile(2 * kMiB, used));
  EXPECT_EQ(2 * kMiB, used);
  EXPECT_TRUE(Exists(dir + "/held.mp4"));
  EXPECT_TRUE(vfm->isExistP2PVirtualFile("held"));
  EXPECT_FALSE(Exists(dir + "/idle.mp4"));
  EXPECT_FALSE(vfm->isExistP2PVirtualFile("idle"));  // released before its file went
  EXPECT_EQ(std::vector<std::string>{"held"}, Keys());
  held->decRefCounter();
  EXPECT_TRUE(P2PCacheManager::hasEnoughSpaceForNewFile(2 * kMiB, used));
  EXPECT_FALSE(Exists(dir + "/held.mp4"));
}

TEST_F(DiskCache, HostileKeysAreRefused) {
  // Ample room, so a refusal below is due to the key and not to the space rule.
  GlobalInfo::setDiskCacheLimit(100);
  // Lies next to the cache directory, exactly where "../victim" would lead from inside it.
  MakeFile(tmp.Sub("victim.mp4"), 10);
  const std::string keys[] = {"",        "../victim",           "a/b",
                              ".hidden", std::string(124, 'k'), std::string("ok\0/../victim", 13)};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    // As a C string the key with an embedded NUL would shrink to the valid key "ok", so only
    // deleteP2PCache, which takes the whole std::string, is tried with it.
    if (key.size() == strlen(key.c_str())) {
      std::unique_ptr<iP2PCache> cache(P2PCacheManager::createP2PCache(kMiB, key.c_str(), 0));
      EXPECT_EQ(nullptr, cache);
    }
    // Starts non-zero to show that a refused delete sets it to 0.
    int64_t freed = 5;
    EXPECT_EQ(1, P2PCacheManager::deleteP2PCache(key, freed));
    EXPECT_EQ(0, freed);
  }
  EXPECT_EQ(nullptr, P2PCacheManager::createP2PCache(kMiB, nullptr, 0));
  EXPECT_TRUE(Exists(tmp.Sub("victim.mp4")));
  // The longest key that fits "<key>.mp4" is taken.
  std::unique_ptr<iP2PCache> longest(
      P2PCacheManager::createP2PCache(kMiB, std::string(123, 'k').c_str(), 0));
  EXPECT_NE(nullptr, longest);
  // Just the accepted key was recorded; the refused ones left no profile.
  EXPECT_EQ(1u, Keys().size());
}

TEST_F(DiskCache, ExistingFilesSkipTheSpaceRule) {
  MakeFile(dir + "/done.mp4", 4096);
  MakeFile(dir + "/part.mp4.tmp", 0);
  MakeFile(dir + "/part.mp4.cfg", 0);
  GlobalInfo::setDiskCacheLimit(0);  // nothing new fits
  EXPECT_EQ(nullptr, P2PCacheManager::createP2PCache(kMiB, "new", 0));
  std::unique_ptr<iP2PCache> done(P2PCacheManager::createP2PCache(kMiB, "done", 0));
  std::unique_ptr<iP2PCache> part(P2PCacheManager::createP2PCache(kMiB, "part", 0));
  ASSERT_NE(nullptr, done);
  ASSERT_NE(nullptr, part);
  EXPECT_TRUE(done->isFileFinishDownloadOnCache());
  // The size comes from the file on disk, not from the 1 MiB passed in.
  EXPECT_EQ(4096, done->getCacheFileSize());
  // Opening files that already exist adds no profile.
  EXPECT_TRUE(Keys().empty());
  // Taken after both caches were opened and compared as a difference, because the counter is
  // global.
  int errors = GlobalInfo::CacheErrorCounter.load();
  EXPECT_TRUE(done->isBlockCompleteOnCache(0));
  char buf[16];
  int n = 0;
  // Reads up to the very end: 4080 + 16 = 4096.
  EXPECT_EQ(0, done->readData(4080, buf, 16, n));
  EXPECT_EQ(16, n);
  EXPECT_EQ(1, part->readData(0, buf, 16, n));  // its progress file is unusable
  EXPECT_EQ(errors + 1, GlobalInfo::CacheErrorCounter.load());
}

TEST_F(DiskCache, NewFileIsRecordedAndWrittenBlockByBlock) {
  GlobalInfo::setDiskCacheLimit(100);
  std::unique_ptr<iP2PCache> cache(P2PCacheManager::createP2PCache(2 * kMiB, "two", 0));
  ASSERT_NE(nullptr, cache);
  // The profile exists before a single byte is written.
  EXPECT_EQ(std::vector<std::string>{"two"}, Keys());
  // 2 MiB: 64 disk blocks of 32 KiB, the last one whole.
  ASSERT_EQ(0, cache->setFileSize(2 * kMiB));
  std::vector<char> block(32 * 1024, 'x');
  int written = 0;
  // Block 1 goes first, so the first gap is still at offset 0. Only when block 0 follows does the
  // gap move to 64 KiB.
  EXPECT_EQ(0, cache->writeData(32 * 1024, block.data(), int(block.size()), written));
  EXPECT_EQ(int(block.size()), written);
  // writeData returns before the block counts as done, so the progress is read only after the
  // queue is empty.
  P2PDiskWriter::Instance().Drain();
  int64_t offset = -1;
  EXPECT_EQ(0, cache->getUnFinishBlockOffset(offset));
  EXPECT_EQ(0, offset);
  EXPECT_EQ(0, cache->writeData(0, block.data(), int(block.size()), written));
  P2PDiskWriter::Instance().Drain();
  EXPECT_EQ(0, cache->getUnFinishBlockOffset(offset));
  EXPECT_EQ(64 * 1024, offset);
  EXPECT_EQ(2, cache->writeData(-1, block.data(), 10, written));
  EXPECT_EQ(1, cache->writeData(100, block.data(), 10, written));  // not on a block boundary
  for (int i = 2; i < 63; ++i)
    ASSERT_EQ(0, cache->writeData(int64_t(i) * 32768, block.data(), 32768, written)) << i;
  // Holds without a drain, since block 63 has not been handed over and the file cannot be
  // finished.
  EXPECT_TRUE(Exists(dir + "/two.mp4.tmp"));
  EXPECT_EQ(0, cache->writeData(63 * 32768, block.data(), 32768, written));
  // The writer renames the file once it wrote the last block.
  P2PDiskWriter::Instance().Drain();
  EXPECT_TRUE(Exists(dir + "/two.mp4"));
  EXPECT_FALSE(Exists(dir + "/two.mp4.tmp"));
  EXPECT_FALSE(Exists(dir + "/two.mp4.cfg"));
  // For a finished file the call still returns 0 but leaves the offset alone, so a caller must ask
  // isFileFinishDownloadOnCache to tell the two cases apart.
  offset = 123;
  EXPECT_EQ(0, cache->getUnFinishBlockOffset(offset));
  EXPECT_EQ(123, offset);
  EXPECT_TRUE(cache->isFileFinishDownloadOnCache());
}

TEST(DiskCacheImpl, UnfinishedOffsetOfThreeMiBFile) {
  // Declared before the cache and so destroyed after it, which keeps the directory in place while
  // the cache closes.
  testsupport::TempDir tmp;
  P2PCacheImpl cache;
  ASSERT_EQ(0, cache.Init(tmp.path().c_str(), "v"));
  ASSERT_EQ(0, cache.setFileSize(3 * kMiB));
  std::vector<char> block(64 * 1024, 'y');
  int written = 0;
  for (int i = 9; i >= 0; --i)  // out of order
    ASSERT_EQ(0, cache.writeData(int64_t(i) * 65536, block.data(), 65536, written));
  cache.flush();
  int64_t offset = 0;
  EXPECT_EQ(0, cache.getUnFinishBlockOffset(offset));
  // Ten blocks of 65536 bytes, whatever their order, put the first gap at 10 * 65536 = 655360.
  EXPECT_EQ(655360, offset);
  EXPECT_EQ(0, cache.setTPT("blob", 4));
  char buf[8];
  int len = 0;
  EXPECT_EQ(0, cache.getTPT(buf, sizeof(buf), len));
  EXPECT_EQ(std::string("blob"), std::string(buf, size_t(len)));
  // The full size set at the start, although only 640 KiB were written.
  EXPECT_EQ(3 * kMiB, cache.getCacheFileSize());
}

// Before a successful Init the int calls return 1, the queries answer false and the size is -1, so
// a caller sees an error instead of a crash. A null directory is told apart by 2.
TEST(DiskCacheImpl, WithoutDataFileEveryCallFails) {
  P2PCacheImpl cache;
  char buf[4];
  int n = 0;
  int64_t offset = 9;
  EXPECT_EQ(1, cache.setFileSize(10));
  EXPECT_EQ(1, cache.writeData(0, buf, 4, n));
  EXPECT_EQ(1, cache.readData(0, buf, 4, n));
  EXPECT_EQ(1, cache.getTPT(buf, 4, n));
  EXPECT_EQ(1, cache.setTPT(buf, 4));
  EXPECT_EQ(1, cache.getUnFinishBlockOffset(offset));
  EXPECT_FALSE(cache.isBlockCompleteOnCache(0));
  EXPECT_FALSE(cache.isFileFinishDownloadOnCache());
  EXPECT_EQ(-1, cache.getCacheFileSize());
  EXPECT_EQ(2, cache.Init(nullptr, "k"));
}

}  // namespace
