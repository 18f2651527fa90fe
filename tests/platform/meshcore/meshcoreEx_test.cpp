// The module bridge against the stand-in module: loading, missing entry
// points, the arguments each wrapper passes on, the file-id list and the
// lock over the serialised wrappers.
#include "platform/meshcore/meshcoreEx.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/MeshcoreModule.h"
#include "support/OwnProcess.h"
#include "support/TempDir.h"

// These cases need a process of their own: the external module, once loaded, stays loaded for the
// process.
VIDHUB_OWN_PROCESS("MeshcoreBridge.EveryWrapperAnswersItsMissingValueWithoutTheEntryPoint");
VIDHUB_OWN_PROCESS("MeshcoreBridge.FullModuleResolvesAllEntryPointsAndASecondLoadIsSilent");
VIDHUB_OWN_PROCESS("MeshcoreStandIn.AnHlsTaskRunsToAListedResourceWithinTheCacheLimit");
VIDHUB_OWN_PROCESS("MeshcoreStandIn.FileIdsComeInListOrderAndBadEntriesGiveNone");
VIDHUB_OWN_PROCESS("MeshcoreStandIn.WrappersPassTheirArgumentsAsDocumented");

using testsupport::MeshcoreModule;

namespace {

// Counts the bridge's non-null function pointers. ZMP2P_ENTRY_POINTS applies the macro to each
// listed entry, which pastes the name onto g_pfn and adds 0 or 1, so an entry point added to that
// list is counted without a change here.
int ResolvedEntryPoints() {
  int n = 0;
#define COUNT_POINTER(entry, ptr) n += zmp2p::g_pfn##ptr.load() != nullptr;
  ZMP2P_ENTRY_POINTS(COUNT_POINTER)
#undef COUNT_POINTER
  return n;
}

// Signature of a control function that is fetched from the module by name. The compiler cannot
// compare it with the definition, so both must be changed together.
typedef void (*AddResourceFn)(const int64_t*, int, int);

}  // namespace

TEST(MeshcoreBridge, EveryWrapperAnswersItsMissingValueWithoutTheEntryPoint) {
  MeshcoreModule module(MESHCORE_BARE_MODULE);
  ASSERT_TRUE(module.Loaded());
  // The one entry point the bare build has is resolved; the rest stay null.
  EXPECT_EQ(ResolvedEntryPoints(), 1);
  EXPECT_EQ(ZMP2P_GetVersionNum(), 10001);

  // The outputs start with recognisable values, so the checks after the loop can tell whether a
  // wrapper wrote to them although it had no entry point to call.
  char buf[16] = "untouched";
  unsigned char bytes[64] = {};
  int64_t v64 = 5;
  int v32 = 7;
  zmp2p::_TASK_INFO info{};
  zmp2p::_PREPUSH_RESOURCE_INFO* list = nullptr;
  // The wrappers return different types, so each call is wrapped in a function yielding long.
  // GetVersion returns a pointer, which its lambda turns into 0 for null and 1 otherwise.
  struct Case {
    const char* name;
    std::function<long()> call;
    // The answer for a missing entry point differs by wrapper: 0, -1 or -11111. A caller cannot
    // use one common failure test, since 0 is the missing value of StartTask but means success for
    // CheckTaskFinish.
    long missing;
  } cases[] = {
      {"Init", [] { return ZMP2P_Init(nullptr); }, 0},
      {"InitEx", [] { return ZMP2P_InitEx(nullptr); }, 0},
      {"GetVersion", [] { return ZMP2P_GetVersion() == nullptr ? 0L : 1L; }, 0},
      {"NewTask", [] { return ZMP2P_NewTask(1, 0, "http://h/a.m3u8", 0, 0, 0); }, -1},
      {"NewTaskByUrl", [] { return ZMP2P_NewTaskByUrl(1, 7, 0, 0, 0); }, -1},
      {"NewTaskByVinfo", [] { return ZMP2P_NewTaskByVinfo(-1, 0, 8, "v", "f", "<x/>"); }, -1},
      {"GetTaskLocalUrl", [&] { return ZMP2P_GetTaskLocalUrl(1, buf, sizeof(buf), 0); }, -1},
      {"SetPlayTime", [] { return ZMP2P_SetPlayTime(1, 2, 3); }, -1},
      {"SetTaskUrl", [] { return ZMP2P_SetTaskUrl(1, "u"); }, -1},
      {"StartTask", [] { return ZMP2P_StartTask(1); }, 0},
      {"GetMediaData", [&] { return ZMP2P_GetMediaData(1, buf, sizeof(buf)); }, -1},
      {"GetTaskInfo", [&] { return ZMP2P_GetTaskInfo(1, &info); }, 0},
      {"ClearExpire", [&] { return ZMP2P_ClearExpirePrepushResource(1, &v64); }, -11111},
      {"HttpMaxSpeed", [] { return ZMP2P_SetPrepushTaskHttpMaxSpeed(1); }, -11111},
      {"ValidTimestamp", [] { return ZMP2P_SetPrepushResourceValidTimestamp("v", "f", 9); },
       -11111},
      {"ResourceList", [&] { return ZMP2P_GetPrepushResourceInfoList(&v32, &list, &v64); }, -11111},
      {"FileidList", [&] { return ZMP2P_SetTaskDownloadFileidList(1, 1, &v64); }, -11111},
      {"DownloadIndex", [] { return ZMP2P_SetTaskDownloadIndex(1, 0); }, -11111},
      {"CheckTaskFinish", [&] { return ZMP2P_CheckTaskFinish(1, &v32); }, -11111},
      {"IsInit", [] { return ZMP2P_IsInit(); }, -11111},
      {"GetUploadInfo", [&] { return ZMP2P_GetUploadInfo(&v64, &v32); }, 0},
      {"GetDebugInfo", [&] { return ZMP2P_GetDebugInfo(buf, sizeof(buf)); }, -1},
      {"TotalCacheSize", [&] { return ZMP2P_GetTotalCacheSize(&v64); }, -1},
      {"IsP2PUploadTime", [] { return ZMP2P_IsP2PUploadTime(); }, 0},
      {"LogInfo", [&] { return ZMP2P_LogInfo(buf, sizeof(buf)); }, 0},
      {"CacheUploadSize", [&] { return ZMP2P_GetCacheUploadSize(&v64, &v64); }, 0},
      {"AESGCMEncrypt", [&] { return ZMP2P_AESGCMEncrypt(bytes, 4, bytes, 64); }, 0},
      {"AESGCMDecrypt", [&] { return ZMP2P_AESGCMDecrypt(bytes, 40, bytes, 64); }, -1},
      {"Base64Encode", [&] { return ZMP2P_Base64Encode(bytes, 4, buf, sizeof(buf)); }, 0},
      {"Base64Decode", [&] { return ZMP2P_Base64Decode("AAAA", 4, bytes, &v32); }, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.missing) << c.name;
  EXPECT_STREQ(buf, "untouched");
  EXPECT_EQ(v64, 5);
  EXPECT_EQ(v32, 7);

  // Unlike the wrappers in the table, this one does write its output on failure. Starting from 9
  // shows that the 0 was stored by the call.
  int finished = 9;
  EXPECT_EQ(ZMP2P_CheckVfsInitFinish(&finished), -1);
  EXPECT_EQ(finished, 0);
  // The list starts with two ids to show that it is emptied even when nothing can be fetched, so a
  // caller never mistakes old ids for new ones.
  std::vector<int64_t> ids{1, 2};
  EXPECT_EQ(GetHLSFileID(ids), 0);
  EXPECT_TRUE(ids.empty());
  // The wrappers without a result call nothing and return.
  ZMP2P_Uninit();
  ZMP2P_SetUserData("cache_dir", "x");
  ZMP2P_StopTask(1);
  ZMP2P_DelTask(1);
  ZMP2P_RemoveOfflineCache("v", "f", 0);
  ZMP2P_FreePrepushResourceInfoList(0, nullptr);
}

TEST(MeshcoreBridge, FullModuleResolvesAllEntryPointsAndASecondLoadIsSilent) {
  MeshcoreModule module(MESHCORE_MODULE);
  ASSERT_TRUE(module.Loaded());
  EXPECT_EQ(ResolvedEntryPoints(), zmp2p::kEntryPointCount);
  // The handle is kept to show that the second load leaves the first one in place: it returns 1,
  // prints nothing and does not replace the handle.
  void* handle = zmp2p::g_hModule.load();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ZMP2P_LoadModule(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(zmp2p::g_hModule.load(), handle);

  // Unloading must clear the function pointers together with the handle. A pointer left behind
  // would lead into a module that may be gone, whereas a null one makes IsInit return its missing
  // value, -11111.
  ZMP2P_UnloadModule();
  EXPECT_EQ(zmp2p::g_hModule.load(), nullptr);
  EXPECT_EQ(ResolvedEntryPoints(), 0);
  EXPECT_EQ(ZMP2P_IsInit(), -11111);
}

TEST(MeshcoreBridgeDeathTest, NoModuleEndsTheProcessWithStatus253) {
  testsupport::TempDir empty;
  ASSERT_FALSE(empty.path().empty());
  // EXPECT_EXIT runs the block in a child process, so neither the chdir nor the exit affects the
  // test runner. Status 1 marks a failed setup and cannot be confused with the expected 253.
  EXPECT_EXIT(
      {
        if (chdir(empty.path().c_str()) != 0) _exit(1);
        ZMP2P_LoadModule();
      },
      testing::ExitedWithCode(253), "dlopen failed! so_path:.*/meshcore.so, error: .*cwd:");
}

TEST(MeshcoreBridgeDeathTest, AWorkingDirectoryTooLongToReadIsALoadFailure) {
  testsupport::TempDir root;
  ASSERT_FALSE(root.path().empty());
  // Six levels of 200 characters plus a slash add 1206 characters to the root's path, well past
  // 1023; five would add only 1005. Each level is entered by its relative name, so no long path is
  // ever passed to a system call. If the load returned, the child would leave with status 0 and
  // the test would fail.
  EXPECT_EXIT(
      {
        if (chdir(root.path().c_str()) != 0) _exit(1);
        // Deeper than the 1023 characters the loader reads, with a module
        // at the bottom: a cut path must not be opened instead.
        const std::string part(200, 'd');
        for (int i = 0; i < 6; ++i)
          if (mkdir(part.c_str(), 0700) != 0 || chdir(part.c_str()) != 0) _exit(1);
        if (symlink(MESHCORE_MODULE, "meshcore.so") != 0) _exit(1);
        ZMP2P_LoadModule();
        _exit(0);
      },
      testing::ExitedWithCode(253), "cannot read the working directory");
}

// Loads the full module anew for each test, as a member built before SetUp runs, and reads back
// what the wrappers passed on from the module's call log.
class MeshcoreStandIn : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(module.Loaded()); }
  // Returns the log lines that begin with `prefix`, in call order. The match is purely textual, so
  // "NewTask " needs its trailing space to keep NewTaskByUrl lines out.
  static std::vector<std::string> Lines(const std::string& prefix) {
    std::vector<std::string> out;
    const std::string log = MeshcoreModule::CallLog();
    size_t pos = 0;
    while (pos < log.size()) {
      size_t end = log.find('\n', pos);
      // A last line without a line feed still counts; `pos` then moves past the end of the log and
      // the loop stops.
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(pos, end - pos);
      if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
      pos = end + 1;
    }
    return out;
  }
  MeshcoreModule module{MESHCORE_MODULE};
};

TEST_F(MeshcoreStandIn, WrappersPassTheirArgumentsAsDocumented) {
  // A cache_dir in any case also names the video directory.
  ZMP2P_SetUserData("CACHE_DIR", "/c/hls");
  EXPECT_EQ(Lines("SetUserData"), (std::vector<std::string>{"SetUserData CACHE_DIR=/c/hls",
                                                            "SetUserData video_dir=/c/hls"}));

  zmp2p::_INIT_INFO info{};
  snprintf(info.osVersion, sizeof(info.osVersion), "os1");
  snprintf(info.deviceId, sizeof(info.deviceId), "dev");
  snprintf(info.appVersion, sizeof(info.appVersion), "app");
  snprintf(info.guid, sizeof(info.guid), "g-1");
  // The size field decides whether the struct is used at all: with 515 the module receives null,
  // just as for a null pointer, and with 516 it receives the fields as JSON.
  info.size = 515;
  ZMP2P_Init(&info);
  info.size = 516;
  ZMP2P_Init(&info);
  ZMP2P_Init(nullptr);
  EXPECT_EQ(Lines("Init"),
            (std::vector<std::string>{
                "Init (null)",
                "Init {\"AppVersion\":\"app\",\"OsVersion\":\"os1\",\"GUID\":\"g-1\","
                "\"DeviceID\":\"dev\",\"Platform\":10204}",
                "Init (null)"}));

  // A non-zero first argument is passed on as the key. With 0 the key is taken from the URL, from
  // behind the last slash up to the first dot, so seg.part.m3u8 gives seg. A URL without a slash,
  // or a null one, gives an empty key, seen as two spaces in the log.
  ZMP2P_NewTask(42, 3, "http://h/x/seg.m3u8", 0, 0, 0);
  ZMP2P_NewTask(0, 3, "http://h/x/seg.part.m3u8", 0, 0, 0);
  ZMP2P_NewTask(0, 3, "noslash", 0, 0, 0);
  ZMP2P_NewTask(0, 3, nullptr, 0, 0, 0);
  EXPECT_EQ(Lines("NewTask "), (std::vector<std::string>{"NewTask 42 3", "NewTask seg 3",
                                                         "NewTask  3", "NewTask  3"}));
  // Type 7 is translated to 100 on the way to the module, while 6 passes unchanged.
  ZMP2P_NewTaskByUrl(5, 7, 0, 0, 0);
  ZMP2P_NewTaskByUrl(5, 6, 0, 0, 0);
  EXPECT_EQ(Lines("NewTaskByUrl"),
            (std::vector<std::string>{"NewTaskByUrl -1 5 100", "NewTaskByUrl -1 5 6"}));

  // Longer than what is passed on: of the 80 characters 63 arrive, so two ids that differ only
  // after that point look the same to the module.
  const std::string vid(80, 'v');
  ZMP2P_RemoveOfflineCache(vid.c_str(), "hd", 1);
  EXPECT_EQ(Lines("DeleteOfflineCache"),
            (std::vector<std::string>{"DeleteOfflineCache " + std::string(63, 'v')}));

  char small[4];
  // A null buffer or a zero size is refused by the wrapper itself, which the empty log confirms.
  EXPECT_EQ(ZMP2P_GetTaskLocalUrl(1, nullptr, 10, 0), -1);
  EXPECT_EQ(ZMP2P_GetTaskLocalUrl(1, small, 0, 0), -1);
  EXPECT_TRUE(Lines("GetTaskLocalUrl").empty());
}

TEST_F(MeshcoreStandIn, AnHlsTaskRunsToAListedResourceWithinTheCacheLimit) {
  const std::string hls = module.Dir() + "/hls";  // made by the module
  ZMP2P_SetUserData("cache_dir", hls.c_str());
  ZMP2P_SetUserData("max_cache_size_mb", "1");
  ZMP2P_Init(nullptr);
  EXPECT_EQ(ZMP2P_IsInit(), 1);

  const int task = ZMP2P_NewTaskByVinfo(-1, 0, 8, "vid1", "hls720", "<vinfo/>");
  ASSERT_GT(task, 0);
  // The first id needs more than 32 bits, so a narrowing anywhere on the way to the module and
  // back would change it.
  int64_t ids[] = {0x1234567890LL, 7};
  EXPECT_EQ(ZMP2P_SetTaskDownloadFileidList(task, 2, ids), 0);
  // Success is non-zero here and 1 for GetTaskInfo, but 0 for most neighbouring calls.
  EXPECT_NE(ZMP2P_StartTask(task), 0);
  int finished = 0;
  EXPECT_EQ(ZMP2P_CheckTaskFinish(task, &finished), 0);
  EXPECT_EQ(finished, 1);
  zmp2p::_TASK_INFO info{};
  // The caller states the struct's size before the call. The reset further down zeroes this field
  // too, so it has to be set again there.
  info.size = sizeof(info);
  EXPECT_EQ(ZMP2P_GetTaskInfo(task, &info), 1);
  EXPECT_STREQ(info.p2pKey, "vid1.hls720");
  EXPECT_GT(info.validMark, 0);
  EXPECT_EQ(access((hls + "/vid1.hls720").c_str(), F_OK), 0);
  EXPECT_EQ(ZMP2P_SetPrepushResourceValidTimestamp("vid1", "hls720", 1000), 0);
  int64_t bytes = 0;
  EXPECT_EQ(ZMP2P_GetTotalCacheSize(&bytes), 0);
  // The cached bytes match the length of the text given to the task: <vinfo/> has 8 characters.
  EXPECT_EQ(bytes, 8);

  std::vector<int64_t> got;
  EXPECT_EQ(GetHLSFileID(got), 1);
  EXPECT_EQ(got, (std::vector<int64_t>{0x1234567890LL, 7}));

  // A task that would pass the limit ends with a fatal error and no file.
  const int big = ZMP2P_NewTaskByVinfo(-1, 0, 8, "vid2", "hd", std::string(2 << 20, 'x').c_str());
  // The text is 2 << 20 bytes, or 2 MiB, against the limit of 1 MB set above. The failure shows up
  // in the task info and not in the result of StartTask, which is why that result is not checked.
  ZMP2P_StartTask(big);
  info = zmp2p::_TASK_INFO{};
  info.size = sizeof(info);
  ZMP2P_GetTaskInfo(big, &info);
  EXPECT_GT(info.lastErrorCode, 1010000);
  EXPECT_NE(access((hls + "/vid2.hd").c_str(), F_OK), 0);
  // A name from outside that is not a plain file name makes no task.
  EXPECT_EQ(ZMP2P_NewTaskByVinfo(-1, 0, 8, "../x", "hd", "<v/>"), -1);

  // Expired resources go with their files.
  int64_t left = -1;
  // The resource's timestamp was set to 1000 above, so a resource whose time equals the given one
  // already counts as expired. `left` starts at -1 to prove that the 0 was written.
  EXPECT_EQ(ZMP2P_ClearExpirePrepushResource(1000, &left), 0);
  EXPECT_EQ(left, 0);
  EXPECT_NE(access((hls + "/vid1.hls720").c_str(), F_OK), 0);
  ZMP2P_StopTask(task);
  ZMP2P_DelTask(task);
  ZMP2P_Uninit();
  // The module is still loaded after Uninit, so the answer is its own 0 and not the -11111 of a
  // missing entry point.
  EXPECT_EQ(ZMP2P_IsInit(), 0);
}

TEST_F(MeshcoreStandIn, FileIdsComeInListOrderAndBadEntriesGiveNone) {
  AddResourceFn add = MeshcoreModule::Control<AddResourceFn>("MeshcoreTest_AddResource");
  ASSERT_NE(add, nullptr);
  const int64_t a[] = {1, 0x7FFFFFFFFFFFLL, 3};
  const int64_t b[] = {3};
  // Five resources are listed but only the first and last carry usable ids. The others are skipped
  // without ending the walk, and the ids are joined in list order with duplicates kept, hence 3
  // twice.
  add(a, 3, 0);
  add(nullptr, 0, 0);
  add(nullptr, -4, 0);  // negative count
  add(nullptr, 2, 1);   // count without ids
  add(b, 1, 0);
  std::vector<int64_t> ids;
  EXPECT_EQ(GetHLSFileID(ids), 1);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 0x7FFFFFFFFFFFLL, 3, 3}));
  // The list goes back to the module once, with its full count of 5 including the skipped entries.
  EXPECT_EQ(Lines("FreePrepushResourceInfoList"),
            (std::vector<std::string>{"FreePrepushResourceInfoList 5"}));

  typedef void (*FailFn)(int);
  MeshcoreModule::Control<FailFn>("MeshcoreTest_FailResourceList")(1);
  // `ids` still holds four values from the call before, so the empty result shows that a failed
  // fetch clears it.
  EXPECT_EQ(GetHLSFileID(ids), 0);
  EXPECT_TRUE(ids.empty());
}

TEST_F(MeshcoreStandIn, AesGcmAndBase64RoundTrip) {
  const std::string text = "{\"vid\":\"abc\",\"n\":12345}";
  unsigned char sealed[1024];
  const int n = ZMP2P_AESGCMEncrypt(reinterpret_cast<const unsigned char*>(text.data()),
                                    static_cast<int>(text.size()), sealed, sizeof(sealed));
  // The sealed form carries its nonce and tag with it, so the output must have room for both on
  // top of the text.
  ASSERT_EQ(n, static_cast<int>(text.size()) + zmp2p::kGcmNonceBytes + zmp2p::kGcmTagBytes);
  char b64[1024];
  ASSERT_GT(ZMP2P_Base64Encode(sealed, n, b64, sizeof(b64)), 0);
  unsigned char raw[2048];
  // Goes in as the capacity of `raw` and comes back as the number of decoded bytes.
  int rawLen = sizeof(raw);
  ASSERT_EQ(ZMP2P_Base64Decode(b64, static_cast<int>(strlen(b64)), raw, &rawLen), 0);
  ASSERT_EQ(rawLen, n);
  unsigned char plain[2048];
  const int m = ZMP2P_AESGCMDecrypt(raw, rawLen, plain, sizeof(plain));
  ASSERT_EQ(m, static_cast<int>(text.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), m), text);

  // Failures are distinct and below 1.
  raw[20] ^= 1;
  EXPECT_EQ(ZMP2P_AESGCMDecrypt(raw, rawLen, plain, sizeof(plain)), -3);
  EXPECT_EQ(ZMP2P_AESGCMDecrypt(raw, 28, plain, sizeof(plain)), -1);
  // The data is still altered here, yet the result is -2 and not -3: the room for the output is
  // checked before the tag.
  EXPECT_EQ(ZMP2P_AESGCMDecrypt(raw, rawLen, plain, 3), -2);
  EXPECT_EQ(ZMP2P_AESGCMEncrypt(raw, 100, sealed, 100), 0);  // no room for nonce and tag

  // QUJD decodes to three bytes and QUI= to two, and a capacity of exactly that many is enough.
  // The failing rows are a buffer one byte short, a length that is no multiple of four, padding in
  // the middle and a character outside the alphabet.
  struct Case {
    const char* text;
    int capacity;
    int result;
  } cases[] = {{"QUJD", 3, 0}, {"QUI=", 2, 0},  {"QUJD", 2, -1},
               {"QUJ", 8, -1}, {"Q=JD", 8, -1}, {"QU!D", 8, -1}};
  for (const Case& c : cases) {
    // Decoding uses this variable for its result too, so it is set afresh for each case.
    int len = c.capacity;
    EXPECT_EQ(ZMP2P_Base64Decode(c.text, static_cast<int>(strlen(c.text)), raw, &len), c.result)
        << c.text;
  }
  char tiny[4];
  // Three bytes encode to four characters, and the terminator needs a fifth, so a buffer of 4 is
  // refused with 0.
  EXPECT_EQ(ZMP2P_Base64Encode(reinterpret_cast<const unsigned char*>("ABC"), 3, tiny, 4), 0);
}

TEST_F(MeshcoreStandIn, LockedWrappersNeverOverlap) {
  typedef int (*OverlapFn)(int);
  OverlapFn overlap = MeshcoreModule::Control<OverlapFn>("MeshcoreTest_Overlap");
  ASSERT_NE(overlap, nullptr);
  overlap(300);  // each serialised call lingers
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 15; ++i) {
        int v = 0;
        int64_t w = 0;
        // At the same step the four threads call four different wrappers. One lock per wrapper
        // would therefore not pass; they must all share one.
        switch ((t + i) % 4) {
          case 0:
            ZMP2P_IsInit();
            break;
          case 1:
            ZMP2P_CheckTaskFinish(1, &v);
            break;
          case 2:
            ZMP2P_GetUploadInfo(&w, &v);
            break;
          default:
            ZMP2P_SetUserData("k", "v");
            break;
        }
      }
    });
  }
  // The threads must be done before the figure is read; 1 means that no two calls were inside the
  // module together.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(overlap(0), 1);
}
