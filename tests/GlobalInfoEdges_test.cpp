// Global state at the first value past its edges: the upload-mode names of
// the status page and the 80 % cache-limit rule at the top of 64 bits.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "GlobalInfo.h"

TEST(GlobalInfoEdges, StatusPageNamesEachModeAndOnlyThose) {
  const struct {
    int mode;
    const char* name;
  } cases[] = {
      {-1, "eUploadMode_Unknown"}, {0, "eUploadMode_Forbid"}, {1, "eUploadMode_UnLimit"},
      {2, "eUploadMode_Balance"},  {3, "eUploadMode_Limit"},  {4, "eUploadMode_Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(GlobalInfo::UploadModeName(c.mode), c.name) << c.mode;
    GlobalInfo::UploadMode = c.mode;
    std::string out;
    GlobalInfo::formatDebugInfo(out, 1700000000, 1.0);
    const std::string line = "UploadMode:" + std::to_string(c.mode) + "," + c.name + " ";
    EXPECT_NE(out.find(line), std::string::npos) << out;
  }
}

// 80 % is exact (rounded down) wherever the plain product would overflow,
// and a limit that would not fit a signed 64-bit number stays at its top.
TEST(GlobalInfoEdges, CacheLimitNearTheTopOfSixtyFourBits) {
  const struct {
    uint64_t total;
    int64_t limit;
  } cases[] = {
      {230584300921369395ull, 184467440737095516},    // total * 80 still fits
      {230584300921369396ull, 184467440737095516},    // total * 80 does not
      {9223372036854775807ull, 7378697629483820645},  // INT64_MAX
      {11529215046068469759ull, INT64_MAX},           // 80 % is exactly INT64_MAX
      {11529215046068469760ull, INT64_MAX},           // one more would not fit
      {UINT64_MAX, INT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobalInfo::computeDiskCacheLimit(c.total, 5000, 0, 0, 4096), c.limit) << c.total;
    // The user cap and the little-free-space rule still apply.
    EXPECT_EQ(GlobalInfo::computeDiskCacheLimit(c.total, 5000, 0, 300, 4096), 300) << c.total;
    EXPECT_EQ(GlobalInfo::computeDiskCacheLimit(c.total, 500, 700, 0, 4096), 700) << c.total;
  }
}
