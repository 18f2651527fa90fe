/*
 * Drives dmInitMCS to different results by changing GlobalInfo::CacheDBPath: 2 for an empty path,
 * 1 when the database's directory cannot be created and 0 on success. getMCS must stay null until
 * the call that succeeds.
 */
#include <gtest/gtest.h>

#include <string>

#include "DownloadManager.h"
#include "GlobalInfo.h"
#include "media_cache_system/MCSError.h"
#include "media_cache_system/iMediaCacheSystem.h"
#include "support/TempDir.h"

namespace {

TEST(DownloadManagerMCS, CreatesTheSystemOnTheCacheDatabasePath) {
  const std::string saved = GlobalInfo::CacheDBPath;
  GlobalInfo::CacheDBPath = "";
  EXPECT_EQ(download_manager::dmInitMCS(), 2);
  EXPECT_EQ(download_manager::getMCS(), nullptr);

  testsupport::TempDir dir;
  // A regular file stands where a directory is needed, so creating plain/db beneath it fails
  // whatever the user's permissions.
  std::string file = dir / "plain";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  GlobalInfo::CacheDBPath = dir / "plain/db/mcs.db";  // its directory cannot be made
  EXPECT_EQ(download_manager::dmInitMCS(), 1);
  EXPECT_EQ(download_manager::getMCS(), nullptr);

  GlobalInfo::CacheDBPath = dir / "db/mcs.db";
  ASSERT_EQ(download_manager::dmInitMCS(), 0);
  NXMediaCacheSystem::iMediaCacheSystem* mcs = download_manager::getMCS();
  ASSERT_NE(mcs, nullptr);
  NXMediaCacheSystem::MCSConfig cfg;
  mcs->GetMCSConfig(cfg);
  EXPECT_EQ(cfg.dbPath, dir / "db/mcs.db");
  EXPECT_FALSE(cfg.useAsynWriteFile);
  // The system is shut down before the temporary directory holding its database goes out of scope.
  EXPECT_EQ(NXMediaCacheSystem::mcsDeInit(&mcs), NXMediaCacheSystem::errOK);
  GlobalInfo::CacheDBPath = saved;
}

}  // namespace
