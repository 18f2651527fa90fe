/*
 * Drives the whole cache system through its public interface: instances are looked up by database
 * path, caches are opened by id, and handles are written, read and closed. The parameterised
 * fixture runs each of its tests once with synchronous and once with asynchronous block writing,
 * on a fresh temporary directory. Two further tests stand outside it, one for an index that cannot
 * be opened and one that kills a writing process and inspects what survives. Data is checked
 * against a pattern computed from the file offset, so a block stored at the wrong place shows up
 * as a mismatch.
 */
#include "media_cache_system/iMediaCacheSystem.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "GlobalInfo.h"
#include "media_cache_system/CacheTestUtil.h"
#include "media_cache_system/MCSError.h"
#include "media_cache_system/iMediaCacheSystemImp.h"
#include "publiclib/pi/file/piPath.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace NXMediaCacheSystem {
namespace {

using mcstest::Pattern;
using mcstest::WritePattern;

const int64_t KiB = 1024;

// The parameter is the asynchronous write flag, passed both to the system's configuration and to
// each cache request built by Config.
class MediaCacheSystem : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    MCSConfig cfg;
    cfg.dbPath = dir / "db/mcs.db";
    cfg.useAsynWriteFile = GetParam();
    ASSERT_EQ(mcsInit(&cfg, &mcs), errOK);
  }
  // The pointer is null when a test gave up its instance and did not open another, and mcsDeInit
  // rejects null.
  void TearDown() override {
    if (mcs != nullptr) {
      EXPECT_EQ(mcsDeInit(&mcs), errOK);
    }
  }
  CacheConfig Config(const std::string& id, int64_t size, int fileType = 0) {
    CacheConfig c = mcstest::Config(dir.path(), id, size, GetParam());
    c.fileType = fileType;
    return c;
  }
  // The expected result is a parameter so that conflict cases can use the same helper; for those
  // the returned handle is not meant to be used.
  iCache* Open(const CacheConfig& c, int expect = errOK) {
    iCache* h = nullptr;
    EXPECT_EQ(mcs->Open(h, c), expect) << c.cacheId;
    return h;
  }
  // The count goes in as the wanted length and comes back as the length delivered. The string is
  // cut to it, so a short read cannot pass as a full one padded with zeros.
  std::string Read(iCache* h, int64_t offset, int len, int* count) {
    std::string buf(static_cast<size_t>(len), '\0');
    *count = len;
    h->Read(offset, *count, &buf[0], len);
    buf.resize(static_cast<size_t>(*count > 0 ? *count : 0));
    return buf;
  }

  testsupport::TempDir dir;
  iMediaCacheSystem* mcs = nullptr;
};

TEST_P(MediaCacheSystem, RegistryByPath) {
  MCSConfig cfg;
  mcs->GetMCSConfig(cfg);
  EXPECT_EQ(cfg.dbPath, dir / "db/mcs.db");
  cfg.useAsynWriteFile = !cfg.useAsynWriteFile;  // ignored for a known path
  iMediaCacheSystem* same = nullptr;
  // The path alone selects the instance, so this returns the one from SetUp. There is no second
  // instance to release: a single mcsDeInit ends it for both pointers.
  ASSERT_EQ(mcsInit(&cfg, &same), errOK);
  EXPECT_EQ(same, mcs);
  EXPECT_EQ(mcsDeInit(&same), errOK);
  EXPECT_EQ(same, nullptr);
  EXPECT_EQ(mcsDeInit(&same), errParamInvalid);
  // mcs now points at the deleted instance; forget it.
  mcs = nullptr;
  // Built directly and not through mcsInit, so the registry has no entry for it and mcsDeInit must
  // refuse it. It lives on the stack, where deleting it would be an error.
  iMediaCacheSystemImp unregistered;
  iMediaCacheSystem* loose = &unregistered;
  EXPECT_EQ(mcsDeInit(&loose), errMcsNotFound);
  ASSERT_EQ(mcsInit(&cfg, &mcs), errOK);
}

TEST_P(MediaCacheSystem, HandlesShareOneCacheUntilTheLastClose) {
  // With 32 KiB blocks, the 40 KiB written below fill block 0 and leave 8 KiB in block 1. The open
  // cache serves all 40 from memory and disk, but after the last close only the 32 KiB of the full
  // block count.
  const CacheConfig c = Config("v", 64 * KiB);
  iCache* h1 = Open(c);
  iCache* h2 = Open(c);
  ASSERT_NE(h1, nullptr);
  EXPECT_EQ(h1, h2);
  ASSERT_EQ(WritePattern(h1, 0, 40 * KiB), errOK);
  EXPECT_EQ(mcs->Close(h1), errOK);
  EXPECT_EQ(h1, nullptr);
  int count = 0;
  EXPECT_EQ(Read(h2, 0, 40 * KiB, &count), Pattern(0, 40 * KiB));  // still open, memory kept
  EXPECT_EQ(mcs->Close(h2), errOK);
  // Closed: the full block reached the disk, the partial one is missing.
  CacheProfile p;
  ASSERT_EQ(mcs->GetCacheProfile(p, "v"), errOK);
  EXPECT_EQ(p.downloadedSize, 32 * KiB);
  // An address that was never handed out as a handle. Close has to recognise this without using
  // the object behind it, and leaves the pointer as it was, whereas a successful close sets it to
  // null.
  iCache* bogus = reinterpret_cast<iCache*>(&p);
  EXPECT_EQ(mcs->Close(bogus), errParamInvalid);
  EXPECT_EQ(bogus, reinterpret_cast<iCache*>(&p));
  iCache* none = nullptr;
  EXPECT_EQ(mcs->Close(none), errParamInvalid);
}

TEST_P(MediaCacheSystem, ConflictsReplacementAndVanishedFiles) {
  iCache* h1 = Open(Config("v", 64 * KiB));
  ASSERT_EQ(WritePattern(h1, 0, 32 * KiB), errOK);
  // The id is already open with file type 0. A different type or a different path is refused,
  // while a different size, further down, replaces the cache.
  Open(Config("v", 64 * KiB, 3), errCacheConflict);
  CacheConfig elsewhere = Config("v", 64 * KiB);
  elsewhere.targetPath = dir / "other";
  Open(elsewhere, errCacheConflict);
  // Neither path nor size is given, so there is nothing to disagree with and the request joins the
  // open cache.
  CacheConfig shared;
  shared.cacheId = "v";
  shared.useAsynWriteFile = GetParam();
  iCache* h2 = Open(shared);
  EXPECT_EQ(h2, h1);

  // Another size: the old cache and its file go, a new empty one opens.
  iCache* h3 = Open(Config("v", 96 * KiB));
  ASSERT_NE(h3, nullptr);
  EXPECT_NE(h3, h1);
  EXPECT_EQ(h3->FileSize(), 96 * KiB);
  EXPECT_EQ(h3->DownloadedSize(), 0);
  // The old handles still point at the old, deleted cache.
  EXPECT_EQ(WritePattern(h1, 32 * KiB, 1024), errFileIsClosed);
  // Two opens returned the same pointer, so the replaced cache still needs two closes. They must
  // be matched by handle and not by id, because "v" now names the new cache.
  EXPECT_EQ(mcs->Close(h1), errOK);
  EXPECT_EQ(mcs->Close(h2), errOK);
  // Closing them did not close the new cache.
  ASSERT_EQ(WritePattern(h3, 0, 32 * KiB), errOK);
  int count = 0;
  EXPECT_EQ(Read(h3, 0, 32 * KiB, &count), Pattern(0, 32 * KiB));
  EXPECT_EQ(mcs->Close(h3), errOK);
  // The close before this one set h3 to null, so this is the null case and not a second release.
  EXPECT_EQ(mcs->Close(h3), errParamInvalid);

  // A closed id whose data file was removed opens fresh.
  ASSERT_TRUE(publiclib::piDeleteFile((dir / "files/v").c_str()));
  // The index row still marks block 0 as finished from the earlier close. Open must notice that
  // the file is gone and drop that mark, or reads would be promised data that no longer exists.
  iCache* h4 = Open(Config("v", 96 * KiB));
  EXPECT_EQ(h4->DownloadedSize(), 0);
  EXPECT_FALSE(h4->IsBlockFinishWrite(0));
  EXPECT_EQ(mcs->Close(h4), errOK);
}

TEST_P(MediaCacheSystem, DeleteMoveTagsAndProfiles) {
  std::map<std::string, CacheProfile> all;
  EXPECT_EQ(mcs->GetAllCacheProfile(all), errOK);
  EXPECT_TRUE(all.empty());
  // An empty result is an error when filtering by tag, but a success when listing everything as
  // above.
  EXPECT_EQ(mcs->GetCacheProfileByTag(all, 3), errRecordNotFound);
  EXPECT_EQ(mcs->Delete("nope", true), errCacheNotFound);
  EXPECT_EQ(mcs->Delete(nullptr, true), errParamInvalid);
  EXPECT_EQ(mcs->Move("nope", "/tmp/x"), errCacheNotFound);
  EXPECT_EQ(mcs->SetCacheTag(1, "nope"), errSqlNotEffect);
  EXPECT_FALSE(mcs->IsExist(nullptr));

  for (const char* id : {"a", "b", "c"}) {
    iCache* h = Open(Config(id, 32 * KiB, id[0] == 'c' ? 2 : 0));
    ASSERT_EQ(WritePattern(h, 0, 32 * KiB), errOK);
    // "c" stays open and has file type 2, which the tag, size and move checks below rely on. It is
    // still open when TearDown releases the system.
    if (id[0] != 'c') {
      EXPECT_EQ(mcs->Close(h), errOK);
    }
    usleep(5000);  // distinct creation times
  }
  EXPECT_TRUE(mcs->IsExist("a"));
  EXPECT_EQ(mcs->SetCacheTag(7, "a"), errOK);
  EXPECT_EQ(mcs->SetCacheTag(7, "c"), errOK);  // open: the cache and its row
  ASSERT_EQ(mcs->GetCacheProfileByTag(all, 7), errOK);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all["c"].tag, 7);
  // Asks for two rows, newest first, and gets "b" and "c". The map still held "a" and "c" from the
  // tag query, so a size of 2 without "a" also shows that old entries are cleared.
  ASSERT_EQ(mcs->GetCacheProfiles_OrderByCreateTime(false, 0, 2, all), errOK);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.count("b") + all.count("c"), 2u);
  int64_t total = 0;
  ASSERT_EQ(mcs->GetAllCacheFilesize(total), errOK);
  EXPECT_EQ(total, 96 * KiB);

  // Move: an open cache of another file type conflicts; a closed one moves.
  EXPECT_EQ(mcs->Move("c", (dir / "m/c").c_str()), errCacheConflict);
  // Nothing has created the directory "m" so far, so the move has to make it before the file can
  // go there.
  ASSERT_EQ(mcs->Move("a", (dir / "m/a").c_str()), errOK);
  CacheProfile p;
  ASSERT_EQ(mcs->GetCacheProfile(p, "a"), errOK);
  EXPECT_EQ(p.targetPath, dir / "m/a");
  EXPECT_EQ(p.downloadedSize, 32 * KiB);

  // The flag decides whether the data file goes along with the index row: "a" loses both, while
  // "b" below loses its row and keeps its file.
  EXPECT_EQ(mcs->Delete("a", true), errOK);
  EXPECT_FALSE(std::ifstream(dir / "m/a").good());
  EXPECT_FALSE(mcs->IsExist("a"));
  EXPECT_EQ(mcs->Delete("b", false), errOK);
  EXPECT_TRUE(std::ifstream(dir / "files/b").good());
  EXPECT_EQ(mcs->GetCacheProfile(p, "b"), errRecordNotFound);
  EXPECT_EQ(mcs->GetCacheProfile(p, nullptr), errParamInvalid);
}

// Writers, readers and closers on several caches at once read back exact.
// The two threads of a cache write alternate 4 KiB pieces of every block, so
// a block fills only while both hold handles on the same cache (partial
// blocks are dropped at its last close): each thread keeps its handle until
// its partner has written its round too.
TEST_P(MediaCacheSystem, ConcurrentWriteReadCloseReadBackExact) {
  const int64_t size = 40 * 32 * KiB;
  std::atomic<int> failures{0};
  // Counts finished write rounds for both threads of a cache together, and is never reset between
  // rounds.
  std::atomic<int> written[2] = {{0}, {0}};  // rounds written, per cache
  std::vector<std::thread> threads;
  // The remainder picks the cache and the quotient picks the half: thread 3 works on "c1" and
  // writes at 4, 12, 20 KiB and so on, filling the gaps left by thread 1.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "c" + std::to_string(t % 2);  // two threads per cache
      for (int round = 0; round < 3; ++round) {
        iCache* h = nullptr;
        if (mcs->Open(h, Config(id, size)) != errOK) {
          ++failures;
          return;
        }
        for (int64_t off = (t / 2) * 4 * KiB; off < size; off += 8 * KiB) {
          if (WritePattern(h, off, 4 * KiB) != errOK) ++failures;
          std::string buf(4 * KiB, '\0');
          int count = 4 * KiB;
          // A read may deliver fewer bytes than asked while the partner's pieces are missing, so
          // only the delivered part is compared.
          if (h->Read(off, count, &buf[0], 4 * KiB) != errOK ||
              (count > 0 && buf.compare(0, static_cast<size_t>(count), Pattern(off, count)) != 0))
            ++failures;
        }
        ++written[t % 2];
        // After round 0 both partners have written once, so the target is 2, then 4, then 6. The
        // test is "at least" because a partner may already have finished its next round.
        if (!testsupport::WaitFor([&] { return written[t % 2].load() >= 2 * (round + 1); }, 10000))
          ++failures;
        if (mcs->Close(h) != errOK) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (const char* id : {"c0", "c1"}) {
    // All handles are closed by now, so a complete read here shows that every block reached the
    // disk and the index.
    iCache* h = Open(Config(id, size));
    int count = 0;
    const std::string got = Read(h, 0, static_cast<int>(size), &count);
    EXPECT_EQ(count, size) << id;
    EXPECT_TRUE(got == Pattern(0, size)) << id;
    EXPECT_EQ(mcs->Close(h), errOK);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, MediaCacheSystem, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Async" : "Sync";
                         });

TEST(MediaCacheSystemInit, FailedIndexKeepsTheDataDirectory) {
  testsupport::TempDir dir;
  const std::string saved = GlobalInfo::DataDir;
  // DataDir is global to the process, so it points at the temporary directory only during this
  // test and is put back at the end.
  GlobalInfo::DataDir = dir / "files/";
  ASSERT_TRUE(publiclib::piCreateDirectory(GlobalInfo::DataDir.c_str(), 0));
  std::ofstream(dir / "files/video.mp4") << "cached video";
  std::ofstream(dir / "mcs.db") << std::string(4096, 'x');  // not a database

  MCSConfig cfg;
  cfg.dbPath = dir / "mcs.db";
  // Starts as a non-null value on purpose, so that the null check below proves that a failed
  // mcsInit clears the pointer.
  iMediaCacheSystem* mcs = reinterpret_cast<iMediaCacheSystem*>(&cfg);
  EXPECT_EQ(mcsInit(&cfg, &mcs), errSqlExcuteError);
  EXPECT_EQ(mcs, nullptr);
  EXPECT_FALSE(std::ifstream(dir / "mcs.db").good());  // the index was reset
  std::string kept;
  std::getline(std::ifstream(dir / "files/video.mp4"), kept);
  EXPECT_EQ(kept, "cached video");

  cfg.dbPath = dir.path();  // a directory: SQLite cannot open it
  EXPECT_EQ(mcsInit(&cfg, &mcs), errSqliteOpenErr);
  EXPECT_TRUE(publiclib::piDirectoryExists(GlobalInfo::DataDir.c_str()));
  cfg.dbPath = "";
  EXPECT_EQ(mcsInit(&cfg, &mcs), errParamInvalid);
  GlobalInfo::DataDir = saved;
}

// A child writes a cache and is killed at varied points; whatever the index
// marks present reads back exact, everything else reads absent.
TEST(MediaCacheSystemCrash, KilledWriterLeavesAConsistentIndex) {
  const int64_t size = 8 * 1024 * KiB;  // 128 blocks of 64 KiB
  for (bool async : {false, true}) {
    for (int delayMs : {5, 40, 120, 400}) {
      testsupport::TempDir dir;
      const std::string db = dir / "db/mcs.db";
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      // The child leaves through _exit on each path, so it runs no destructors and does not remove
      // the temporary directory that the parent is about to examine.
      if (child == 0) {
        MCSConfig cfg;
        cfg.dbPath = db;
        cfg.useAsynWriteFile = async;
        iMediaCacheSystem* mcs = nullptr;
        if (mcsInit(&cfg, &mcs) != errOK) _exit(2);
        CacheConfig c;
        c.cacheId = "v";
        c.targetPath = dir / "files/v";
        c.fileSize = size;
        c.useAsynWriteFile = async;
        iCache* h = nullptr;
        if (mcs->Open(h, c) != errOK) _exit(3);
        // Blocks in a scattered order, a few units at a time.
        for (int64_t b = 0; b < 128; ++b) {
          // 37 and 128 share no factor, so the 128 steps visit each block exactly once: 0, 37, 74,
          // 111, 20 and so on.
          const int64_t block = (b * 37) % 128;
          for (int64_t off = 0; off < 64 * KiB; off += 16 * KiB)
            WritePattern(h, block * 64 * KiB + off, 16 * KiB);
          // The pauses alone add up to 128 ms, so the shorter delays normally hit the child in the
          // middle of its work and the longest may find it finished.
          usleep(1000);
        }
        mcs->Close(h);
        _exit(0);
      }
      usleep(static_cast<useconds_t>(delayMs) * 1000);
      kill(child, SIGKILL);
      int status = 0;
      // Reaping the child first makes sure it no longer runs when the parent opens the same
      // database. The status is not checked, since the child may be killed or may have ended by
      // itself.
      ASSERT_EQ(waitpid(child, &status, 0), child);

      MCSConfig cfg;
      cfg.dbPath = db;
      iMediaCacheSystem* mcs = nullptr;
      ASSERT_EQ(mcsInit(&cfg, &mcs), errOK) << async << " " << delayMs;
      CacheConfig c;
      c.cacheId = "v";
      iCache* h = nullptr;
      // Only the id is given, so the stored row has to supply the rest. A child killed before that
      // row was written leaves nothing to open, and the run then only shows that the index itself
      // still opens.
      if (mcs->Open(h, c) == errOK) {
        int present = 0;
        for (int b = 0; b < h->BlockCount(); ++b) {
          std::string buf(64 * KiB, '\0');
          int count = 64 * KiB;
          ASSERT_EQ(h->Read(b * 64 * KiB, count, &buf[0], 64 * KiB), errOK);
          // The index must not run ahead of the data: a marked block has to be whole and exact,
          // and an unmarked one has to deliver nothing, even if some of its bytes had reached the
          // file.
          if (h->IsBlockFinishWrite(b)) {
            ++present;
            EXPECT_EQ(count, 64 * KiB) << b;
            EXPECT_TRUE(buf == Pattern(b * 64 * KiB, 64 * KiB))
                << "block " << b << " async " << async << " delay " << delayMs;
          } else {
            EXPECT_EQ(count, 0) << b;
          }
        }
        // Recorded and not checked, because how many blocks survive depends on timing.
        RecordProperty("present_" + std::to_string(async) + "_" + std::to_string(delayMs), present);
        EXPECT_EQ(mcs->Close(h), errOK);
      }
      EXPECT_EQ(mcsDeInit(&mcs), errOK);
    }
  }
}

}  // namespace
}  // namespace NXMediaCacheSystem
