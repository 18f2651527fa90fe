/*
 * Runs the path, file and directory functions and the file finder against a real file system.
 * Tests that touch the disk build a small tree in a TempDir, call the library, and look at what is
 * left with raw POSIX calls such as lstat. Rejected arguments are checked twice, by the returned
 * value and by the "piAssert failed:" text captured from stderr, so a failed assertion has to
 * print and return, not end the process. The working directory is shared by the whole process, so
 * a test that changes it must also leave it again.
 */
#include "publiclib/pi/file/piPath.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "publiclib/pi/file/cFile.h"
#include "publiclib/pi/file/cFileFinder.h"
#include "publiclib/pi/utility/cSmartPtr.h"
#include "publiclib/pi/utility/piSystem.h"
#include "support/TempDir.h"

using namespace publiclib;
using testsupport::TempDir;

namespace {

// Cuts an existing file to nothing before writing, so the default data leaves a file of zero
// bytes.
void Touch(const std::string& path, const std::string& data = "") {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// lstat does not follow links, so a dangling link still counts as existing. The link tests need
// this to tell a removed link from a removed target.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Rewinds first, so the result does not depend on where the cursor stood. The finder is left at
// its end, and a caller must Reset it before reading Name or Path.
std::vector<std::string> Listed(iFileFinder* finder) {
  std::vector<std::string> names;
  for (finder->Reset(); !finder->End(); finder->MoveNext()) {
    names.push_back(finder->Name() + (finder->IsDirectory() ? "/" : ""));
  }
  return names;
}

}  // namespace

// Resolves absolute paths by text alone, then relative ones against the working directory. In
// "/a/../../b" the first ".." removes a, the second has nothing left to remove at the root, and b
// gives "/b". Three dots are an ordinary name.
TEST(PathTest, AbsPathTable) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"/a/./b//c/../d/", "/a/b/d"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/..", "/a"},
      {"/a/../../b", "/b"},
      {"/a/.../b", "/a/.../b"},
      {"/.hidden/", "/.hidden"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.out, piAbsPath(r.in)) << r.in;

  TempDir dir;
  ASSERT_EQ(0, mkdir(dir.Sub("home").c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.Sub("home/u").c_str(), 0755));
  ASSERT_EQ(0, chdir(dir.Sub("home/u").c_str()));
  // The working directory is reported with a trailing slash, while piAbsPath drops it, even for
  // ".".
  EXPECT_EQ(dir.Sub("home/u/"), piGetWorkingDirectory());
  EXPECT_EQ(dir.Sub("home/u/x/y"), piAbsPath("x/y"));
  EXPECT_EQ(dir.Sub("home/u"), piAbsPath("."));
  EXPECT_EQ(dir.Sub("home/z"), piAbsPath("../z"));

  // Null and empty paths fail different conditions, so one capture around both calls must hold
  // both messages.
  testing::internal::CaptureStderr();
  EXPECT_EQ("", piAbsPath(nullptr));
  EXPECT_EQ("", piAbsPath(""));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("piAssert failed:pszPath != NULL, ")) << err;
  EXPECT_NE(std::string::npos, err.find("piAssert failed:luSize > 0, ")) << err;
  // Steps out of the temporary tree so that later tests in this process do not start inside it.
  ASSERT_EQ(0, chdir("/"));
}

// The split falls after the last slash, so directory plus base name gives back the input: "a/b/c"
// becomes "a/b/" and "c", and "/a/b/" is all directory with an empty base.
TEST(PathTest, DirectoryAndBaseName) {
  struct Row {
    const char* in;
    const char* dir;
    const char* base;
  } rows[] = {
      {"a/b/c", "a/b/", "c"}, {"/x", "/", "x"}, {"/a/b/", "/a/b/", ""},
      {"name", "", "name"},   {"/", "/", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.dir, piGetDirectory(r.in)) << r.in;
    EXPECT_EQ(r.base, piGetBaseName(r.in)) << r.in;
  }
  EXPECT_EQ("", piGetBaseName(nullptr));
  testing::internal::CaptureStderr();
  EXPECT_EQ("", piGetDirectory(""));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                   "piAssert failed:!piIsStringEmpty(pszPath), "));
}

TEST(PathTest, ExistenceSizeMoveAndDeleteOfFiles) {
  TempDir dir;
  const std::string file = dir.Sub("f");
  Touch(file, "12345");
  ASSERT_EQ(0, symlink(file.c_str(), dir.Sub("link").c_str()));
  // One link to a file and one to a directory let each query below be tried on a link as well as
  // on the real thing.
  ASSERT_EQ(0, symlink(dir.path().c_str(), dir.Sub("dirlink").c_str()));

  EXPECT_TRUE(piFileExists(file.c_str()));
  EXPECT_FALSE(piFileExists(dir.path().c_str()));
  // A link is not a file here even when its target is one, yet the size query follows it: 5 is the
  // length of "12345", not of the link.
  EXPECT_FALSE(piFileExists(dir.Sub("link").c_str()));
  EXPECT_FALSE(piFileExists(dir.Sub("none").c_str()));
  EXPECT_FALSE(piFileExists(nullptr));
  EXPECT_EQ(5, piGetFileSize(dir.Sub("link").c_str()));
  EXPECT_EQ(-1, piGetFileSize(dir.Sub("none").c_str()));
  EXPECT_TRUE(piDirectoryExists(dir.path().c_str()));
  EXPECT_FALSE(piDirectoryExists(file.c_str()));
  EXPECT_FALSE(piDirectoryExists(dir.Sub("dirlink").c_str()));
  // The trailing slash makes the system resolve the link, so the same name now passes as a
  // directory.
  EXPECT_TRUE(piDirectoryExists((dir.Sub("dirlink") + "/").c_str()));

  EXPECT_TRUE(piMoveFile(file.c_str(), dir.Sub("g").c_str()));
  EXPECT_FALSE(Exists(file));
  // The first move took the origin away, so repeating it fails with ENOENT. The error number is
  // read at once, before another call can change it.
  EXPECT_FALSE(piMoveFile(file.c_str(), dir.Sub("h").c_str()));
  EXPECT_EQ(ENOENT, piGetErrno());
  EXPECT_TRUE(piDeleteFile(dir.Sub("g").c_str()));
  EXPECT_FALSE(piDeleteFile(dir.Sub("g").c_str()));

  testing::internal::CaptureStderr();
  EXPECT_FALSE(piMoveFile("", "x"));
  EXPECT_FALSE(piMoveFile("x", nullptr));
  EXPECT_FALSE(piDeleteFile(nullptr));
  EXPECT_EQ(-1, piGetFileSize(""));
  const std::string err = testing::internal::GetCapturedStderr();
  for (const char* cond : {"!piIsStringEmpty(pszOrigin)", "!piIsStringEmpty(pszNew)",
                           "pszPath != 0", "!piIsStringUTF8Empty(pszPath)"}) {
    EXPECT_NE(std::string::npos, err.find(std::string("piAssert failed:") + cond + ", ")) << cond;
  }
}

TEST(PathTest, CreateDirectoryWithAndWithoutParents) {
  TempDir dir;
  // Mode 0700 differs from the 0755 expected of new directories, so a call that reset the mode of
  // an existing one would show.
  ASSERT_EQ(0, mkdir(dir.Sub("a").c_str(), 0700));
  const std::string deep = dir.Sub("a/b/c");
  // Without the flag only the last component may be new. Here b is missing too, so the call fails
  // and creates nothing.
  EXPECT_FALSE(piCreateDirectory(deep.c_str(), 0));
  EXPECT_FALSE(Exists(dir.Sub("a/b")));
  EXPECT_TRUE(piCreateDirectory(deep.c_str(), PI_DIR_CREATE_PARENTS));
  EXPECT_TRUE(piDirectoryExists(deep.c_str()));
  struct stat st;
  // Looks at b, a parent made along the way, not at the requested leaf.
  ASSERT_EQ(0, stat(dir.Sub("a/b").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);

  // Existing directory: true and untouched.
  EXPECT_TRUE(piCreateDirectory(dir.Sub("a").c_str(), 0));
  ASSERT_EQ(0, stat(dir.Sub("a").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);

  Touch(dir.Sub("file"));
  // An existing regular file is a failure, unlike an existing directory, and the parents flag
  // cannot build a path through it either.
  EXPECT_FALSE(piCreateDirectory(dir.Sub("file").c_str(), 0));
  EXPECT_EQ(EEXIST, piGetErrno());
  EXPECT_FALSE(piCreateDirectory(dir.Sub("file/sub").c_str(), PI_DIR_CREATE_PARENTS));
}

TEST(PathTest, DeleteDirectoryRecursiveAndNot) {
  TempDir dir;
  // A directory that is not there counts as deleted.
  EXPECT_TRUE(piDeleteDirectory(dir.Sub("missing").c_str(), true));

  const std::string top = dir.Sub("top");
  ASSERT_TRUE(piCreateDirectory((top + "/sub/deeper").c_str(), PI_DIR_CREATE_PARENTS));
  Touch(top + "/f1");
  Touch(top + "/sub/f2");
  Touch(top + "/sub/deeper/f3");
  EXPECT_FALSE(piDeleteDirectory(top.c_str(), false));  // the subdirectory stays
  // The failed call is not undone: files directly in top are gone, while everything below sub
  // remains.
  EXPECT_FALSE(Exists(top + "/f1"));
  EXPECT_TRUE(Exists(top + "/sub/deeper/f3"));

  EXPECT_TRUE(piDeleteDirectory(top.c_str(), true));
  EXPECT_FALSE(Exists(top));

  const std::string hid = dir.Sub("hid");
  ASSERT_EQ(0, mkdir(hid.c_str(), 0755));
  Touch(hid + "/.hidden");
  Touch(hid + "/shown");
  // Recursive deletion passes over names that start with a dot. The directory is then not empty,
  // so the call returns false although the visible file has been removed.
  EXPECT_FALSE(piDeleteDirectory(hid.c_str(), true));
  EXPECT_FALSE(Exists(hid + "/shown"));
  EXPECT_TRUE(Exists(hid + "/.hidden"));
}

TEST(PathTest, RecursiveDeleteRemovesLinksNotTheirTargets) {
  TempDir dir;
  const std::string outside = dir.Sub("outside");
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  Touch(outside + "/precious", "keep");
  Touch(dir.Sub("lone"), "keep too");

  const std::string tree = dir.Sub("tree");
  ASSERT_TRUE(piCreateDirectory((tree + "/inner").c_str(), PI_DIR_CREATE_PARENTS));
  ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/dirlink").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/inner/dirlink2").c_str()));
  ASSERT_EQ(0, symlink(dir.Sub("lone").c_str(), (tree + "/filelink").c_str()));
  ASSERT_EQ(0, symlink("/nonexistent/target", (tree + "/dangling").c_str()));

  // Following either directory link would have emptied outside, and skipping the dangling one
  // would have kept tree from being removed.
  EXPECT_TRUE(piDeleteDirectory(tree.c_str(), true));
  EXPECT_FALSE(Exists(tree));
  EXPECT_TRUE(Exists(outside + "/precious"));
  EXPECT_TRUE(Exists(dir.Sub("lone")));
}

TEST(FileFinderTest, SortedListingFlagsAndCount) {
  TempDir dir;
  Touch(dir.Sub("b"));
  Touch(dir.Sub("a"));
  Touch(dir.Sub(".x"));
  ASSERT_EQ(0, mkdir(dir.Sub("d").c_str(), 0755));
  ASSERT_EQ(0, symlink(dir.Sub("d").c_str(), dir.Sub("e").c_str()));

  cSmartPtr<iFileFinder> finder(piCreateFileFinder());
  ASSERT_FALSE(finder.IsNull());
  // Before the first search the finder acts as an empty listing, and its accessors may be called.
  EXPECT_TRUE(finder->End());
  EXPECT_FALSE(finder->MoveNext());
  EXPECT_EQ("", finder->Name());
  EXPECT_EQ("", finder->Path());
  EXPECT_EQ(nullptr, finder->File(2));

  // The count covers a, b, d and e but not the hidden .x. Without PI_FIND_DIRECTORIES the walk
  // still skips d, so the count can exceed the names listed. The link e is listed without the flag
  // and is not marked as a directory.
  EXPECT_EQ(4u, finder->Search(dir.path().c_str(), 0));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "e"}), Listed(finder.Get()));
  EXPECT_EQ(4u, finder->Search(dir.path().c_str(), PI_FIND_DIRECTORIES | PI_FIND_DESCENDING));
  EXPECT_EQ((std::vector<std::string>{"e", "d/", "b", "a"}), Listed(finder.Get()));
  EXPECT_EQ(4u, finder->Size());

  finder->Reset();
  EXPECT_EQ(dir.Sub("e"), finder->Path());
  // Two steps from e pass d and arrive at b.
  EXPECT_TRUE(finder->MoveNext());
  EXPECT_TRUE(finder->MoveNext());
  cSmartPtr<iFile> f(finder->File(2));
  ASSERT_FALSE(f.IsNull());
  EXPECT_EQ(dir.Sub("b"), f->GetPath());

  EXPECT_EQ(0u, finder->Search(dir.Sub("missing").c_str(), 0));
  EXPECT_EQ(ENOENT, piGetErrno());
  EXPECT_TRUE(finder->End());
  EXPECT_EQ(4u, finder->Size());  // the count of the last successful search

  testing::internal::CaptureStderr();
  EXPECT_EQ(0u, finder->Search(nullptr, 0));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("piAssert failed:pszPath != NULL, "));
}
