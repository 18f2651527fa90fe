/*
 * Checks how a storage directory is accepted and how one is chosen from a list file, using real
 * directories under a temporary root. The list is looked up by a relative name, so the fixture
 * makes that root the working directory and goes back afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "EntryPoint.h"
#include "support/TempDir.h"

namespace {

class StoragePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    ASSERT_FALSE(root_.empty());
    char cwd[1024];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    oldCwd_ = cwd;
    ASSERT_EQ(0, chdir(root_.c_str()));
  }
  void TearDown() override { ASSERT_EQ(0, chdir(oldCwd_.c_str())); }
  // Creates one level only, so a parent has to be made first.
  std::string Dir(const std::string& name) {
    std::string path = root_ + "/" + name;
    mkdir(path.c_str(), 0755);
    return path;
  }
  testsupport::TempDir tmp_;
  std::string root_, oldCwd_;
};

TEST_F(StoragePathTest, CheckStoragePathCases) {
  bool hasDaemon = false;
  int total = -5;
  EXPECT_FALSE(checkStoragePath(nullptr, hasDaemon, total));
  EXPECT_FALSE(checkStoragePath("", hasDaemon, total));
  EXPECT_FALSE(checkStoragePath((root_ + "/missing").c_str(), hasDaemon, total));
  EXPECT_EQ(-5, total);

  const std::string plain = Dir("plain");
  EXPECT_TRUE(checkStoragePath(plain.c_str(), hasDaemon, total));
  EXPECT_FALSE(hasDaemon);
  EXPECT_GT(total, 0);

  const std::string owned = Dir("owned");
  Dir("owned/vidhubd");
  total = 0;
  EXPECT_TRUE(checkStoragePath(owned.c_str(), hasDaemon, total));
  EXPECT_TRUE(hasDaemon);
  // An existing vidhubd directory settles the matter: the path is accepted and total keeps its
  // value.
  EXPECT_EQ(0, total);
}

TEST_F(StoragePathTest, ListFileChoosesTheDirectory) {
  std::string path = "unchanged";
  GetStoragePathFromFile(path);  // no list file
  EXPECT_EQ("unchanged", path);

  const std::string a = Dir("a"), b = Dir("b"), c = Dir("c");
  Dir("b/vidhubd");
  {
    // The missing directory is passed over, a is only a candidate, and b wins although c follows
    // it.
    std::ofstream ini("vidhub_storage_path.ini");
    ini << root_ << "/missing\n" << a << "\n" << b << "\n" << c << "\n";
  }
  path.clear();
  GetStoragePathFromFile(path);
  EXPECT_EQ(b + "/vidhubd", path);  // the one holding vidhubd ends the scan

  {
    std::ofstream ini("vidhub_storage_path.ini");
    ini << a << "\n" << c;  // last line without a line break
  }
  path.clear();
  GetStoragePathFromFile(path);
  EXPECT_EQ(c + "/vidhubd", path);  // a later measurable line replaces an earlier one
  struct stat st;
  // The call itself made this directory, as the test created only c.
  EXPECT_EQ(0, stat(path.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
