#include "p2p/p2pupload/P2PUploadManager.h"

#include <gtest/gtest.h>

#include "GlobalInfo.h"
#include "p2p/p2pvfs/P2PVirtualFileManager.h"

namespace {

TEST(P2PUploadManager, LimitSettersFollowTheRule) {
  P2PUploadManager manager;
  EXPECT_EQ(200, manager.getCurUploadSpeedLimit());
  EXPECT_EQ(500, manager.getMaxUploadSpeedLimit());
  GlobalInfo::P2PUploadSpeedLimit = 200;

  EXPECT_EQ(0, manager.setUploadSpeedLimit(0));  // ignored
  EXPECT_EQ(500, manager.getMaxUploadSpeedLimit());
  manager.setUploadSpeedLimit(800);  // only the maximum rises
  EXPECT_EQ(800, manager.getMaxUploadSpeedLimit());
  EXPECT_EQ(200, manager.getCurUploadSpeedLimit());
  manager.setUploadSpeedLimit(150);  // below the current limit: lowered at once
  EXPECT_EQ(150, manager.getCurUploadSpeedLimit());
  EXPECT_EQ(150, GlobalInfo::P2PUploadSpeedLimit.load());

  EXPECT_EQ(2, manager.setMinUploadSpeedForOnePeer(0));
  EXPECT_EQ(100, manager.getBitmapReqLimit());
  manager.setUploadSpeedLimit(500);
  EXPECT_EQ(0, manager.setMinUploadSpeedForOnePeer(10));
  EXPECT_EQ(50, manager.getBitmapReqLimit());

  manager.setMinUploadSpeed(-5);
  EXPECT_EQ(0, manager.getMinUploadSpeed());
  manager.setMinUploadSpeed(70);
  EXPECT_EQ(70, manager.getMinUploadSpeed());
}

TEST(P2PVirtualFileManager, SettersIgnoreInvalidValues) {
  P2PVirtualFileManager manager;
  EXPECT_EQ(0xA00000, manager.getMaxMemorySize());
  manager.setMaxMemorySize(-1);
  EXPECT_EQ(0xA00000, manager.getMaxMemorySize());
  manager.setMaxMemorySize(int64_t(3000) << 20);
  EXPECT_EQ(int64_t(3000) << 20, manager.getMaxMemorySize());
  manager.setMaxVirtualFileNumInMemory(0);
  EXPECT_EQ(100, manager.getMaxVirtualFileNumInMemory());
  manager.setMaxVirtualFileNumInMemory(7);
  EXPECT_EQ(7, manager.getMaxVirtualFileNumInMemory());
}

}  // namespace
