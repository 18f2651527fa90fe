// Every libFuzzer target of fuzz/ starts from seeds of its own folder,
// fuzz/corpus/<target>/, and no seed folder is left without its target.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;

TEST(FuzzSeeds, EveryTargetHasItsOwnSeedFolder) {
  const fs::path fuzz = fs::path(VIDHUB_SOURCE_DIR) / "fuzz";
  std::set<std::string> targets;
  for (const fs::directory_entry& e : fs::directory_iterator(fuzz)) {
    const std::string name = e.path().filename().string();
    const std::string suffix = "_fuzz.cpp";
    // The strict comparison leaves out a file named just "_fuzz.cpp". Only ".cpp" is cut off, so
    // "abc_fuzz.cpp" gives the target and folder name "abc_fuzz".
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      targets.insert(name.substr(0, name.size() - 4));
  }
  // With no targets found, the loop below would pass without checking anything.
  ASSERT_FALSE(targets.empty());
  for (const std::string& target : targets) {
    const fs::path seeds = fuzz / "corpus" / target;
    size_t files = 0;
    // Iterating over a missing folder throws; this test turns that case into a count of 0 and a
    // readable failure. Empty files do not count as seeds.
    if (fs::is_directory(seeds))
      for (const fs::directory_entry& e : fs::directory_iterator(seeds))
        if (e.is_regular_file() && e.file_size() > 0) ++files;
    EXPECT_GT(files, 0u) << target << " has no seeds in " << seeds;
  }
  for (const fs::directory_entry& e : fs::directory_iterator(fuzz / "corpus"))
    EXPECT_EQ(targets.count(e.path().filename().string()), 1u)
        << e.path() << " names no fuzz target";
}
