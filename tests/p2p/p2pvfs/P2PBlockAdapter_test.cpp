#include "p2p/p2pvfs/P2PBlockAdapter.h"

#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "FakeP2PCache.h"
#include "p2p/p2pvfs/P2PUtilHelper.h"

namespace {

const int kKiB = 1024;

using p2ptest::FakeCache;

std::vector<char> Pattern(size_t n) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>(i * 31 + 7);
  return v;
}

// A file of 3 x 32 KiB + 1 byte: four blocks, the last of one byte.
class BlockTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, P2PUtilHelper::CalcP2PBlockInfo(kSize, 1, num, size, last));
    ASSERT_EQ(0, table.init(kSize, num, size, last));
    file = Pattern(kSize);
  }
  int Feed(int64_t offset, int len) {
    int dup = 0;
    EXPECT_EQ(0, table.handleHttpRecvData(offset, file.data() + offset, len, dup));
    return dup;
  }
  static const int64_t kSize = 3 * 32 * kKiB + 1;
  int num = 0, size = 0, last = 0;
  P2PBlockAdapter table;
  std::vector<char> file;
};

TEST_F(BlockTable, StreamInUnevenChunksMarksPiecesWhenTheirLastByteArrives) {
  ASSERT_EQ(4, num);
  const int64_t before = P2PBlockAdapter::GetAllActiveWindowSize();
  Feed(0, 1500);  // ends inside piece 1
  P2PBlock* b0 = table.getBlock(0, false);
  ASSERT_NE(nullptr, b0);
  EXPECT_TRUE(b0->isPieceReceived(0));
  EXPECT_FALSE(b0->isPieceReceived(1));
  Feed(1500, 548);  // reaches the end of piece 1
  EXPECT_TRUE(b0->isPieceReceived(1));
  EXPECT_EQ(2, b0->getRecvPieceNum());

  // One chunk across three blocks creates them and splits at the boundaries.
  Feed(2048, static_cast<int>(kSize - 2048 - 1));
  EXPECT_TRUE(table.isBlockFinishDownloadOnMemory(0, 0));
  EXPECT_TRUE(table.isBlockFinishDownloadOnMemory(2, 0));
  EXPECT_EQ(nullptr, table.getBlock(3, false));
  EXPECT_EQ(3 * size, table.getCurrentWindowSize());
  EXPECT_EQ(before + 3 * size, P2PBlockAdapter::GetAllActiveWindowSize());
  // The one-byte last block: its piece is marked, the chunk reaches the block end.
  Feed(kSize - 1, 1);
  ASSERT_NE(nullptr, table.getBlock(3, false));
  EXPECT_TRUE(table.getBlock(3, false)->IsFinishDownload());
  EXPECT_EQ(4 * size, table.getCurrentWindowSize());  // the short block counts whole

  // Everything reads back as it was written.
  for (int id = 0; id < num; ++id) {
    std::vector<char> got(size);
    int n = 0;
    ASSERT_EQ(0, table.readBlockData(id, 0, got.data(), size, n));
    EXPECT_EQ(id == 3 ? 1 : size, n);
    EXPECT_EQ(0, memcmp(file.data() + static_cast<int64_t>(id) * size, got.data(), n));
  }
  // A repeated chunk counts its pieces as duplicates; bytes past the end drop.
  EXPECT_EQ(2 * kKiB, Feed(0, 2048));
  int dup = 0;
  EXPECT_EQ(0, table.handleHttpRecvData(kSize + 10, file.data(), 5, dup));
  EXPECT_EQ(0, dup);
}

TEST_F(BlockTable, P2PPiecesOnlyIntoBlocksInMemory) {
  int dup = 0;
  const std::vector<char> piece = Pattern(kKiB);
  EXPECT_EQ(1, table.handleP2PRecvData(0, piece.data(), kKiB, dup));
  EXPECT_EQ(nullptr, table.getBlock(0, false));  // nothing created
  EXPECT_EQ(2, table.handleP2PRecvData(0, piece.data(), kKiB + 1, dup));

  ASSERT_NE(nullptr, table.getBlock(1, true));
  EXPECT_EQ(0, table.handleP2PRecvData(size + 3 * kKiB, piece.data(), kKiB, dup));
  EXPECT_TRUE(table.getBlock(1, false)->isPieceReceived(3));
  EXPECT_EQ(kKiB, table.getBlock(1, false)->getP2PRecvBytes());
  EXPECT_EQ(1, table.handleP2PRecvData(size + 3 * kKiB, piece.data(), kKiB, dup));
  EXPECT_EQ(kKiB, dup);
  // Piece reads of a block that is not complete from that piece on: refused.
  char out[kKiB];
  int n = 0;
  EXPECT_EQ(1, table.readData(1, 2 * kKiB, out, kKiB, n));
  EXPECT_EQ(1, table.readData(1, 31 * kKiB, out, kKiB, n));
}

TEST_F(BlockTable, BitmapsOfMemoryAndDiskCopy) {
  Feed(0, size);  // block 0 complete in memory
  Feed(2 * size, 100);
  FakeCache cache(kSize);
  cache.complete = {1, 3, 9};  // 9 is past the table and stays 0

  char out[4];
  int len = 0;
  ASSERT_EQ(0, table.getBlockBitmap(0, 4, out, sizeof(out), len, &cache));
  EXPECT_EQ(1, len);
  EXPECT_EQ(0xD0, static_cast<unsigned char>(out[0]));  // blocks 0, 1, 3
  ASSERT_EQ(0, table.getBlockBitmap(0, 9, out, sizeof(out), len, nullptr));
  EXPECT_EQ(2, len);
  EXPECT_EQ(0x80, static_cast<unsigned char>(out[0]));
  EXPECT_EQ(0x00, static_cast<unsigned char>(out[1]));

  // Refused before any block is looked at: too small a buffer, counts and
  // starts from a hostile peer.
  memset(out, 0x5A, sizeof(out));
  EXPECT_EQ(1, table.getBlockBitmap(0, 33, out, sizeof(out), len, &cache));
  EXPECT_EQ(0x5A, out[0]);
  EXPECT_EQ(1, table.getBlockBitmap(0, 0, out, sizeof(out), len, &cache));
  EXPECT_EQ(1, table.getBlockBitmap(0, 0xFFFFFFFFLL, out, sizeof(out), len, &cache));
  EXPECT_EQ(1, table.getBlockBitmap(-8, 8, out, sizeof(out), len, &cache));
  // A start far beyond the table gives zero bits, without looping over it.
  ASSERT_EQ(0, table.getBlockBitmap(0xFFFFFFF0LL, 16, out, sizeof(out), len, &cache));
  EXPECT_EQ(0, out[0] | out[1]);
}

TEST_F(BlockTable, HostileBlockAndPieceNumbersAreRefused) {
  Feed(0, static_cast<int>(kSize));
  char out[2 * kKiB];
  int n = -1;
  // Offsets that a piece number times 1024 would give after overflow.
  const int pieceOffsets[] = {-1024, static_cast<int>(0x80000000u * 1u), -2147483647, 32 * kKiB,
                              0x7FFFFC00};
  for (int off : pieceOffsets) {
    EXPECT_NE(0, table.readData(0, off, out, kKiB, n)) << off;
    EXPECT_NE(0, table.readBlockData(0, off, out, sizeof(out), n)) << off;
  }
  const int blocks[] = {-1, 4, 0x7FFFFFFF};
  for (int b : blocks) {
    EXPECT_EQ(1, table.readData(b, 0, out, kKiB, n)) << b;
    EXPECT_EQ(nullptr, table.getBlock(b, true)) << b;
    EXPECT_FALSE(table.isBlockFinishDownloadOnMemory(b, 0));
  }
  EXPECT_EQ(-1, n);

  int off = -1;
  EXPECT_EQ(0, table.getPieceOffset(0, 31, 1, off));
  EXPECT_EQ(31 * kKiB, off);
  EXPECT_EQ(0, table.getPieceOffset(3, 0, 1, off));  // the one-piece last block
  const struct {
    int64_t block, piece, count;
  } bad[] = {{0, 32, 1},           {0, 30, 3},           {3, 1, 1},           {4, 0, 1},
             {-1, 0, 1},           {0, -1, 1},           {0, 0, 0},           {0, 0x400000, 1},
             {0, 1, 0xFFFFFFFFLL}, {0xFFFFFFFFLL, 0, 1}, {0, 0xFFFFFFFFLL, 1}};
  for (const auto& b : bad)
    EXPECT_EQ(2, table.getPieceOffset(b.block, b.piece, b.count, off))
        << b.block << " " << b.piece << " " << b.count;

  // P2P pieces at such places.
  int dup = 0;
  EXPECT_EQ(2, table.handleUDPRecvPieceData(0, 32, out, kKiB, dup));
  EXPECT_EQ(2, table.handleUDPRecvPieceData(0, -1, out, kKiB, dup));
  EXPECT_EQ(2, table.handleUDPRecvPieceData(3, 0, out, 2, dup));  // past the one-byte block
  EXPECT_EQ(2, table.handleP2PRecvData(-1, out, kKiB, dup));
  EXPECT_EQ(2, table.handleHttpRecvData(-5, out, 10, dup));
}

TEST_F(BlockTable, DiskCopyTransfersAndRelease) {
  FakeCache cache(kSize);
  Feed(0, 2 * size);
  Feed(2 * size, 10);  // block 2 incomplete

  // A failed or short write keeps the block in memory.
  cache.failWrites = true;
  EXPECT_EQ(kP2PCacheWriteFailed, table.writeBlockDataToCache(0, &cache));
  cache.failWrites = false;
  cache.shortWrites = true;
  EXPECT_EQ(1, table.writeBlockDataToCache(0, &cache));
  cache.shortWrites = false;
  EXPECT_FALSE(table.getBlock(0, false)->isWrittenToCache());
  int64_t want = 1;
  table.releaseBlock("k", 0, num, want, false);
  EXPECT_NE(nullptr, table.getBlock(0, false));
  EXPECT_EQ(1, want);

  ASSERT_EQ(0, table.writeBlockDataToCache(0, &cache));
  ASSERT_EQ(0, table.writeBlockDataToCache(1, &cache));
  EXPECT_EQ(0, memcmp(file.data(), cache.bytes.data(), static_cast<size_t>(2 * size)));
  EXPECT_EQ(2, table.writeBlockDataToCache(0, nullptr));
  EXPECT_EQ(2, table.writeBlockDataToCache(7, &cache));

  // Releasing 48 KiB frees two saved blocks (32 KiB freed is not yet more),
  // leaves the incomplete one, and leaves the request at -16 KiB.
  int64_t bytes = 48 * kKiB;
  const int64_t window = table.getCurrentWindowSize();
  table.releaseBlock("k", 0, num, bytes, false);
  EXPECT_EQ(-16 * kKiB, bytes);
  EXPECT_EQ(nullptr, table.getBlock(0, false));
  EXPECT_EQ(nullptr, table.getBlock(1, false));
  EXPECT_NE(nullptr, table.getBlock(2, false));
  EXPECT_EQ(window - 2 * size, table.getCurrentWindowSize());
  bytes = kSize;
  table.releaseBlock("k", 0, num, bytes, true);
  EXPECT_NE(nullptr, table.getBlock(2, false));  // incomplete blocks never go

  // A released block is missing from a memory-only bitmap; loading it back
  // makes it complete and deletable.
  char bits[1];
  int len = 0;
  table.getBlockBitmap(0, 8, bits, 1, len, nullptr);
  EXPECT_EQ(0, static_cast<unsigned char>(bits[0]) & 0x80);
  cache.failReads = true;
  EXPECT_EQ(kP2PCacheReadFailed, table.readBlockDataFromCache(1, &cache));
  EXPECT_FALSE(table.getBlock(1, false)->IsFinishDownload());
  cache.failReads = false;
  ASSERT_EQ(0, table.readBlockDataFromCache(1, &cache));
  EXPECT_TRUE(table.getBlock(1, false)->isCanDelete(false));
  char piece[kKiB];
  int n = 0;
  ASSERT_EQ(0, table.readData(1, 5 * kKiB, piece, kKiB, n));
  EXPECT_EQ(0, memcmp(file.data() + size + 5 * kKiB, piece, kKiB));
}

// Release walks [from, to) while what it freed is not yet more than asked:
// a block is freed even when it brings the total exactly to the request,
// and only the next one stops the walk.
TEST(P2PBlockAdapterRelease, StopsOnlyOnceMoreThanTheRequestIsFreed) {
  const int64_t kBlock = 32 * kKiB;
  const struct {
    int64_t bytes;
    int from, to;
    bool saved, force;
    std::vector<int> freed;  // blocks gone afterwards
    int64_t left;
  } cases[] = {
      {31 * kKiB, 0, 4, true, false, {0}, -kKiB},
      {32 * kKiB, 0, 4, true, false, {0, 1}, -32 * kKiB},
      {33 * kKiB, 0, 4, true, false, {0, 1}, -31 * kKiB},
      {64 * kKiB, 0, 4, true, false, {0, 1, 2}, -32 * kKiB},
      {1000 * kKiB, 1, 3, true, false, {1, 2}, 936 * kKiB},  // `to` is not released
      {100 * kKiB, 3, 2, true, false, {}, 100 * kKiB},
      {0, 0, 4, true, false, {}, 0},
      {-5, 0, 4, true, false, {}, -5},
      {1000 * kKiB, 0, 4, false, false, {}, 1000 * kKiB},  // complete, never saved
      {1000 * kKiB, 0, 4, false, true, {0, 1, 2, 3}, 872 * kKiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.bytes << " [" << c.from << ", " << c.to << ")" << (c.force ? " forced" : ""));
    P2PBlockAdapter table;
    ASSERT_EQ(0, table.init(4 * kBlock, 4, int(kBlock), int(kBlock)));
    const std::vector<char> file = Pattern(size_t(4 * kBlock));
    FakeCache cache(4 * kBlock);
    int dup = 0;
    table.handleHttpRecvData(0, file.data(), int(file.size()), dup);
    if (c.saved) {
      for (int i = 0; i < 4; ++i) ASSERT_EQ(0, table.writeBlockDataToCache(i, &cache));
    }
    const int64_t all = P2PBlockAdapter::GetAllActiveWindowSize();
    int64_t bytes = c.bytes;
    table.releaseBlock("k", c.from, c.to, bytes, c.force);
    EXPECT_EQ(bytes, c.left);
    std::vector<int> gone;
    for (int i = 0; i < 4; ++i)
      if (table.getBlock(i, false) == nullptr) gone.push_back(i);
    EXPECT_EQ(gone, c.freed);
    const int64_t freedBytes = int64_t(c.freed.size()) * kBlock;
    EXPECT_EQ(table.getCurrentWindowSize(), 4 * kBlock - freedBytes);
    EXPECT_EQ(P2PBlockAdapter::GetAllActiveWindowSize(), all - freedBytes);
  }
}

TEST(P2PBlockAdapterInit, GeometryMustCoverTheFile) {
  P2PBlockAdapter t;
  EXPECT_EQ(2, t.init(100, 0, 32 * kKiB, 100));
  EXPECT_EQ(2, t.init(100, 1, 0, 100));
  EXPECT_EQ(2, t.init(100, 2, 32 * kKiB, 100));
  EXPECT_EQ(0, t.init(100, 1, 32 * kKiB, 100));
  int id = -1, off = -1;
  EXPECT_EQ(0, t.getBlockIDAndBlockOffset(5000, id, off));  // clamped to the last byte
  EXPECT_EQ(0, id);
  EXPECT_EQ(99, off);
  EXPECT_EQ(2, t.getBlockIDAndBlockOffset(-1, id, off));
  P2PBlockAdapter empty;
  EXPECT_EQ(2, empty.getBlockIDAndBlockOffset(0, id, off));
  int dup = 0;
  EXPECT_EQ(0, empty.handleHttpRecvData(0, "x", 1, dup));
  EXPECT_EQ(nullptr, empty.getBlock(0, true));
}

TEST(P2PBlockAdapterInit, DestroyingTheTableReturnsItsBytes) {
  const int64_t before = P2PBlockAdapter::GetAllActiveWindowSize();
  {
    P2PBlockAdapter t;
    ASSERT_EQ(0, t.init(64 * kKiB, 2, 32 * kKiB, 32 * kKiB));
    t.getBlock(0, true);
    t.getBlock(1, true);
    EXPECT_EQ(before + 64 * kKiB, P2PBlockAdapter::GetAllActiveWindowSize());
    ASSERT_EQ(0, t.init(64 * kKiB, 2, 32 * kKiB, 32 * kKiB));  // rebuilt: blocks dropped
    EXPECT_EQ(before, P2PBlockAdapter::GetAllActiveWindowSize());
    t.getBlock(1, true);
  }
  EXPECT_EQ(before, P2PBlockAdapter::GetAllActiveWindowSize());
}

}  // namespace
