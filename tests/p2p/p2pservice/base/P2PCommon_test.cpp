/*
 * Checks the shared helpers of the service by feeding them edge values and comparing results and
 * error codes. Pure functions are tested with tables of cases; those that read the system are
 * tested against the running machine, mostly for plausible ranges. The functions that look up the
 * LAN bridge run in a forked child with its own network namespace, and report back through the
 * exit code. GlobalInfo::MacAddress, P2PConfig::MacEncryptKey and PrintBufferPath are globals that
 * the helpers read, so a test sets them before the call that depends on them.
 */
#include "p2p/p2pservice/base/P2PCommon.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "GlobalInfo.h"
#include "p2p/p2pservice/base/P2PCipher.h"
#include "p2p/p2pservice/base/P2PConfig.h"
#include "support/TempDir.h"

namespace {

// The upper bound of a step belongs to that step: 2097152 (2 MiB) still gives 32, and one byte
// more gives 64. Zero and negative sizes land in the smallest step. Past 200 MiB the count jumps
// from 128 straight to 512.
TEST(P2PCommon, BlockPieceNumberBoundaries) {
  const struct {
    int64_t size;
    int pieces;
  } cases[] = {{-5, 32},
               {0, 32},
               {2097152, 32},
               {2097153, 64},
               {0x1400000, 64},
               {0x1400001, 128},
               {0xC800000, 128},
               {0xC800001, 512},
               {524288000, 512},
               {524288001, 1024},
               {0x40000000, 1024},
               {4244635648LL, 2048},
               {4244635649LL, 4096},
               {INT64_MAX, 4096}};
  for (const auto& c : cases) EXPECT_EQ(c.pieces, CalcBlockPiceNum(c.size)) << c.size;
}

// Channels 3, 16 and 1 join their own prefix to the last six characters of the MAC, while channels
// 0 and 7 keep all twelve. The inputs "0" and "ABCDEF" come back without a prefix.
TEST(P2PCommon, DeviceDescriptionByChannel) {
  const struct {
    const char* mac;
    int channel;
    const char* desc;
  } cases[] = {{"001122AABBCC", 3, "Dogwood_AABBCC"},
               {"001122AABBCC", 0, "Mac_001122AABBCC"},
               {"001122AABBCC", 7, "Unknown_001122AABBCC"},
               {"001122AABBCC", 16, "ALDERA_AABBCC"},
               {"001122AABBCC", 1, "BirchLink_AABBCC"},
               {"0", 3, "0"},
               {"ABCDEF", 12, "ABCDEF"}};
  for (const auto& c : cases) EXPECT_EQ(c.desc, getDeviceDesc(c.mac, c.channel)) << c.channel;
}

unsigned g_draw = 0;
unsigned FixedDraw() { return (g_draw++ * 37 + 5) & 0xFF; }

TEST(P2PCommon, DeviceIdAgainstFixedVector) {
  GlobalInfo::MacAddress = "001122AABBCC";
  EXPECT_EQ("", encodeDeviceID(nullptr, 1));
  g_draw = 0;
  P2P_SetRandomSource(&FixedDraw);
  std::string id = encodeDeviceID("router", 3);
  P2P_SetRandomSource(nullptr);
  // The encoded part was computed by an independent implementation under the
  // default key setting.
  EXPECT_EQ(
      "{\"code\":0,\"mac\":\"001122AABBCC\",\"encode_mac\":\"8JM-E6CARUO5qC_"
      "kbIWEVlysO9IZCdpA3z7xNd6gc0g\","
      "\"channelid\":3, \"device_desc\":\"Dogwood_AABBCC\",\"has_disk\":1}",
      id);

  // The key is a setting: another key gives another encoding.
  P2PConfig::MacEncryptKey = "another-key-1234";
  // Starting the draws again gives the second call the same fill bytes, so a different encoding
  // can only come from the key.
  g_draw = 0;
  P2P_SetRandomSource(&FixedDraw);
  std::string other = encodeDeviceID("router", 3);
  P2P_SetRandomSource(nullptr);
  EXPECT_EQ(std::string::npos, other.find("8JM-E6CARUO5qC"));
}

TEST(P2PCommon, MemInfoFieldsFoundByName) {
  // The lines are out of their usual order, and SwapCached is there to catch a search that would
  // accept "Cached:" in the middle of a name. Values are in kB and come out in MiB: 204800 / 1024
  // = 200.
  const char reordered[] =
      "MemFree:          204800 kB\n"
      "MemAvailable:     999999 kB\n"
      "Cached:           102400 kB\n"
      "MemTotal:        1048576 kB\n"
      "SwapCached:        99999 kB\n"
      "Buffers:           51200 kB\n";
  MemInfo info;
  ASSERT_EQ(0, ParseMemInfo(reordered, &info));
  EXPECT_EQ(1024, info.total);
  EXPECT_EQ(200, info.free);
  EXPECT_EQ(50, info.buffers);
  EXPECT_EQ(100, info.cached);
  // The sum free + buffers + cached, 200 + 50 + 100; the MemAvailable line is not used.
  EXPECT_EQ(350, info.available);

  // The text below has no Buffers line, so parsing fails and must leave the struct as it was.
  MemInfo untouched = {1, 2, 3, 4, 5};
  EXPECT_EQ(4098, ParseMemInfo("MemTotal: 100 kB\nMemFree: 50 kB\nCached: 1 kB\n", &untouched));
  EXPECT_EQ(1, untouched.total);
  EXPECT_EQ(2, ParseMemInfo(reordered, nullptr));
  EXPECT_EQ(2, getMemInfo(nullptr));
  ASSERT_EQ(0, getMemInfo(&info));
  EXPECT_GT(info.total, 0);
}

TEST(P2PCommon, ProcessAndStorageFigures) {
  double mib = -1;
  ASSERT_EQ(0, getAppMemory(mib));
  EXPECT_GT(mib, 0.0);

  // The value 7 is a marker: it must survive the failing calls.
  uint64_t total = 7, free = 7;
  EXPECT_EQ(2, getSdCardInfos(nullptr, total, free));
  EXPECT_EQ(4098, getSdCardInfos("/nonexistent/vidhub", total, free));
  EXPECT_EQ(7u, total);
  ASSERT_EQ(0, getSdCardInfos("/", total, free));
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);

  EXPECT_EQ(2, getLocalTime(nullptr));
  struct tm now;
  EXPECT_EQ(0, getLocalTime(&now));

  EXPECT_GT(get_total_cpu_time(), 0);
  EXPECT_GE(get_process_time(getpid()), 0);
  EXPECT_EQ(-1, get_process_time(-1));
  // Arguments are total now, total before, process now, process before. Equal totals would divide
  // by zero and give -1 instead; the next line is (110 - 10) * 100 / (500 - 100) = 25.
  EXPECT_FLOAT_EQ(-1.0f, CalcCpuUsage(100, 100, 50, 10));
  EXPECT_FLOAT_EQ(25.0f, CalcCpuUsage(500, 100, 110, 10));
  float usage = update_cpu_usage();
  EXPECT_GE(usage, 0.0f);
  // update_cpu_usage has to run first: the getter returns its last figure, cut to an integer.
  EXPECT_EQ(static_cast<int>(usage), get_cur_cpu_usage());

  EXPECT_EQ("10.0.0.1:8000", combIPAndPort("10.0.0.1", 8000));
  EXPECT_EQ("0", getLocalNodeId());
}

// Runs fn in a child process inside a fresh network namespace; the child
// exits 0 on success, 77 when namespaces are not available.
int RunInPrivateNetwork(bool withBridge, int (*fn)()) {
  // The child gets its own copy of memory, so neither the new namespace nor the MacAddress values
  // set by fn reach the parent.
  pid_t pid = fork();
  if (pid == 0) {
    // The child leaves with _exit so that it does not run the exit handlers inherited from the
    // test program.
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    // Loopback is down in a new network namespace.
    if (system("PATH=/usr/sbin:/sbin:$PATH ip link set lo up") != 0) _exit(78);
    if (withBridge && system("export PATH=/usr/sbin:/sbin:$PATH; ip link add br-lan type bridge && "
                             "ip link set br-lan address 02:11:22:aa:bb:cc && "
                             "ip addr add 10.77.0.1/24 dev br-lan && ip link set br-lan up") != 0)
      _exit(79);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Codes from fn pass through unchanged; 100 stands for a child that did not exit normally, such
  // as one ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

int CheckWithBridge() {
  std::string ip = "unchanged";
  if (getLocalIP(ip) != 0 || ip != "10.77.0.1") return 1;
  // "0" counts as not set, so the address is read from br-lan and returned in upper case without
  // colons. Any other value, as in the next step, wins over the bridge.
  GlobalInfo::MacAddress = "0";
  if (getLocalMac() != "021122AABBCC") return 2;
  GlobalInfo::MacAddress = "001A2B3C4D5E";
  if (getLocalMac() != "001A2B3C4D5E") return 4;
  return 0;
}

int CheckWithoutBridge() {
  std::string ip = "unchanged";
  if (getLocalIP(ip) != -1 || ip != "unchanged") return 1;
  GlobalInfo::MacAddress = "0";
  if (getLocalMac() != "") return 2;
  return 0;
}

TEST(P2PCommon, LocalAddressAndMacOfTheLanBridge) {
  int rc = RunInPrivateNetwork(true, &CheckWithBridge);
  // The skip also returns from the test, so the second child is not started.
  if (rc == 77) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(0, rc);
  EXPECT_EQ(0, RunInPrivateNetwork(false, &CheckWithoutBridge));
}

}  // namespace

TEST(P2PCommonHelpers, SetBitmapLeastSignificantBitFirst) {
  // Bit n is bit n % 8 of byte n / 8: bits 0 and 3 make 0x09, bits 8 and 15 make 0x81. The 0x80
  // already in the last byte must stay when bit 16 is added.
  unsigned char map[3] = {0, 0, 0x80};
  for (unsigned bit : {0u, 3u, 8u, 15u, 16u}) setBitmap(map, bit);
  EXPECT_EQ(map[0], 0x09);
  EXPECT_EQ(map[1], 0x81);
  EXPECT_EQ(map[2], 0x81);
  setBitmap(nullptr, 5);  // nothing
}

TEST(P2PCommonHelpers, DownloadRangeAlignsTheEndBelowTheLimit) {
  struct Case {
    int64_t end, limit, unit, out;
  } cases[] = {
      {2500, 100000, 1024, 2047},  // down to a unit boundary, minus one
      {2048, 100000, 1024, 2047},
      {5000000, 1048575, 1024, 1048575},  // held at the limit
      {1000, 100000, 1024, -1},
      {-1, 100000, 1024, -1},                                           // open end: unchanged
      {2500, 0, 1024, 2500},                                            // no limit: unchanged
      {2500, 100000, 0, 2500},                                          // no unit: unchanged
      {int64_t{6} << 32, int64_t{5} << 32, 1 << 20, int64_t{5} << 32},  // 64-bit sizes
  };
  for (const Case& c : cases) {
    int64_t start = 7, end = c.end;
    // The end is aligned first and limited afterwards: 2500 becomes 2 * 1024 - 1 = 2047, but
    // 5000000 becomes the limit itself, not a unit boundary below it. An end inside the first unit
    // gives 0 * 1024 - 1 = -1.
    ajustHttpDownloadRange(start, end, c.limit, c.unit);
    EXPECT_EQ(end, c.out) << c.end << " " << c.limit << " " << c.unit;
    EXPECT_EQ(start, 7);
  }
}

// Both ends are inclusive, so 100..10339 is 10240 bytes and still in bucket 0, while 0..10240 is
// one byte longer and in bucket 1. An end before the start counts in bucket 0.
TEST(P2PCommonHelpers, RequestLengthBuckets) {
  struct Case {
    int64_t start, end;
    int bucket;  // 0..5
  } cases[] = {
      {0, 0, 0},
      {100, 10339, 0},
      {0, 10240, 1},
      {0, 102399, 1},
      {0, 102400, 2},
      {0, 262143, 2},
      {0, 262144, 3},
      {0, 716799, 3},
      {0, 716800, 4},
      {0, 1023999, 4},
      {0, 1024000, 5},
      {10, 5, 0},
      {0, int64_t{1} << 40, 5},
  };
  for (const Case& c : cases) {
    uint32_t total = 3;
    uint32_t counts[6] = {1, 1, 1, 1, 1, 1};
    StaHttpRequestRange(c.start, c.end, total, counts[0], counts[1], counts[2], counts[3],
                        counts[4], counts[5]);
    EXPECT_EQ(total, 4u);
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(counts[i], i == c.bucket ? 2u : 1u) << c.start << ".." << c.end << " bucket " << i;
  }
}

TEST(P2PCommonHelpers, VideoIdToFileId) {
  struct Case {
    const char* vid;
    uint32_t id;
  } cases[] = {{"", 0},
               {"a", 97},
               {"ab", 734874},
               {"abc", 12216273},
               {"k0012abcdef", 1444965},
               {"\xff\x80", 5689862}};
  // The last case holds bytes that a signed char sees as -1 and -128, which pins how they are
  // widened.
  for (const Case& c : cases) EXPECT_EQ(convertVID2FileID(c.vid), c.id) << c.vid;
  EXPECT_EQ(convertVID2FileID(nullptr), 0u);
}

TEST(P2PCommonHelpers, PrintBufferReplacesItsFile) {
  testsupport::TempDir dir;
  const std::string path = dir / "pd.txt";
  const std::string missing = dir / "missing/pd.txt";
  auto read = [&] {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "r")) {
      char buf[64];
      text.assign(buf, fread(buf, 1, sizeof(buf), f));
      fclose(f);
    }
    return text;
  };
  // The global will point into strings local to this test, so the old pointer must be put back
  // before they are destroyed.
  const char* const saved = PrintBufferPath;
  PrintBufferPath = path.c_str();
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  PrintBuffer(bytes, sizeof(bytes));
  EXPECT_EQ(read(), "PrintBuffer:000fa5ff\n");
  PrintBuffer("AB", 2);
  EXPECT_EQ(read(), "PrintBuffer:4142\n");
  PrintBuffer(bytes, 0);
  EXPECT_EQ(read(), "PrintBuffer:\n");
  PrintBufferPath = missing.c_str();
  PrintBuffer(bytes, sizeof(bytes));  // cannot be opened: nothing happens
  PrintBufferPath = saved;
}
