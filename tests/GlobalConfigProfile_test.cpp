// The profile exchange against a scripted loopback TCP server.
#include "GlobalConfigProfile.h"

#include <gtest/gtest.h>
#include <math.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "GlobalConfig.h"
#include "GlobalInfo.h"
#include "app/prepush/CPrepushManager.h"
#include "publiclib/Singleton.h"
#include "publiclib/mox/BufferReader.h"
#include "publiclib/mox/BufferWriter.h"
#include "publiclib/mox/MoxOutputStream.h"
#include "publiclib/network/Dns.h"
#include "publiclib/network/TcpLayer.h"
#include "publiclib/videocomm/CVideoPacket.h"
#include "support/AllocCounter.h"
#include "support/LoopbackTcpPeer.h"
#include "support/MoxFrame.h"
#include "support/WaitFor.h"
#include "support/hex_bytes.h"

using publiclib::Singleton;
using testsupport::ScriptedTcpPeer;

using testsupport::WaitFor;

namespace {

p2p_server::P2pModePeriod Period() {
  p2p_server::P2pModePeriod period;
  period.l0 = 1;
  period.l1 = 2;
  period.i2 = 3;
  return period;
}

// The tag-3 record with a field the reader does not know: it is skipped.
struct ModeRecordWithExtra : ProfileModeRecord {
  std::string extra = "skipped";
  ModeRecordWithExtra() {
    periods = {Period(), Period()};
    d1 = 12.5;
    i2 = 4;
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    // The base record writes its own fields first, and the unknown one follows as the last field
    // of the same record.
    ProfileModeRecord::writeTo(os);
    os.write(extra, 3);
  }
};

// A reply payload written field by field.
using Writer = testsupport::MoxWriter;

std::string Frame(const Writer& write, uint16_t cmd = PROFILE_CONFIG_CMD) {
  return testsupport::MoxFrame(cmd, write);
}

// Leaves out tags 2 to 5, so a reader has to fall back on its defaults for the mode and the quota.
// Any result but 0 makes the reply a failure.
Writer Minimal(int result = 0) {
  return [result](loam::MoxOutputStream<loam::BufferWriter>& os) {
    os.write(std::string(), 0);
    os.write(int32_t{result}, 1);
  };
}

// Fills every tag from 0 to 5 with a result of 0; only the mode and the quota (in GB) vary between
// cases.
Writer Full(int mode, double quota) {
  return [mode, quota](loam::MoxOutputStream<loam::BufferWriter>& os) {
    os.write(std::string("profile"), 0);
    os.write(int32_t{0}, 1);
    os.write(int32_t{mode}, 2);
    os.write(ModeRecordWithExtra(), 3);
    os.write(int64_t{123456789}, 4);
    os.write(quota, 5);
  };
}

// Each case gets a running TCP layer and a fresh GlobalConfig, but the settings themselves are
// process-wide statics, so SetUp puts them back to known values. Replies are applied on the
// layer's thread, which is why the cases poll with WaitFor instead of checking right after Run.
class ProfileSync : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalInfo::MacAddress = "0";
    GlobalInfo::DiskState = 0;
    GlobalInfo::DiskTotalSum = 500000;
    GlobalInfo::UploadMode = eUploadMode_UnLimit;
    // 7, 8 and 9 are markers: they differ from each other and from the computed sizes the cases
    // expect, so ExpectDiskUnchanged notices a write to any of the three.
    GlobalInfo::UserDiskCacheLimit = 7;
    GlobalInfo::CacheSpaceSizeSet = 8;
    Hls().m_MaxCacheSize = 9;
    GlobalConfig::ProfileServerHost = "127.0.0.1";
    layer = Singleton<publiclib::TcpLayer>::GetInstance();
    ASSERT_TRUE(layer->StartThread());
    config.Init();
  }
  void TearDown() override {
    // The reverse of SetUp: config was initialised on a running layer and is shut down before that
    // layer's thread stops.
    config.DeInit();
    layer->StopThread();
  }

  static prepush::CHlsPrePushManager& Hls() {
    return Singleton<CPrepushManager>::GetInstance()->GetHlsPrePushManager();
  }

  // Serves `reply` after the request on every connection; starts one attempt.
  void Run(ScriptedTcpPeer& peer) {
    // The peer must exist by now, because its port is known only once it has been created.
    GlobalConfig::ProfileServerPort = peer.Port();
    config.syncProfileConfig();
  }

  std::vector<ScriptedTcpPeer::Step> Script(const std::string& reply) {
    // The expected byte count comes from a request built here, so MacAddress and DiskState must
    // not change between this call and the exchange.
    return {ScriptedTcpPeer::Expect(static_cast<int>(GlobalConfig::buildProfileRequest().size())),
            ScriptedTcpPeer::Send(reply)};
  }

  void ExpectDiskUnchanged() {
    EXPECT_EQ(GlobalInfo::UserDiskCacheLimit.load(), 7);
    EXPECT_EQ(GlobalInfo::CacheSpaceSizeSet.load(), 8);
    EXPECT_EQ(Hls().m_MaxCacheSize.load(), 9);
  }

  publiclib::TcpLayer* layer = nullptr;
  GlobalConfig config;
};

}  // namespace

TEST(ProfileRequest, ExactFrame) {
  GlobalInfo::MacAddress = "0";
  GlobalInfo::DiskState = 0;
  std::string frame = GlobalConfig::buildProfileRequest();  // makes the thread's scratch buffer
  // Swapping with a temporary gives the string's storage back, which clear() need not do, so the
  // counted call starts from an empty string.
  std::string().swap(frame);
  const uint64_t allocs =
      vidhub_test::AllocationsOf([&] { frame = GlobalConfig::buildProfileRequest(); });
  EXPECT_EQ(testsupport::toHex(frame.data(), frame.size()),
            "26 00 00 00 6C 01 00 00 00 00 00 00 00 00 00 00"
            " 0A 0C 11 EB 4F 2C 3C 4C 5C 6C 7C 8C 0B 1A 0C 1C"
            " 2C 3C 4C 56 00 66 00 76 00 86 00 9C A6 00 B6 00"
            " CC DC EC FC 0F FA 10 06 00 16 00 2C 3C 4C 56 00"
            " 6C 7C 8C 96 00 0B F6 11 00 FA 12 06 00 16 00 2C"
            " 36 00 4C 56 00 66 00 76 00 86 00 0B 0B 29 0C 36"
            " 08 06 01 30 10 FF 2C 3C 4C 49 0C 28");
  if (vidhub_test::AllocCounterAvailable()) {
    EXPECT_LE(allocs, 3u);
  }
  CVideoPacket packet;
  ASSERT_EQ(packet.set_packet(reinterpret_cast<const unsigned char*>(frame.data()),
                              static_cast<uint32_t>(frame.size())),
            0);
  ASSERT_EQ(packet.decode(), 0);
  EXPECT_EQ(packet.command(), PROFILE_CONFIG_CMD);
  EXPECT_EQ(packet.uin, 0);
  EXPECT_EQ(packet.seq, 0);
  EXPECT_EQ(packet.platform, 0);
  EXPECT_EQ(testsupport::toHex(packet.payload.data(), packet.payload.size()),
            "06 01 30 10 FF 2C 3C 4C");
  ProfileConfigRequest sent;
  // Reading the payload back with the request's own reader checks that writeTo and readFrom agree,
  // beyond the fixed bytes above.
  loam::MoxInputStream<loam::BufferReader> is(packet.payload.data(), packet.payload.size());
  sent.readFrom(is);
  EXPECT_EQ(sent.mac, "0");
  EXPECT_EQ(sent.tag1, -1);
  EXPECT_EQ(sent.diskState, 0);
  // The frame is exactly what CVideoPacket makes of that payload.
  CVideoPacket ref;
  ref.setCommand(PROFILE_CONFIG_CMD);
  ref.payload = packet.payload;
  ASSERT_EQ(ref.encode(), 0);
  EXPECT_EQ(frame, std::string(reinterpret_cast<const char*>(ref.buffer()), ref.bufferLength()));

  // Only the disk state changes: -1 takes one byte more than 0, so the payload grows from 8 to 9
  // bytes.
  GlobalInfo::DiskState = -1;
  frame = GlobalConfig::buildProfileRequest();
  CVideoPacket failed;
  failed.set_packet(reinterpret_cast<const unsigned char*>(frame.data()),
                    static_cast<uint32_t>(frame.size()));
  ASSERT_EQ(failed.decode(), 0);
  EXPECT_EQ(testsupport::toHex(failed.payload.data(), failed.payload.size()),
            "06 01 30 10 FF 2C 3C 40 FF");
}

TEST_F(ProfileSync, SendsTheRequestAndAppliesAMinimalReply) {
  ScriptedTcpPeer peer(Script(Frame(Minimal())));
  Run(peer);
  // The reply carries no mode, so Balance is the value that a missing tag 2 leads to.
  ASSERT_TRUE(WaitFor([] { return GlobalInfo::UploadMode.load() == eUploadMode_Balance; }));
  EXPECT_EQ(peer.Received(), GlobalConfig::buildProfileRequest());
  // Quota 128 GB under a cap of 390.4 GB.
  ASSERT_TRUE(WaitFor([] { return GlobalInfo::CacheSpaceSizeSet.load() == 82463372083LL; }));
  // The expected figures are shares of the 128 GB: 128 * 1024 * 0.4 = 52428.8 MB, cut to 52428,
  // and 128 * 2^30 * 0.6 = 82463372083.2 bytes, cut likewise. The cap matches 0.8 of the 488 whole
  // GB in 500000 MB.
  EXPECT_EQ(GlobalInfo::UserDiskCacheLimit.load(), 52428);
  EXPECT_EQ(Hls().m_MaxCacheSize.load(), 82463372083LL);
  EXPECT_EQ(GlobalInfo::UploadProfitMode.load(), 0);
  // A retry that must not happen cannot be waited for, so the case allows it time to show up
  // before counting connections.
  usleep(200000);
  EXPECT_EQ(peer.Accepted(), 1) << "no retry after a success";
}

TEST_F(ProfileSync, AppliesAFullReply) {
  struct Row {
    int64_t totalMB;
    int mode;
    double quota;
    int64_t userLimit;
    int64_t bytes;
  } rows[] = {
      {100000, eUploadMode_Limit, 128.0, 31784, 49993419325LL},  // cap 77.6
      {100000, eUploadMode_Forbid, 64.0, 26214, 41231686041LL},
      {1000, eUploadMode_Limit, 64.0, 0, 0},  // below 1 GB: no cap, size 0
  };
  for (const Row& row : rows) {
    // 100000 MB holds 97 whole GB, and 0.8 of that is 77.6. The first row's quota of 128 is held
    // to this: 77.6 * 1024 * 0.4 = 31784.96 MB. The second row's 64 lies below the cap and is used
    // as it is: 64 * 1024 * 0.4 = 26214.4 MB.
    GlobalInfo::DiskTotalSum = row.totalMB;
    GlobalInfo::UploadMode = eUploadMode_UnLimit;
    // No row expects -1, so any other value shows that this row's reply has arrived, even when the
    // result is 0.
    GlobalInfo::CacheSpaceSizeSet = -1;
    ScriptedTcpPeer peer(Script(Frame(Full(row.mode, row.quota))));
    Run(peer);
    ASSERT_TRUE(WaitFor([] { return GlobalInfo::CacheSpaceSizeSet.load() != -1; }));
    EXPECT_EQ(GlobalInfo::UploadMode.load(), row.mode);
    EXPECT_EQ(GlobalInfo::UserDiskCacheLimit.load(), row.userLimit);
    EXPECT_EQ(GlobalInfo::CacheSpaceSizeSet.load(), row.bytes);
    EXPECT_EQ(Hls().m_MaxCacheSize.load(), row.bytes);
  }
}

TEST_F(ProfileSync, ReplySplitAcrossReads) {
  const std::string reply = Frame(Full(eUploadMode_Limit, 128.0));
  // The reply goes out as 3 bytes, then 20, then the rest from offset 23. The pauses make it
  // likely that each piece is read separately, so a partial frame has to be kept until the
  // remainder comes.
  ScriptedTcpPeer peer(
      {ScriptedTcpPeer::Expect(static_cast<int>(GlobalConfig::buildProfileRequest().size())),
       ScriptedTcpPeer::Send(reply.substr(0, 3)), ScriptedTcpPeer::Sleep(150),
       ScriptedTcpPeer::Send(reply.substr(3, 20)), ScriptedTcpPeer::Sleep(150),
       ScriptedTcpPeer::Send(reply.substr(23))});
  Run(peer);
  ASSERT_TRUE(WaitFor([] { return GlobalInfo::CacheSpaceSizeSet.load() == 82463372083LL; }));
  EXPECT_EQ(GlobalInfo::UploadMode.load(), eUploadMode_Limit);
  // A second connection would mean that an incomplete frame had been taken for a failure.
  EXPECT_EQ(peer.Accepted(), 1);
}

TEST_F(ProfileSync, LargeReplyGivesItsBufferBack) {
  // The size sits in the tag 0 string alone; the reply is otherwise valid, so it must be applied
  // like a small one.
  const Writer big = [](loam::MoxOutputStream<loam::BufferWriter>& os) {
    os.write(std::string(1500000, 'p'), 0);
    os.write(int32_t{0}, 1);
    os.write(int32_t{eUploadMode_Limit}, 2);
  };
  const std::string reply = Frame(big);
  ASSERT_GT(reply.size(), 1500000u);
  GlobalInfo::CacheSpaceSizeSet = -1;
  ScriptedTcpPeer peer(Script(reply));
  Run(peer);
  ASSERT_TRUE(WaitFor([] { return GlobalInfo::CacheSpaceSizeSet.load() != -1; }, 5000));
  EXPECT_EQ(GlobalInfo::UploadMode.load(), eUploadMode_Limit);
  // The buffer held the whole frame while it arrived; nothing of it stays.
  EXPECT_LT(config.profileRecvCapacity(), 4096u);
}

// Each bad reply is one failure: the first attempt and two retries, then the
// exchange waits for the next period.
TEST_F(ProfileSync, FailedRepliesRetryTwice) {
  // Without tag 1 the result is unknown, which must count as a failure and not as a result of 0.
  const Writer noResult = [](loam::MoxOutputStream<loam::BufferWriter>& os) {
    os.write(std::string(), 0);
    os.write(int32_t{3}, 2);
  };
  const Writer tag3NotRecord = [](loam::MoxOutputStream<loam::BufferWriter>& os) {
    os.write(std::string(), 0);
    os.write(int32_t{0}, 1);
    os.write(int32_t{5}, 3);
  };
  std::string badMark = Frame(Minimal());
  // Changes just the last byte of an otherwise good frame, so a refusal can come only from the end
  // mark.
  badMark[badMark.size() - 1] = 0x29;
  struct Row {
    const char* name;
    std::string reply;
  } rows[] = {
      {"result 1", Frame(Minimal(1))},
      {"missing tag 1", Frame(noResult)},
      {"wrong command", Frame(Minimal(), PREPUSH_QUERY_CMD)},
      {"tag 3 not a record", Frame(tag3NotRecord)},
      {"bad end mark", badMark},
      {"not a frame", std::string("HTTP/1.1 200 OK\r\n\r\n")},
  };
  for (const Row& row : rows) {
    ScriptedTcpPeer peer(Script(row.reply));
    Run(peer);
    EXPECT_TRUE(WaitFor([&] { return peer.Accepted() >= 3; })) << row.name;
    usleep(300000);
    EXPECT_EQ(peer.Accepted(), 3) << row.name;
    // All rows share one config, so the count has to be back at 0 or the next row would get fewer
    // retries.
    EXPECT_EQ(config.profileRetryCount(), 0) << row.name;
    EXPECT_EQ(GlobalInfo::UploadMode.load(), eUploadMode_UnLimit) << row.name;
    ExpectDiskUnchanged();
  }
}

// A quota that is negative or not a number leaves the disk values; the upload
// mode of the same reply still applies.
TEST_F(ProfileSync, BadQuotaKeepsTheDiskValues) {
  // Positive infinity belongs here too: it is refused, not lowered to the cap as a large finite
  // quota is.
  for (double quota : {-1.0, -HUGE_VAL, static_cast<double>(NAN), HUGE_VAL}) {
    // Puts the mode back so that the wait below sees this reply and not the one before it.
    GlobalInfo::UploadMode = eUploadMode_UnLimit;
    ScriptedTcpPeer peer(Script(Frame(Full(eUploadMode_Limit, quota))));
    Run(peer);
    ASSERT_TRUE(WaitFor([] { return GlobalInfo::UploadMode.load() == eUploadMode_Limit; }))
        << quota;
    usleep(100000);
    ExpectDiskUnchanged();
    // A bad quota does not make the reply a failure, so no retry follows.
    EXPECT_EQ(peer.Accepted(), 1) << quota;
  }
}

// Period starts on this thread race retries on the layer thread: the link
// must survive it, and a good reply still lands afterwards.
TEST_F(ProfileSync, PeriodStartsAndRetriesDoNotRace) {
  {
    // A result of 1 fails every attempt, which keeps retries coming on the layer thread while the
    // loop starts new periods about 2 ms apart.
    ScriptedTcpPeer failing(Script(Frame(Minimal(1))));
    GlobalConfig::ProfileServerPort = failing.Port();
    for (int i = 0; i < 40; ++i) {
      config.syncProfileConfig();
      usleep(2000);
    }
    // Gives the last retries time to run out while the failing peer still exists; it closes at the
    // end of this block.
    usleep(200000);
  }
  ScriptedTcpPeer good(Script(Frame(Minimal())));
  Run(good);
  EXPECT_TRUE(WaitFor([] { return GlobalInfo::UploadMode.load() == eUploadMode_Balance; }));
}

TEST_F(ProfileSync, UnresolvableHostEndsTheAttemptSilently) {
  GlobalConfig::ProfileServerHost = "255.255.255.255";
  config.syncProfileConfig();
  usleep(100000);
  // Unlike a bad reply, a failed lookup leaves no retry counted.
  EXPECT_EQ(config.profileRetryCount(), 0);
  EXPECT_EQ(GlobalInfo::UploadMode.load(), eUploadMode_UnLimit);
}

namespace {
std::atomic<int> g_lookups{0};
int CountingResolver(const char*, std::vector<unsigned>& out) {
  g_lookups.fetch_add(1);
  out.push_back(0x7F000001u);
  return 0;
}
}  // namespace

// A retry runs on the TCP layer thread under its lock: it takes the host
// from the cache only and never starts a lookup there.
TEST_F(ProfileSync, RetryNeverLooksTheHostUp) {
  publiclib::Dns::SetResolver(&CountingResolver);
  // Names under .invalid are reserved and never resolve in public DNS, so an address for this one
  // can come only from the counting resolver.
  GlobalConfig::ProfileServerHost = "profile.vidhub.invalid";
  {
    // Holds the layer's lock around the call, as it is held when a retry runs. The block releases
    // it before the period start below.
    publiclib::AutoLock lock(layer->GetLock());
    config.onGetProfileFail(1);
  }
  EXPECT_EQ(g_lookups.load(), 0);
  // The retry is counted although the cache had no address for the host.
  EXPECT_EQ(config.profileRetryCount(), 1);
  config.syncProfileConfig();  // the period start looks it up
  EXPECT_EQ(g_lookups.load(), 1);
  // The resolver is process-wide, so it is reset for the cases that follow.
  publiclib::Dns::SetResolver(nullptr);
}

// The timer starts the exchange at tick 0 and every interval; an interval of
// 0 stops it until a positive one comes.
TEST_F(ProfileSync, TimerSchedule) {
  GlobalConfig::GlobalConfigSyncInterval = 1000000;  // keep the CGI quiet
  // Tick 0 is due whatever the interval, so the long interval alone would not hold the CGI back;
  // the flag makes a request look already in flight.
  GlobalConfig::mbCGIWorking = true;
  ScriptedTcpPeer peer(Script(Frame(Minimal())));
  GlobalConfig::ProfileServerPort = peer.Port();
  GlobalConfig::ProfileConfigSyncInterval = 60;
  const auto tick = [&](int t) {
    // Ticks are passed in by hand, so a minute of schedule costs only the short sleep that lets a
    // connection show up.
    config.OnTimer(0, t);
    usleep(100000);
  };
  tick(0);
  ASSERT_TRUE(WaitFor([&] { return peer.Accepted() == 1; }));
  tick(59);
  EXPECT_EQ(peer.Accepted(), 1);
  tick(60);
  ASSERT_TRUE(WaitFor([&] { return peer.Accepted() == 2; }));
  GlobalConfig::ProfileConfigSyncInterval = 0;
  // 120 is a multiple of the old interval of 60, so only the 0 keeps this tick quiet.
  tick(120);
  EXPECT_EQ(peer.Accepted(), 2);
  GlobalConfig::ProfileConfigSyncInterval = 60;
  // Restoring the interval does not start an exchange at once: 150 is no multiple of 60, and the
  // next one is due at 180.
  tick(150);
  EXPECT_EQ(peer.Accepted(), 2);
  tick(180);
  EXPECT_TRUE(WaitFor([&] { return peer.Accepted() == 3; }));
}
