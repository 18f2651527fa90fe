#include "p2p/p2pvfs/P2PUtilHelper.h"

#include <gtest/gtest.h>

#include "p2p/p2pservice/base/P2PCommon.h"

namespace {

TEST(P2PUtilHelper, BlockGeometryBySize) {
  const struct {
    int64_t size;
    int pieces, num, last;
  } cases[] = {
      {0x200000, 32, 64, 32768},                   // 2 MiB exactly
      {0x200001, 64, 33, 1},                       // one byte more
      {3 * 32768 + 1, 32, 4, 1},                   // last block of one byte
      {1536LL * 1024 * 1024, 2048, 768, 2097152},  // 1.5 GiB
      {0xFD000001LL, 4096, 1013, 1},               // above the 2048-piece rung
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pieces, P2PUtilHelper::CalcP2PBlockPiceNum(c.size)) << c.size;
    EXPECT_EQ(CalcBlockPiceNum(c.size), P2PUtilHelper::CalcP2PBlockPiceNum(c.size));
    int num = 0, size = 0, last = 0;
    ASSERT_EQ(0, P2PUtilHelper::CalcP2PBlockInfo(c.size, 1, num, size, last)) << c.size;
    EXPECT_EQ(c.pieces * 1024, size);
    EXPECT_EQ(c.num, num) << c.size;
    EXPECT_EQ(c.last, last) << c.size;
  }
  int num = 0, size = 0, last = 0;
  EXPECT_EQ(2, P2PUtilHelper::CalcP2PBlockInfo(0, 1, num, size, last));
  EXPECT_EQ(2, P2PUtilHelper::CalcP2PBlockInfo(100, 3, num, size, last));
}

TEST(P2PUtilHelper, BlockGeometryByCount) {
  int num = 3, size = 0, last = 0;
  ASSERT_EQ(0, P2PUtilHelper::CalcP2PBlockInfo(10000, 2, num, size, last));
  EXPECT_EQ(3072, size);  // 3333 with its low ten bits cleared
  EXPECT_EQ(10000 - 2 * 3072, last);
  num = 0;
  EXPECT_EQ(2, P2PUtilHelper::CalcP2PBlockInfo(10000, 2, num, size, last));
  num = 20;  // under 1 KiB per block: no usable block size
  EXPECT_EQ(2, P2PUtilHelper::CalcP2PBlockInfo(10000, 2, num, size, last));
  num = 1;  // a block beyond int range
  EXPECT_EQ(2, P2PUtilHelper::CalcP2PBlockInfo(1LL << 40, 2, num, size, last));
}

TEST(P2PUtilHelper, SpeedCountFiveTickWindow) {
  P2PUtilHelper::SpeedCount s;
  s.curBytes = 5000;
  P2PUtilHelper::CountSpeed(s);
  EXPECT_EQ(5000u, s.windowBytes);
  EXPECT_EQ(1000u, s.avgSpeed);
  EXPECT_EQ(0u, s.curBytes);
  for (int i = 0; i < 5; ++i) P2PUtilHelper::CountSpeed(s);
  EXPECT_EQ(0u, s.windowBytes);
  EXPECT_EQ(0u, s.avgSpeed);
  EXPECT_EQ(5u, s.activeTicks);  // the tick that emptied the window is not active
  EXPECT_EQ(1000u, s.activeAvgSpeed);
}

}  // namespace
