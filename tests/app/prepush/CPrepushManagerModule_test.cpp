// The prepush manager's module steps at start and stop, read back from the
// stand-in's call log, and the GUID and MAC texts it hands over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GlobalInfo.h"
#include "app/prepush/CPrepushManager.h"
#include "support/MeshcoreModule.h"

using testsupport::MeshcoreModule;

namespace {
// Splits what was logged past the offset into lines. A final newline adds no empty entry, and a
// last line without one is still kept: for "a\nb" the second search finds nothing, end becomes 3,
// and "b" is taken.
std::vector<std::string> LinesAfter(size_t offset) {
  const std::string log = MeshcoreModule::CallLog().substr(offset);
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    out.push_back(log.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}
}  // namespace

// A size of 0 or -1 falls back to 51200 MB, which is 53687091200 bytes; 2 gives 2048 MB. The
// module receives megabytes while GlobalInfo and the HLS manager hold bytes.
TEST(CPrepushManagerModule, StartHandsTheModuleItsSettingsInOrderAndStopUninitialises) {
  MeshcoreModule module(MESHCORE_MODULE);  // loaded as the daemon would find it
  ASSERT_TRUE(module.Loaded());
  GlobalInfo::MacAddress = "AABBCCDDEEFF";
  struct Case {
    int gb;
    const char* mb;
    int64_t bytes;
  } cases[] = {{0, "51200", 53687091200LL}, {-1, "51200", 53687091200LL}, {2, "2048", 2LL << 30}};
  for (const Case& c : cases) {
    GlobalInfo::CacheSpaceSizeFromParam = c.gb;
    CPrepushManager manager;
    manager.SetStoragePath("/var/cache/vh/");
    // The log keeps growing across the cases, so its length is noted just before Start to leave
    // earlier lines out.
    const size_t before = MeshcoreModule::CallLog().size();
    testing::internal::CaptureStdout();
    manager.Start();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Set GUID AABBCCDD-EEFF-AABB-CCDD-EEFFAABBCCDD\n"), std::string::npos);
    manager.Stop();
    const std::string dir = "/var/cache/vh/hls";
    // The order is part of the check: paths and identity are set before Init, the cache size after
    // it, and Uninit comes last, from Stop. The repeated video_dir line is expected.
    EXPECT_EQ(
        LinesAfter(before),
        (std::vector<std::string>{"SetUserData guid=AABBCCDD-EEFF-AABB-CCDD-EEFFAABBCCDD",
                                  "SetUserData platform=981207", "SetUserData charge_log_dir=./",
                                  "SetUserData cache_dir=" + dir, "SetUserData video_dir=" + dir,
                                  "SetUserData video_dir=" + dir, "SetUserData data_dir=" + dir,
                                  "SetUserData mac=AA:BB:CC:DD:EE:FF", "Init (null)",
                                  std::string("SetUserData max_cache_size_mb=") + c.mb, "Uninit"}))
        << c.gb;
    EXPECT_EQ(GlobalInfo::CacheSpaceSizeSet.load(), c.bytes);
    EXPECT_EQ(manager.GetHlsPrePushManager().m_MaxCacheSize.load(), c.bytes);
  }
}

// The guid repeats the MAC text until 32 characters are filled, then puts dashes after 8, 12, 16
// and 20: twelve MAC digits go in twice plus their first eight. Other text is repeated the same
// way, its own punctuation included, while an empty one yields a fixed guid. Colons are added to
// the twelve-digit texts; the rest become "Unknown".
TEST(CPrepushManagerModule, GuidAndMacTexts) {
  struct Case {
    const char* mac;
    const char* guid;
    const char* delimited;
  } cases[] = {
      {"AABBCCDDEEFF", "AABBCCDD-EEFF-AABB-CCDD-EEFFAABBCCDD", "AA:BB:CC:DD:EE:FF"},
      {"0A1B2C3D4E5F", "0A1B2C3D-4E5F-0A1B-2C3D-4E5F0A1B2C3D", "0A:1B:2C:3D:4E:5F"},
      {"", "6fe649f2-17dc-5792-f60a-3cbf72a4b080", "Unknown"},
      {"0a-1b-2c", "0a-1b-2c-0a-1-b-2c-0a-1-b-2c0a-1b-2c", "Unknown"},
      {"192.168.1.1", "192.168.-1.11-92.1-68.1-.1192.168.1.", "Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CPrepushManager::BuildGuid(c.mac), c.guid) << c.mac;
    EXPECT_EQ(CPrepushManager::AddDeliForMac(c.mac), c.delimited) << c.mac;
  }
  EXPECT_TRUE(CPrepushManager::isMac(""));
  EXPECT_FALSE(CPrepushManager::isMac("AA:BB"));
}
