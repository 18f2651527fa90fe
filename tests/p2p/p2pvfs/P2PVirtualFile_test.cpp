/*
 * Drives P2PVirtualFile from init through writes, peer reads and memory release to destruction,
 * and checks what reaches its disk copy and the resource reporter. Config builds the input,
 * Geometry computes the block layout that expected offsets are derived from, and Pattern supplies
 * bytes to compare. Several cases hand the file a FakeCache, whose flags and counters show the
 * calls made on it; one runs on the real cache in a temporary directory, where Drain has to come
 * before a look at the disk. Reports land in gReports, which the fixture clears before each case.
 */
#include "p2p/p2pvfs/P2PVirtualFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeP2PCache.h"
#include "GlobalInfo.h"
#include "p2p/p2pvfs/P2PBlockAdapter.h"
#include "p2p/p2pvfs/P2PCacheManager.h"
#include "p2p/p2pvfs/P2PDiskWriter.h"
#include "p2p/p2pvfs/P2PUtilHelper.h"
#include "support/OwnProcess.h"
#include "support/TempDir.h"

// These cases need a process of their own: they rely on process-wide state
// (singletons, global figures) that other cases change.
VIDHUB_OWN_PROCESS("VirtualFile.SizeChangesAndAFileWithoutTable");

namespace {

using p2ptest::FakeCache;

const int64_t kMiB = 1 << 20;

struct Report {
  std::vector<std::string> ids;
  bool deleted;
};
std::vector<Report> gReports;
// Drops the middle flag, so no case can check it. It has to be a plain function over a global
// because it outlives any single fixture object as the installed reporter.
void Capture(const std::vector<std::string>& ids, bool, bool deleted) {
  gReports.push_back({ids, deleted});
}

const auto Blob = p2ptest::TptBlob;
// The pointer borrows the string's buffer. A temporary argument, as in U(Blob(7)), lives until the
// end of the full expression, which is long enough for the call it is passed to but not for
// storing the result.
const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Neighbouring bytes differ by 31 modulo 256, so data misplaced by 1 to 255 bytes fails a memcmp.
// With seed 3 the bytes start 3, 34, 65.
std::vector<char> Pattern(size_t n, int seed) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = char(i * 31 + seed);
  return v;
}

struct Geometry {
  int num = 0, size = 0, last = 0;
  // The mode passed here is 1, the same as Config sets. The two must stay equal, or the offsets
  // computed from num, size and last no longer match the blocks of the file under test.
  explicit Geometry(int64_t fileSize) {
    P2PUtilHelper::CalcP2PBlockInfo(fileSize, 1, num, size, last);
  }
};

// The cache pointer is only lent to the config. A successful init takes it over and nulls the
// field; after a failed one the caller still has to delete it.
P2PVirtualFileConfig Config(const std::string& key, int64_t size, iP2PCache* cache) {
  P2PVirtualFileConfig c;
  c.key = key;
  c.fileSize = size;
  c.blockMode = 1;
  c.p2pCache = cache;
  return c;
}

class VirtualFile : public ::testing::Test {
 protected:
  // The reporter is process-wide, so it is set again for each case. Clearing the list drops
  // reports that an earlier case caused, including those from files destroyed as it ended.
  void SetUp() override {
    P2PCacheManager::setResourceReporter(Capture);
    gReports.clear();
  }
};

TEST_F(VirtualFile, InitRefusesBadConfigAndLeavesTheCopyWithTheCaller) {
  struct Row {
    std::string key;
    int64_t size;
    // Expected results: 2 for an unusable key, size or missing block count, 1 when no block layout
    // comes out. The last row asks for 4 blocks of 100 bytes, which is 25 bytes each and far below
    // 1024.
    int mode, num, expect;
  } rows[] = {
      {"", kMiB, 1, 0, 2},  {"k", 0, 1, 0, 2},    {"k", -5, 1, 0, 2},
      {"k", kMiB, 2, 0, 2}, {"k", kMiB, 7, 0, 1},  // unknown mode: no geometry
      {"k", 100, 2, 4, 1},                         // blocks below a whole KiB
  };
  for (const Row& row : rows) {
    bool destroyed = false;
    FakeCache* cache = new FakeCache(16, &destroyed);
    P2PVirtualFileConfig c = Config(row.key, row.size, cache);
    c.blockMode = row.mode;
    c.blockNum = row.num;
    {
      // The inner scope runs the file's destructor before the checks below, so a cache freed by
      // either init or the destructor would show in the destroyed flag.
      P2PVirtualFile file;
      EXPECT_EQ(row.expect, file.init(c)) << row.key << " " << row.size << " " << row.mode;
    }
    EXPECT_EQ(cache, c.p2pCache);
    EXPECT_FALSE(destroyed);
    delete cache;
  }
}

TEST_F(VirtualFile, InitTakesTheTptIdFromTheCopyWithoutRewritingIt) {
  bool destroyed = false;
  FakeCache* cache = new FakeCache(3 * kMiB, &destroyed);
  // Set before init, because init is what reads the id from the copy.
  cache->tpt = Blob(4242);
  {
    P2PVirtualFile file;
    P2PVirtualFileConfig c = Config("k", 3 * kMiB, cache);
    ASSERT_EQ(0, file.init(c));
    EXPECT_EQ(nullptr, c.p2pCache);  // taken over
    EXPECT_EQ(4242u, file.getTPTFileId());
    EXPECT_EQ(0, cache->tptWrites);
    // Later TPT data is stored on the copy; garbage changes nothing.
    EXPECT_EQ(0, file.setFileTPTInfo(U(Blob(7)), 35, false));
    EXPECT_EQ(7u, file.getTPTFileId());
    EXPECT_EQ(1, cache->tptWrites);
    // The result is 0 for refused data too, so only the unchanged id and write count show that
    // nothing was taken.
    EXPECT_EQ(0, file.setFileTPTInfo(U(std::string(10, 'x')), 10, false));
    EXPECT_EQ(0, file.setFileTPTInfo(nullptr, 35, false));
    EXPECT_EQ(7u, file.getTPTFileId());
    EXPECT_EQ(1, cache->tptWrites);
  }
  EXPECT_TRUE(destroyed);  // the file owned it
  EXPECT_TRUE(gReports.empty());
}

TEST_F(VirtualFile, CompleteBlocksGoToTheCopyOnceEach) {
  const int64_t size = 3 * kMiB;
  Geometry g(size);
  FakeCache* cache = new FakeCache(size);
  P2PVirtualFile file;
  P2PVirtualFileConfig c = Config("k", size, cache);
  ASSERT_EQ(0, file.init(c));
  std::vector<char> data = Pattern(size_t(size), 3);
  int dup = 0;
  const int64_t b3 = int64_t(3) * g.size;
  // Block 3 completed by a chunk that ends inside block 4.
  EXPECT_EQ(1, file.writeData(1, b3, data.data() + b3, g.size + 100, dup));
  // Checked straight after the call, without a Drain: the fake receives the block within
  // writeData. The 100 bytes of block 4 are held back because that block is incomplete.
  EXPECT_EQ(std::vector<int64_t>{b3}, cache->writeOffsets);
  // The next chunk starts in block 4: block 3 is not written again.
  const int64_t rest = b3 + g.size + 100;
  // Starts 100 bytes into block 4 and is g.size - 100 long, so it ends exactly on the block's end
  // and completes it.
  EXPECT_EQ(1, file.writeData(1, rest, data.data() + rest, g.size - 100, dup));
  EXPECT_EQ((std::vector<int64_t>{b3, b3 + g.size}), cache->writeOffsets);
  EXPECT_EQ(2, file.writeData(3, 0, data.data(), 10, dup));
  EXPECT_EQ(0, memcmp(cache->bytes.data() + b3, data.data() + b3, size_t(2 * g.size)));
}

TEST_F(VirtualFile, SizeChangesAndAFileWithoutTable) {
  const int64_t size = 3 * kMiB;
  Geometry g(size);
  P2PVirtualFile file;
  P2PVirtualFileConfig c = Config("k", size, nullptr);
  ASSERT_EQ(0, file.init(c));
  std::vector<char> data = Pattern(size_t(g.size), 1);
  int dup = 0;
  file.writeData(1, 0, data.data(), g.size, dup);
  EXPECT_EQ(g.size, file.getCacheSize());
  EXPECT_EQ(0, file.resetRealFileSize(size));  // same size keeps the blocks
  EXPECT_EQ(g.size, file.getCacheSize());
  EXPECT_EQ(0, file.notifyFileSize(size));
  EXPECT_TRUE(file.isRealFileSize());
  // One byte of difference is enough to drop every block held, unlike the call with the same size
  // above.
  EXPECT_EQ(0, file.resetRealFileSize(size + 1));
  EXPECT_EQ(0, file.getCacheSize());
  // This total covers all files in the process, so an exact 0 needs a process in which no other
  // file holds blocks.
  EXPECT_EQ(0, P2PVirtualFile::getTotalMemorySize());

  // An invalid size leaves the file without a table: every call answers.
  EXPECT_EQ(1, file.resetRealFileSize(0));
  char buf[2048];
  int n = 0;
  int64_t bytes = kMiB;
  EXPECT_EQ(1, file.writeData(1, 0, data.data(), 100, dup));
  EXPECT_EQ(1, file.readData(0, buf, 100, n));
  EXPECT_EQ(1, file.readBlockData(0, 0, buf, sizeof(buf), n));
  EXPECT_EQ(1, file.readBlockPieceDataForP2PUpload(0, 0, buf, 1024, n, false));
  EXPECT_EQ(1, file.getBlockBitmapForP2PUpload(0, 8, buf, sizeof(buf), n, false));
  EXPECT_EQ(0, file.releaseMemory(bytes));
  EXPECT_EQ(0, file.getCacheSize());
  EXPECT_EQ(0, file.getBlockNum());
  EXPECT_FALSE(file.isDownloadFinish());
  EXPECT_FALSE(file.isBlockFinishDownloadInMemory(0));
  std::string text;
  EXPECT_EQ(0, file.getStatisticInfo2(text));
  EXPECT_EQ(0, file.getStatisticInfo(text));
  EXPECT_EQ(0, file.resetRealFileSize(size));  // a valid size brings a table back
  EXPECT_EQ(g.num, file.getBlockNum());
}

TEST_F(VirtualFile, PeerReadsLoadFromTheCopyUnlessMemoryOnly) {
  const int64_t size = 3 * kMiB;
  Geometry g(size);
  FakeCache* cache = new FakeCache(size);
  std::vector<char> data = Pattern(size_t(size), 9);
  memcpy(cache->bytes.data(), data.data(), data.size());
  // Marks block 2 as saved without a write through the file, so its bytes exist on the copy but
  // not in memory.
  cache->complete = {2};
  P2PVirtualFile file;
  P2PVirtualFileConfig c = Config("k", size, cache);
  ASSERT_EQ(0, file.init(c));
  char piece[1024];
  int n = 0;
  EXPECT_EQ(1, file.readBlockPieceDataForP2PUpload(2, 1, piece, 1024, n, true));
  char bitmap[8];
  ASSERT_EQ(0, file.getBlockBitmapForP2PUpload(0, 8, bitmap, sizeof(bitmap), n, true));
  // A memory-only bitmap must not offer block 2, which the memory-only read above could not
  // deliver.
  EXPECT_EQ(0, bitmap[0]);
  ASSERT_EQ(0, file.getBlockBitmapForP2PUpload(0, 8, bitmap, sizeof(bitmap), n, false));
  // Bits run from the high end of each byte: block 2 is 0x80 >> 2 = 0x20. The mask undoes sign
  // extension where char is signed.
  EXPECT_EQ(0x20, bitmap[0] & 0xFF);
  ASSERT_EQ(0, file.readBlockPieceDataForP2PUpload(2, 1, piece, 1024, n, false));
  EXPECT_EQ(1024, n);
  // Piece 1 of block 2 starts at 2 * g.size + 1 * 1024.
  EXPECT_EQ(0, memcmp(piece, data.data() + 2 * g.size + 1024, 1024));
  // Now in memory: a memory-only read finds it.
  EXPECT_EQ(0, file.readBlockPieceDataForP2PUpload(2, 0, piece, 1024, n, true));
  // Peer values out of range.
  EXPECT_EQ(2, file.readBlockPieceDataForP2PUpload(2, 1 << 30, piece, 1024, n, false));
  EXPECT_EQ(2, file.readBlockPieceDataForP2PUpload(-1, 0, piece, 1024, n, false));
  EXPECT_EQ(2, file.readBlockPieceDataForP2PUpload(g.num, 0, piece, 1024, n, false));
  // 1 << 20 blocks would take 131072 bytes of bitmap, while the buffer has 8, so the request has
  // to be refused before anything is written.
  EXPECT_EQ(1, file.getBlockBitmapForP2PUpload(0, 1 << 20, bitmap, sizeof(bitmap), n, false));
}

TEST_F(VirtualFile, ReportsAndTheProfileOfACompletedFile) {
  {
    P2PVirtualFile memoryOnly;
    P2PVirtualFileConfig c = Config("mem", kMiB, nullptr);
    c.tptFileId = 42;
    ASSERT_EQ(0, memoryOnly.init(c));
    EXPECT_EQ(0, memoryOnly.reportSelfToPS(false));
    ASSERT_EQ(1u, gReports.size());
    EXPECT_EQ(std::vector<std::string>{"42"}, gReports[0].ids);
    EXPECT_FALSE(gReports[0].deleted);
    P2PCacheProfile p;
    EXPECT_EQ(1, P2PCacheManager::getP2PCacheProfile("mem", p));  // no disk copy: not recorded
  }
  // The second report comes from the destructor at the end of the scope above.
  ASSERT_EQ(2u, gReports.size());  // destroyed without a disk copy
  EXPECT_EQ(std::vector<std::string>{"42"}, gReports[1].ids);
  EXPECT_TRUE(gReports[1].deleted);
  {
    P2PVirtualFile noId;
    P2PVirtualFileConfig c = Config("noid", kMiB, nullptr);
    ASSERT_EQ(0, noId.init(c));
    noId.reportSelfToPS(false);
  }
  EXPECT_EQ(2u, gReports.size());  // TPT id 0 reports nothing
  {
    P2PVirtualFile disk;
    P2PVirtualFileConfig c = Config("disk", kMiB, new FakeCache(kMiB));
    c.tptFileId = 9;
    ASSERT_EQ(0, disk.init(c));
    disk.reportSelfToPS(false);
    P2PCacheProfile p;
    // The cast selects the lookup by TPT id; the memory-only check above uses the lookup by key.
    ASSERT_EQ(0, P2PCacheManager::getP2PCacheProfile(uint64_t(9), p));
    EXPECT_EQ("disk", p.key);
    EXPECT_EQ(kMiB, p.fileSize);
  }
  EXPECT_EQ(3u, gReports.size());  // a file with a disk copy is not reported deleted
}

TEST_F(VirtualFile, MemoryReleaseHonoursCopiesAndProtectMarks) {
  const int64_t size = 3 * kMiB;
  Geometry g(size);
  std::vector<char> data = Pattern(size_t(size), 5);
  int dup = 0;
  // Without a disk copy any complete block may go.
  P2PVirtualFile mem;
  P2PVirtualFileConfig c = Config("mem", size, nullptr);
  ASSERT_EQ(0, mem.init(c));
  mem.writeData(1, 0, data.data(), 4 * g.size, dup);
  // Both input and output: the bytes wanted go in, and what was freed is subtracted. Four blocks
  // are held and two wanted, so at most two remain and the rest is zero or less. It must be set
  // anew before each release.
  int64_t bytes = 2 * g.size;
  mem.releaseMemory(bytes);
  EXPECT_LE(mem.getCacheSize(), 2 * g.size);
  EXPECT_LE(bytes, 0);
  // With a copy whose writes fail, unsaved blocks stay.
  FakeCache* cache = new FakeCache(size);
  cache->failWrites = true;
  P2PVirtualFile disk;
  P2PVirtualFileConfig d = Config("disk", size, cache);
  ASSERT_EQ(0, disk.init(d));
  disk.writeData(1, 0, data.data(), 2 * g.size, dup);
  bytes = 2 * g.size;
  disk.releaseMemory(bytes);
  // Freeing these blocks would lose the only good data, since the copy never got them.
  EXPECT_EQ(2 * g.size, disk.getCacheSize());
  // Protect marks bound the release.
  mem.writeData(1, 0, data.data(), 4 * g.size, dup);
  EXPECT_EQ(0, mem.setProtectBlockID(1, 5));
  EXPECT_EQ(0, mem.setProtectBlockID(2, 1));  // lowered by the mark it passes: 1
  // More than the whole 3 MiB file, so only the marks can stop the release. With the bound at 1,
  // block 0 goes and blocks 1 to 3 stay.
  bytes = 10 * kMiB;
  mem.releaseMemory(bytes);
  EXPECT_EQ(3 * g.size, mem.getCacheSize());  // only block 0 went
  mem.setProtectBlockID(0, -1);
  bytes = 10 * kMiB;
  mem.releaseMemory(bytes);
  EXPECT_EQ(3 * g.size, mem.getCacheSize());
  // The same 10 MiB request freed nothing just before; after this call it frees all three
  // remaining blocks, so these arguments lift the protection.
  mem.setProtectBlockID(-1, 0);
  bytes = 10 * kMiB;
  mem.releaseMemory(bytes);
  EXPECT_EQ(0, mem.getCacheSize());
}

// A whole life on a real disk copy: out-of-order blocks, finish, report,
// release under the budget, reload from disk.
TEST_F(VirtualFile, LifeOnTheDiskCache) {
  // Declared first so that it is destroyed last, after the files whose caches work inside the
  // directory.
  testsupport::TempDir tmp;
  ASSERT_EQ(0, P2PCacheManager::Init(tmp.path().c_str()));
  GlobalInfo::setDiskCacheLimit(100);
  // The extra 500 bytes make the size no multiple of 1024, so the end of the file falls inside a
  // piece.
  const int64_t size = 3 * kMiB + 500;
  Geometry g(size);
  std::vector<char> data = Pattern(size_t(size), 11);
  {
    P2PVirtualFile file;
    P2PVirtualFileConfig c = Config("life", size, P2PCacheManager::createP2PCache(size, "life", 0));
    ASSERT_NE(nullptr, c.p2pCache);
    ASSERT_EQ(0, file.init(c));
    file.notifyFileSize(size);
    int dup = 0;
    // Steps of two leave gaps, so the file is still incomplete at the first Drain and keeps its
    // .tmp name.
    for (int i = g.num - 1; i >= 0; i -= 2) {  // odd blocks from the end, then even
      int64_t at = int64_t(i) * g.size;
      file.writeData(1, at, data.data() + at, i == g.num - 1 ? g.last : g.size, dup);
    }
    P2PDiskWriter::Instance().Drain();
    EXPECT_TRUE(access((tmp.path() + "/life.mp4.tmp").c_str(), F_OK) == 0);
    // Starts one below the last block, so every block here has the full size.
    for (int i = g.num - 2; i >= 0; i -= 2) {
      int64_t at = int64_t(i) * g.size;
      file.writeData(1, at, data.data() + at, g.size, dup);
    }
    P2PDiskWriter::Instance().Drain();  // the blocks are on disk, the file renamed
    EXPECT_TRUE(file.isDownloadFinish());
    EXPECT_TRUE(access((tmp.path() + "/life.mp4").c_str(), F_OK) == 0);
    std::string blob = Blob(555);
    file.setFileTPTInfo(U(blob), 35, false);
    file.reportSelfToPS(false);
    ASSERT_EQ(1u, gReports.size());
    EXPECT_EQ(std::vector<std::string>{"555"}, gReports[0].ids);
    P2PCacheProfile p;
    ASSERT_EQ(0, P2PCacheManager::getP2PCacheProfile(uint64_t(555), p));
    EXPECT_EQ(size, p.fileSize);
    // Every block is saved: a release frees them all.
    int64_t bytes = size * 2;
    file.releaseMemory(bytes);
    EXPECT_EQ(0, file.getCacheSize());
    std::vector<char> out(static_cast<size_t>(size));
    int n = 0;
    // readData serves memory only: the data is complete on disk, yet the read fails once the
    // blocks are released.
    EXPECT_EQ(1, file.readData(0, out.data(), int(size), n));
  }
  // Reloaded from disk: the TPT id from the side file, pieces from the file.
  P2PVirtualFile again;
  P2PVirtualFileConfig c = Config("life", size, P2PCacheManager::createP2PCache(size, "life", 0));
  ASSERT_NE(nullptr, c.p2pCache);
  ASSERT_EQ(0, again.init(c));
  EXPECT_EQ(555u, again.getTPTFileId());
  char piece[1024];
  int n = 0;
  // Rounds up to count a partial piece. If g.last were 1524, this gives 2547 / 1024 = 2, and the
  // final piece holds 1524 - 1024 = 500 bytes.
  const int lastPieces = (g.last + 1023) / 1024;
  ASSERT_EQ(0,
            again.readBlockPieceDataForP2PUpload(g.num - 1, lastPieces - 1, piece, 1024, n, false));
  EXPECT_EQ(g.last - (lastPieces - 1) * 1024, n);
  EXPECT_EQ(0, memcmp(piece, data.data() + size - n, size_t(n)));
  std::vector<char> out(size_t(g.size) + 10);
  // Asking for one piece brings the whole block into memory. Blocks 0 and 1 are both needed,
  // because the readData below covers bytes 10 to g.size + 20 and so runs 20 bytes into block 1.
  ASSERT_EQ(0, again.readBlockPieceDataForP2PUpload(0, 0, piece, 1024, n, false));
  ASSERT_EQ(0, again.readBlockPieceDataForP2PUpload(1, 0, piece, 1024, n, false));
  EXPECT_EQ(0, again.readData(10, out.data(), int(out.size()), n));
  EXPECT_EQ(int(out.size()), n);
  EXPECT_EQ(0, memcmp(out.data(), data.data() + 10, out.size()));
  std::string text;
  again.getStatisticInfo2(text);
  EXPECT_NE(std::string::npos, text.find("fid:       555")) << text;
  EXPECT_NE(std::string::npos, text.find("Finish:1")) << text;
}

}  // namespace
