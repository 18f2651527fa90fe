// The daemon binary on the whole prepush road, in a private network and
// mount namespace whose hosts file maps every server name to a loopback
// address, with the module stand-in beside it and a fake for every server:
// the first query brings an MP4 and an HLS resource; the MP4 video is
// resolved through the time, key and video services (its key carrying the
// auth server's token), downloaded from the CDN byte-identical into files/,
// its TPT fetched and the file announced to the peer server; a UDP peer
// gets its bitmap and pieces; the HLS resource runs the plain road through
// the ads and video services to the stand-in's task and its finish report;
// the next query, a minute on because the stored HLS video puts the module
// into quick fill, lists the MP4 file id.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CachePaths.h"
#include "KivaReportHelper.h"
#include "app/prepush/PrepushProtocol.h"
#include "p2p/p2pservice/PeerServerProtocol.h"
#include "p2p/p2pupload/PeerRequests.h"
#include "p2p/p2pvfs/FakeP2PCache.h"
#include "publiclib/network/UdpService.h"
#include "publiclib/videocomm/CVideoPacket.h"
#include "support/AuthFrames.h"
#include "support/CKeyDecoder.h"
#include "support/FakeCdn.h"
#include "support/FileBytes.h"
#include "support/HostsFile.h"
#include "support/HttpQuery.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackTcpServer.h"
#include "support/NetNamespace.h"
#include "support/PeerServerFrames.h"
#include "support/PrepushFrames.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TptFrames.h"
#include "support/UdpPeer.h"
#include "support/UdpServer.h"
#include "support/WaitFor.h"

using testsupport::FakeCdn;
using testsupport::LoopbackHttpServer;
using testsupport::LoopbackTcpServer;

namespace {

// One loopback address per server name; names without a fake get an
// address where nothing listens, so their requests fail at once.
enum : unsigned {
  kPrepushIp = 0x7F000002u,
  kPrepushReportIp,
  kVideoIp,
  kAuthIp,
  kAdsIp,
  kHlsInfoIp,
  kKivaIp,
  kTptIp,
  kPsLoginIp,
  kPsHeartbeatIp,
  kPsReportIp,
  kPsSeedIp,
  kSilentIp,  // first of the addresses with nothing behind them
};

const char* const kSilentNames[] = {
    "auth-backup.vidhub.invalid", "vjson.vidhub.invalid",    "probe.vidhub.invalid",
    "tpt-bk.vidhub.invalid",      "redirect.vidhub.invalid", "redirect-bk.vidhub.invalid",
    "stun.vidhub.invalid",        "stun-bk.vidhub.invalid",  "punch.vidhub.invalid",
    "punch-bk.vidhub.invalid",    "uptest.vidhub.invalid",   "config.vidhub.invalid",
    "profile.vidhub.invalid"};

std::string Dotted(unsigned ip) {
  in_addr a;
  a.s_addr = htonl(ip);
  return inet_ntoa(a);
}

std::vector<std::pair<std::string, std::string>> HostsEntries() {
  std::vector<std::pair<std::string, std::string>> e = {
      {"prepush.vidhub.invalid", Dotted(kPrepushIp)},
      {"prepush-report.vidhub.invalid", Dotted(kPrepushReportIp)},
      {"vv.vidhub.invalid", Dotted(kVideoIp)},
      {"auth.vidhub.invalid", Dotted(kAuthIp)},
      {"ads.vidhub.invalid", Dotted(kAdsIp)},
      {"vinfo.vidhub.invalid", Dotted(kHlsInfoIp)},
      {"kiva.vidhub.invalid", Dotted(kKivaIp)},
      {"tpt.vidhub.invalid", Dotted(kTptIp)},
      {"ps-login.vidhub.invalid", Dotted(kPsLoginIp)},
      {"ps-heartbeat.vidhub.invalid", Dotted(kPsHeartbeatIp)},
      {"ps-report.vidhub.invalid", Dotted(kPsReportIp)},
      {"ps-seed.vidhub.invalid", Dotted(kPsSeedIp)}};
  unsigned ip = kSilentIp;
  for (const char* name : kSilentNames) e.emplace_back(name, Dotted(ip++));
  return e;
}

const char kMp4Vid[] = "roadvid01";
const char kMp4Format[] = "10203";
const char kMp4File[] = "roadvid01.p203.mp4";
const int64_t kMp4FileId = 0x51525354LL;
const int64_t kMp4Size = (1 << 20) + 300;  // 32 KiB blocks, a short last one
const uint32_t kTpt = 24680;
const char kHlsVid[] = "roadhls01";
const char kHlsFormat[] = "shd";
const int64_t kHlsFileId = 0x61626364LL;
const char kToken[] = "road-token-7";
const char kHlsVinfo[] =
    "<root><s>o</s><dltype>3</dltype><vl><vi><vst>5</vst><ul><ui><url>http://c/a</url>"
    "<vt>1</vt><hls><pt>p</pt></hls></ui></ul></vi></vl></root>";

// Thread-safe list of records a fake collects.
template <class T>
class Log {
 public:
  void Add(const T& v) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.push_back(v);
  }
  std::vector<T> Items() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items;
  }
  size_t Size() { return Items().size(); }

 private:
  std::mutex m_mutex;
  std::vector<T> m_items;
};

using testsupport::PsFrame;
using testsupport::PsRequest;
using testsupport::TakeFrame;
using testsupport::UdpServer;

// The decoded value of a field of a form body ("" when absent).
std::string FormField(const std::string& body, const std::string& name) {
  return testsupport::QueryValue(testsupport::ParseQuery("?" + body), name);
}

using testsupport::ReadFile;

LoopbackHttpServer::Response Http(const std::string& body, int status = 200) {
  return LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(status, body));
}

std::string FirstLine(const std::string& request) { return request.substr(0, request.find('\r')); }

TEST(PrepushRoad, QueryToSeedAndHlsToFinishReport) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  testsupport::TempDir etc;
  std::string why;
  if (!testsupport::EnterPrivateHostsFile(HostsEntries(), etc.path(), &why)) GTEST_SKIP() << why;
  testsupport::TempDir cache;
  const int64_t validUntil = int64_t(time(nullptr)) + 86400;

  // Prepush server: the first query gets both resources, later ones none.
  Log<PrePush::PrePushReq> queries;
  LoopbackTcpServer prepush(kPrepushIp, 1863, [&](std::string& in, size_t) {
    std::string frame;
    if (!TakeFrame(in, &frame)) return std::string();
    CVideoPacket packet;
    PrePush::PrePushReq req;
    EXPECT_TRUE(testsupport::ParsePrepushQuery(frame, packet, req));
    const bool first = queries.Size() == 0;
    queries.Add(req);
    PrePush::PrePushResp resp;
    resp.is_pre_user_ = 1;
    resp.is_pre_time_ = first ? 1 : 0;
    resp.download_mode = -1;
    if (first) {
      PrePush::PrePushVidResource r;
      r.vid = kMp4Vid;
      r.valid_time = validUntil;
      r.format = kMp4Format;
      r.downtype = 1;
      r.fileid = kMp4FileId;
      resp.resources.push_back(r);
      r.vid = kHlsVid;
      r.format = kHlsFormat;
      r.downtype = 3;
      r.fileid = kHlsFileId;
      resp.resources.push_back(r);
    }
    return testsupport::PrepushAnswer(resp);
  });
  // The file-id report server: every report is answered.
  LoopbackTcpServer prepushReport(kPrepushReportIp, 1863, [&](std::string& in, size_t) {
    std::string frame;
    if (!TakeFrame(in, &frame)) return std::string();
    return testsupport::PrepushFrame(PREPUSH_FILEID_REPORT_CMD,
                                     prepush_protocol::EncodeBody(HlsFileIdReportRsp()));
  });
  // Auth server: one token per request frame.
  LoopbackTcpServer auth(kAuthIp, 8080, [&](std::string& in, size_t) {
    if (!testsupport::TakeAuthRequest(in)) return std::string();
    return testsupport::AuthTokenReply(kToken);
  });
  // TPT server: the blob for the MP4 file's key.
  Log<std::string> tptKeys;
  LoopbackTcpServer tpt(kTptIp, 443, [&](std::string& in, size_t) {
    std::string key;
    if (!testsupport::TakeTptRequest(in, &key)) return std::string();
    tptKeys.Add(key);
    return testsupport::TptResponse(key == kMp4File ? 0 : 9, p2ptest::TptBlob(kTpt));
  });

  // CDN and the time, video-information and video-key service.
  FakeCdn cdn(uint64_t(kMp4Size), {FakeCdn::Serve()});
  const std::string cdnUrl = cdn.Url("/road/");
  const std::string info = "<root><s>o</s><vl><cnt>1</cnt><vi><vid>" + std::string(kMp4Vid) +
                           "</vid><format>" + kMp4Format + "</format><fn>" + kMp4File +
                           "</fn><fs>" + std::to_string(kMp4Size) + "</fs><ul><ui><url>" + cdnUrl +
                           "</url><vt>7</vt></ui></ul><cl><fc>0</fc><keyid>K1</keyid></cl></vi>"
                           "</vl></root>";
  const std::string key = "<root><s>o</s><vl><vi><vid>" + std::string(kMp4Vid) +
                          "</vid><filename>" + kMp4File +
                          "</filename><cl><ci><idx>0</idx><key>VKEY1</key></ci></cl></vi></vl>"
                          "</root>";
  LoopbackHttpServer video(
      [&](const std::string& req) {
        if (req.rfind("GET /checktime?", 0) == 0)
          return Http("<root><s>o</s><t>" + std::to_string(time(nullptr)) +
                      "</t><rand>road-rand</rand></root>");
        if (req.rfind("POST /getvrinfo ", 0) == 0) return Http(info);
        if (req.rfind("POST /getvbkey ", 0) == 0) return Http(key);
        return Http("", 404);
      },
      kVideoIp, 80);
  // HLS: ads token and plain video information; the report collector.
  LoopbackHttpServer ads([](const std::string&) { return Http("{\"adsessionkey\":\"ADS-1\"}"); },
                         kAdsIp, 80);
  LoopbackHttpServer hlsInfo(
      [](const std::string& req) {
        return req.rfind("POST /getvrinfo ", 0) == 0 ? Http(kHlsVinfo) : Http("", 404);
      },
      kHlsInfoIp, 80);
  LoopbackHttpServer kiva([](const std::string&) { return Http("ok"); }, kKivaIp, 80);

  // Peer server: login accepted with a long heartbeat, heartbeats and
  // resource reports acknowledged, added file ids recorded.
  Log<std::string> announced;
  UdpServer psLogin(kPsLoginIp, 55850, [](const std::string& d, unsigned, unsigned short) {
    p2p_server::LoginRequest req;
    if (!PsRequest(d, PS_LOGIN_CMD, &req)) return std::string();
    p2p_server::LoginReply r;
    r.uin = 4242;
    r.userKey = "road-user-key";
    r.heartbeat.interval = 60;
    r.heartbeat.maxMissed = 5;
    return PsFrame(PS_LOGIN_CMD, r);
  });
  UdpServer psHeartbeat(kPsHeartbeatIp, 30013, [](const std::string& d, unsigned, unsigned short) {
    p2p_server::HeartbeatRequest req;
    if (!PsRequest(d, PS_HEARTBEAT_CMD, &req)) return std::string();
    return PsFrame(PS_HEARTBEAT_CMD, p2p_server::HeartbeatReply());
  });
  UdpServer psReport(kPsReportIp, 30011, [&](const std::string& d, unsigned, unsigned short) {
    p2p_server::ReportResourceRequest req;
    if (!PsRequest(d, PS_REPORT_RESOURCE_CMD, &req)) return std::string();
    for (const p2p_server::ReportFileInfo& f : req.addedFiles) announced.Add(f.fileId);
    return PsFrame(PS_REPORT_RESOURCE_CMD, p2p_server::ResultReply());
  });
  UdpServer psSeed(kPsSeedIp, 18888,
                   [](const std::string&, unsigned, unsigned short) { return std::string(); });
  ASSERT_TRUE(prepush.Ok() && prepushReport.Ok() && auth.Ok() && tpt.Ok() && cdn.Ok() &&
              video.Ok() && ads.Ok() && hlsInfo.Ok() && kiva.Ok() && psLogin.Ok() &&
              psHeartbeat.Ok() && psReport.Ok() && psSeed.Ok());

  std::atomic<bool> stop{false};
  testsupport::ProcessResult result;
  std::thread daemon([&] {
    result = testsupport::RunProcess(
        {VIDHUBD_BINARY, "--mac==00:11:22:33:44:55", "--cache_path=" + cache.path()}, 110000, "",
        &stop);
  });
  struct Ender {  // the daemon ends with the test, whatever fails first
    std::atomic<bool>& stop;
    std::thread& daemon;
    ~Ender() {
      stop = true;
      if (daemon.joinable()) daemon.join();
    }
  } ender{stop, daemon};
  auto Trace = [&] {
    stop = true;
    if (daemon.joinable()) daemon.join();
    std::string seen;
    for (const std::string& r : video.Requests()) seen += "video: " + FirstLine(r) + "\n";
    for (const std::string& r : cdn.Requests()) seen += "cdn: " + FirstLine(r) + "\n";
    for (const std::string& r : kiva.Requests()) seen += "kiva: " + FirstLine(r) + "\n";
    for (const std::string& k : tptKeys.Items()) seen += "tpt: " + k + "\n";
    for (const std::string& k : announced.Items()) seen += "announced: " + k + "\n";
    seen += "queries: " + std::to_string(queries.Size()) + "\n";
    return seen + "daemon stdout:\n" + result.out.substr(0, 6000) + "\nstderr:\n" +
           result.err.substr(0, 3000);
  };

  // The MP4 video: downloaded whole into files/ (named so once complete),
  // the same bytes the CDN has.
  const std::string dataFile =
      cachepaths::FileIn(cachepaths::DataDir(cache.path()), std::string(kMp4File) + ".mp4");
  ASSERT_TRUE(testsupport::WaitFor([&] { return access(dataFile.c_str(), F_OK) == 0; }, 40000))
      << Trace();
  ASSERT_TRUE(ReadFile(dataFile) == FakeCdn::Bytes(0, uint64_t(kMp4Size))) << Trace();
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        for (const std::string& id : announced.Items())
          if (id == std::to_string(kTpt)) return true;
        return false;
      },
      15000))
      << Trace();
  EXPECT_EQ(tptKeys.Items(), std::vector<std::string>{kMp4File});

  // A peer asks for the bitmap, then for block 5 and the short last block.
  // It asks again as a peer would when an answer stays out: the download's
  // file leaves memory when its task is removed, and a data request in
  // between finds it closed until the next bitmap request opens it again.
  testsupport::UdpPeer peer;
  ASSERT_TRUE(peer.Ok());
  const unsigned short port = publiclib::UdpService::kFirstPort;
  std::map<std::pair<uint32_t, uint32_t>, p2ptest::PieceAnswer> pieces;
  for (int round = 0; round < 4 && pieces.size() < 33; ++round) {
    std::string rsp;
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
      peer.SendTo(port, p2ptest::BitmapReq(kTpt, 0, 40));
      answered = peer.Recv(&rsp, 250) && rsp.size() > 6 && uint8_t(rsp[6]) == P2P_CMD_BITMAP_RSP;
    }
    ASSERT_TRUE(answered) << Trace();
    // 33 blocks: 32 full ones and the 300-byte last one; bits 33-39 clear.
    ASSERT_EQ(size_t(33 + 5), rsp.size());
    for (int b = 0; b < 4; ++b) EXPECT_EQ(0xFF, uint8_t(rsp[33 + b])) << b;
    EXPECT_EQ(0x80, uint8_t(rsp[37]));
    peer.SendTo(port, p2ptest::DataReq(kTpt, 5, 0, 32));
    peer.SendTo(port, p2ptest::DataReq(kTpt, 32, 0, 1));
    std::string d;
    for (int i = 0; i < 60 && pieces.size() < 33 && peer.Recv(&d, 1500); ++i) {
      p2ptest::PieceAnswer a;  // a late bitmap answer is passed over
      if (p2ptest::ReadPieceAnswer(d, &a)) pieces[{a.block, a.piece}] = a;
    }
  }
  ASSERT_EQ(33u, pieces.size()) << Trace();
  for (const auto& kv : pieces) {
    const p2ptest::PieceAnswer& a = kv.second;
    const int64_t at = int64_t(a.block) * 32768 + int64_t(a.piece) * 1024;
    const size_t n = size_t(std::min<int64_t>(1024, kMp4Size - at));
    ASSERT_EQ(n, a.length);
    EXPECT_EQ(FakeCdn::Bytes(uint64_t(at), n), a.data) << a.block << "/" << a.piece;
  }
  for (uint32_t p = 0; p < 32; ++p) EXPECT_EQ(1u, pieces.count({5, p})) << p;
  EXPECT_EQ(1u, pieces.count({32, 0}));

  // The HLS video: the stand-in stored it and its finish report went out.
  const std::string finish = "KivaId=" + std::to_string(KivaReportHelper::kIdFinish) + "&";
  auto FinishReport = [&] {
    for (const std::string& r : kiva.Requests())
      if (FirstLine(r).find(finish) != std::string::npos &&
          FirstLine(r).find("vid=" + std::string(kHlsVid)) != std::string::npos)
        return FirstLine(r);
    return std::string();
  };
  ASSERT_TRUE(testsupport::WaitFor([&] { return !FinishReport().empty(); }, 15000)) << Trace();
  EXPECT_NE(FinishReport().find("&status=0&"), std::string::npos) << FinishReport();
  const std::string hlsFile = cachepaths::HlsDir(cache.path()) + "/" + kHlsVid + "." + kHlsFormat;
  EXPECT_EQ(kHlsVinfo, ReadFile(hlsFile)) << hlsFile;
  // The plain road: the video request carries the ads token in dka.
  std::string hlsBody;
  for (const std::string& r : hlsInfo.Requests())
    if (r.rfind("POST /getvrinfo ", 0) == 0) hlsBody = LoopbackHttpServer::BodyOf(r);
  EXPECT_EQ(kHlsVid, FormField(hlsBody, "vid")) << hlsBody;
  EXPECT_EQ(kHlsFormat, FormField(hlsBody, "format")) << hlsBody;
  EXPECT_NE(FormField(hlsBody, "dka").find("&adskey=ADS-1&"), std::string::npos) << hlsBody;

  // The next query lists the MP4 file id among the saved ones.
  ASSERT_TRUE(testsupport::WaitFor([&] { return queries.Size() >= 2; }, 75000)) << Trace();
  const std::vector<PrePush::PrePushReq> sent = queries.Items();
  std::vector<int64_t> listed;
  for (const PrePush::PrePushVidResource& r : sent[1].last_resources) listed.push_back(r.fileid);
  EXPECT_NE(std::find(listed.begin(), listed.end(), kMp4FileId), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), kHlsFileId), listed.end());
  EXPECT_TRUE(sent[0].last_resources.empty());

  // The requests on the way: the key request signed with the auth token.
  std::string keyBody;
  for (const std::string& r : video.Requests())
    if (r.rfind("POST /getvbkey ", 0) == 0) keyBody = LoopbackHttpServer::BodyOf(r);
  testsupport::DecodedCKey ckey;
  ASSERT_TRUE(testsupport::DecodeCKey(FormField(keyBody, "cKey"), ckey)) << keyBody;
  EXPECT_EQ(kMp4Vid, ckey.vid);
  EXPECT_EQ(kToken, ckey.token);
  // The CDN requests carry the video key.
  const std::vector<std::string> cdnRequests = cdn.Requests();
  ASSERT_FALSE(cdnRequests.empty());
  const std::string target = testsupport::RequestTarget(cdnRequests[0]);
  EXPECT_EQ("VKEY1", testsupport::QueryValue(testsupport::ParseQuery(target), "vkey"))
      << FirstLine(cdnRequests[0]);
}

}  // namespace
