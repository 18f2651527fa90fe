// The storage layer sits below P2P: its sources include only the foundation,
// the cache-path module and themselves.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <string>

namespace {

// Accepts a leading directory or one of two exact file names. A target shorter than a prefix
// simply compares unequal.
bool Allowed(const std::string& target) {
  static const char* const kPrefixes[] = {"storage/", "publiclib/", "platform/", "log/"};
  for (const char* prefix : kPrefixes)
    if (target.compare(0, strlen(prefix), prefix) == 0) return true;
  return target == "CachePaths.h" || target == "GlobalInfo.h";
}

TEST(StorageLayering, IncludesOnlyLowerLayers) {
  const std::string dir = std::string(VIDHUB_SOURCE_DIR) + "/src/storage";
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(nullptr, d);
  int files = 0;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // The length test has to come first: for "." the expression size() - 2 wraps around and substr
    // would throw.
    if (name.size() < 3 ||
        (name.substr(name.size() - 2) != ".h" && name.find(".cpp") == std::string::npos))
      continue;
    ++files;
    std::ifstream in(dir + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
      // The ten characters are the directive up to its opening quote, so the target starts at
      // index 10. Angle-bracket includes are skipped.
      if (line.compare(0, 10, "#include \"") != 0) continue;
      std::string target = line.substr(10, line.find('"', 10) - 10);
      EXPECT_TRUE(Allowed(target)) << name << " includes " << target;
    }
  }
  closedir(d);
  // Without this, a directory with no sources would pass unchecked.
  EXPECT_GT(files, 0);
}

}  // namespace
