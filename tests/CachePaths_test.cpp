/*
 * Checks the paths that cachepaths builds by joining strings to a cache directory, comparing each
 * result with a literal. The fixed directories and files come first, then names appended to a
 * directory by FileIn and SideFile. For those, IsPlainFileName decides which names are acceptable,
 * and both functions are held to its verdict by giving an empty string for a refused name.
 */
#include "CachePaths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CachePaths, LayoutUnderTheCacheDirectory) {
  const std::string c = "/mnt/sda1/vidhubd";
  EXPECT_EQ(cachepaths::LogDir(c), "/mnt/sda1/vidhubd/log/");
  EXPECT_EQ(cachepaths::DataDir(c), "/mnt/sda1/vidhubd/files/");
  EXPECT_EQ(cachepaths::DbDir(c), "/mnt/sda1/vidhubd/db/");
  EXPECT_EQ(cachepaths::DbPath(c, cachepaths::kMediaCacheDb), "/mnt/sda1/vidhubd/db/mcs.db");
  EXPECT_EQ(cachepaths::DbPath(c, cachepaths::kUploadStatDb),
            "/mnt/sda1/vidhubd/db/p2puploadstat.db");
  EXPECT_EQ(cachepaths::DbPath(c, cachepaths::kKVConfigDb), "/mnt/sda1/vidhubd/db/kvconfig.db");
  EXPECT_EQ(cachepaths::CrashFile(c), "/mnt/sda1/vidhubd/crashinfo.log");
  // The cache path is taken as given, a trailing '/' included: the daemon
  // has always written "<path>/log/" for whatever path it was started with.
  EXPECT_EQ(cachepaths::LogDir("/c/"), "/c//log/");
  // An empty cache path gives a path at the filesystem root, not a relative one.
  EXPECT_EQ(cachepaths::LogDir(""), "/log/");
}

TEST(CachePaths, PrepushAndHlsDirectories) {
  const struct {
    const char* in;
    const char* prepush;
    const char* hls;
  } rows[] = {
      {"/mnt/c", "/mnt/c/", "/mnt/c/hls"},
      {"/mnt/c/", "/mnt/c/", "/mnt/c/hls"},
      {"", "", "/hls"},
      {"/", "/", "/hls"},
  };
  // PrepushDir adds a '/' only when a non-empty path lacks one, so "" stays empty while "/mnt/c"
  // and "/mnt/c/" agree. HlsDir puts a '/' before hls even for the empty path, so "" and "/" both
  // give "/hls".
  for (const auto& r : rows) {
    EXPECT_EQ(cachepaths::PrepushDir(r.in), r.prepush) << r.in;
    EXPECT_EQ(cachepaths::HlsDir(r.in), r.hls) << r.in;
  }
}

TEST(CachePaths, NamesFromOutsideMustBePlainFileNames) {
  const struct {
    std::string name;
    bool plain;
  } rows[] = {
      {"abc.mp4", true},
      {"a", true},
      {"a..b", true},
      {"name with spaces", true},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"../etc/passwd", false},
      {"a/b", false},
      {"/abs", false},
      {"trailing/", false},
      {std::string("a\0b", 3), false},
      {std::string("ab\0", 3), false},
  };
  const std::string dir = "/c/files/";
  for (const auto& r : rows) {
    // c_str() stops at the first NUL, so the size is printed as well: the three bytes a, NUL, b
    // show as 'a' of 3.
    const std::string shown =
        "'" + std::string(r.name.c_str()) + "' of " + std::to_string(r.name.size());
    EXPECT_EQ(cachepaths::IsPlainFileName(r.name), r.plain) << shown;
    EXPECT_EQ(cachepaths::IsPlainFileName(r.name.data(), r.name.size()), r.plain) << shown;
    if (r.plain) {
      EXPECT_EQ(cachepaths::FileIn(dir, r.name), dir + r.name) << shown;
      // The directory without its final '/' must give the same path, so callers may pass either
      // form.
      EXPECT_EQ(cachepaths::FileIn("/c/files", r.name), dir + r.name) << shown;
      EXPECT_EQ(cachepaths::SideFile(dir, r.name, cachepaths::kCfgSuffix), dir + r.name + ".cfg")
          << shown;
    } else {
      EXPECT_EQ(cachepaths::FileIn(dir, r.name), "") << shown;
      EXPECT_EQ(cachepaths::SideFile(dir, r.name, cachepaths::kTmpSuffix), "") << shown;
    }
  }
  // A null pointer is refused even when the length is not zero.
  EXPECT_FALSE(cachepaths::IsPlainFileName(nullptr, 3));
  // Only the first len bytes count.
  EXPECT_TRUE(cachepaths::IsPlainFileName("ab/c", 2));
}

TEST(CachePaths, SideFileSuffixes) {
  const struct {
    const char* suffix;
    const char* path;
  } rows[] = {
      {cachepaths::kTmpSuffix, "/d/v.mp4.tmp"},
      {cachepaths::kCfgSuffix, "/d/v.mp4.cfg"},
      {cachepaths::kTptSuffix, "/d/v.mp4.tpt"},
      {cachepaths::kPropertySuffix, "/d/v.mp4.property"},
  };
  for (const auto& r : rows) EXPECT_EQ(cachepaths::SideFile("/d", "v.mp4", r.suffix), r.path);
}

}  // namespace
