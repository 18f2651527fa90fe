// The HLS video-information client on loopback fakes: the plain road (ads
// token, then getvrinfo with dka and pcba), the encrypted road against a
// fake /preinfo sharing the module stand-in's key, and the bound on
// key-expired answers.
#include "app/prepush/hls/CHlsVInfoCGI.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "GlobalConfig.h"
#include "GlobalInfo.h"
#include "app/prepush/clientkey/ClientKey.h"
#include "app/prepush/clientkey/ClientKeyHelper.h"
#include "app/prepush/hls/HlsTaskFixture.h"
#include "app/prepush/hls/HlsVinfoProtocol.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/Dns.h"
#include "publiclib/network/TcpLayer.h"
#include "support/LanInterface.h"
#include "support/LoopbackHttpServer.h"
#include "support/MeshcoreModule.h"
#include "support/NetNamespace.h"
#include "support/WaitFor.h"

using prepush::CHlsVInfoCGI;
using testsupport::LoopbackHttpServer;

namespace {

// Passes the record's success rule: dltype 3 needs a ui with both url and vt. The vst text 5 is
// the number the callback later reports as type.
const char kVinfo[] =
    "<root><s>o</s><dltype>3</dltype><vl><vi><vst>5</vst><ul><ui><url>http://c/a</url>"
    "<vt>1</vt><hls><pt>p</pt></hls></ui></ul></vi></vl></root>";
// A printf template whose single %s takes the curTime under test. em 85 together with type -3 is
// what makes the client store time and rand and ask again; the same em with type 0 does not.
const char kKeyExpired[] =
    "<root><s>f</s><em>85</em><type>-3</type><curTime>%s</curTime><rand>r1</rand></root>";

// Collects the reports of one client. Callback writes under the mutex while Ask polls Count, and
// the tests index the vectors directly only after Ask has seen the one answer.
struct Answers {
  std::mutex mutex;
  std::vector<int> results, types;
  std::vector<std::string> vinfos;
  static void Callback(void* user, int err, const char* vinfo, int length, int parseResult,
                       int type) {
    // user is the Answers address given to SetRequest, so it has to outlive the client. The tests
    // declare answers before cgi, which destroys the client first.
    Answers* a = static_cast<Answers*>(user);
    std::lock_guard<std::mutex> lock(a->mutex);
    // err stays 0 even for unusable answers; a bad document shows up in parseResult instead.
    EXPECT_EQ(err, 0);
    a->results.push_back(parseResult);
    a->types.push_back(type);
    a->vinfos.emplace_back(vinfo, static_cast<size_t>(length));
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return results.size();
  }
};

// Builds the expected value from the lower-case MAC, while the fixture stores it in upper case, so
// a match also proves that the client lowers it. The comparisons need getMacsEnc to give the same
// text for the same input.
std::string EncryptedMac() {
  std::string enc;
  getMacsEnc("aabbccddeeff", 0, enc);
  return enc;
}

class HlsVInfoCGITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Also puts IsVinfoEncrypt back to 0, so the flag set by an encrypted test does not reach the
    // next one.
    hlstest::OfflineVideoClient();
    GlobalInfo::GUID = "guid-1";
    // Server time is global and the key-expired test moves it, so every test starts from this
    // value.
    SetServerTime(1600000000);
  }
  void TearDown() override {
    // layer is still null when a test skipped before StartLayer. The test body's own objects,
    // client and server included, are already destroyed at this point.
    if (layer != nullptr) layer->StopThread();
    publiclib::Dns::SetResolver(nullptr);
  }
  // After a namespace is entered: the layer thread starts inside it.
  void StartLayer() {
    // The layer is one object for the whole process, so each test that starts its thread has to
    // stop it again in TearDown.
    layer = publiclib::Singleton<publiclib::TcpLayer>::GetInstance();
    ASSERT_TRUE(layer->StartThread());
  }
  // Sets the request, starts it with go and waits for its one answer.
  bool Ask(CHlsVInfoCGI& cgi, Answers& answers, int (CHlsVInfoCGI::*go)(const char*),
           const char* vid = "vid1", const std::string& format = "hd") {
    // The 3 and the 11 appear in the request body as dtype=3 and platform=11.
    cgi.SetRequest(3, 11, vid, format, &Answers::Callback, &answers);
    // go picks the road (AdsGo, Go or EncryptVinfoGo); a return of 0 means the request was
    // started.
    EXPECT_EQ((cgi.*go)(vid), 0);
    // The test is for exactly one answer, so two that arrive between polls make the wait fail
    // instead of passing unnoticed.
    return testsupport::WaitFor([&] { return answers.Count() == 1; }, 8000);
  }
  publiclib::TcpLayer* layer = nullptr;

  // Points the three endpoints at server.
  void Point(const LoopbackHttpServer& server) {
    // The endpoints are static and shared by all clients, and each server has its own address, so
    // Point must run before Ask.
    CHlsVInfoCGI::s_adsUrl = server.Url("/");
    CHlsVInfoCGI::s_vinfoUrl = server.Url("/getvrinfo");
    CHlsVInfoCGI::s_preinfoUrl = server.Url("/preinfo");
  }
};

LoopbackHttpServer::Response Answer(const std::string& body, int status = 200) {
  return LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(status, body));
}

}  // namespace

TEST_F(HlsVInfoCGITest, PlainRoadSendsTheAdsKeyInDkaAndEncodesEveryValue) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no network namespace";
  // This address must come back in the ads body as ip=10%2E7%2E0%2E9, because the form encoding
  // escapes dots too.
  if (!testsupport::AddBridgeInterface("br-lan", "10.7.0.9", "255.255.255.0"))
    GTEST_SKIP() << "no bridge";
  StartLayer();
  LoopbackHttpServer server([](const std::string& req) {
    // The blank after the slash makes the prefix match the root path alone, so /getvrinfo gets the
    // video document. The key holds = and & on purpose: unescaped, it would split the form body.
    if (req.compare(0, 7, "POST / ") == 0) return Answer("{\"adsessionkey\":\"K=1&x\"}");
    return Answer(kVinfo);
  });
  ASSERT_TRUE(server.Ok());
  Point(server);
  Answers answers;
  CHlsVInfoCGI cgi;
  const std::string format(1100, 'f');  // the body is not cut at 1023 characters
  testing::internal::CaptureStdout();
  ASSERT_TRUE(Ask(cgi, answers, &CHlsVInfoCGI::AdsGo, "v&1 x", format));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(server.WaitRequests(2, 2000));
  const std::vector<std::string> reqs = server.Requests();
  const std::string mac = prepush::FormEncode(EncryptedMac());

  const std::string ads = LoopbackHttpServer::BodyOf(reqs[0]);
  // 16 is the 11 characters of "type=2&mac=" plus the 5 of "&ip=1"; the encoded MAC between them
  // has its own length.
  EXPECT_EQ(ads.compare(0, 16 + mac.size(), "type=2&mac=" + mac + "&ip=1"), 0) << ads;
  EXPECT_NE(ads.find("&ip=10%2E7%2E0%2E9&time="), std::string::npos) << ads;
  EXPECT_NE(reqs[0].find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("Pragma: no-cache\r\n"), std::string::npos);

  ASSERT_EQ(reqs[1].compare(0, 15, "POST /getvrinfo"), 0);
  const std::string body = LoopbackHttpServer::BodyOf(reqs[1]);
  const std::string head =
      "platform=11&dtype=3&appVer=" + prepush::FormEncode(GlobalInfo::AppVersion) + "&vid=v%261+x";
  EXPECT_EQ(body.compare(0, head.size(), head), 0) << body.substr(0, 80);
  // The dka value is escaped once, as a whole: the key K=1&x appears as K%3D1%26x, and a second
  // pass would give %253D.
  EXPECT_NE(body.find("&vid=v%261+x&format=" + format + "&spwm=1&dka="), std::string::npos);
  // dka: the form encoding of "type=2&id=<mac>&adskey=K=1&x&time=<now>".
  EXPECT_NE(body.find("&dka=type%3D2%26id%3D" + prepush::FormEncode(EncryptedMac()) +
                      "%26adskey%3DK%3D1%26x%26time%3D"),
            std::string::npos);
  EXPECT_NE(body.find("&guid=guid%2D1&pcba=" + mac + "&cKey="), std::string::npos);
  // 15 is the length of the expected tail, which pins encryptVer as the last field.
  EXPECT_EQ(body.substr(body.size() - 15), "&encryptVer=5.1");

  EXPECT_EQ(answers.results[0], 0);
  EXPECT_EQ(answers.types[0], 5);
  // On the plain road the document reaches the callback unchanged, byte for byte.
  EXPECT_EQ(answers.vinfos[0], kVinfo);
  // Lengths and codes only on standard output.
  EXPECT_EQ(out.find("K=1"), std::string::npos);
  EXPECT_EQ(out.find("http://c/a"), std::string::npos);
  EXPECT_EQ(out.find(EncryptedMac()), std::string::npos);
  // Proves that the client's output really was captured; without it the three absence checks above
  // would also pass on empty text.
  EXPECT_NE(out.find("GetAdsKey succ!"), std::string::npos);
}

TEST_F(HlsVInfoCGITest, AFailedAdsRequestStillSendsTheVinfoRequest) {
  StartLayer();
  LoopbackHttpServer server([](const std::string& req) {
    if (req.compare(0, 7, "POST / ") == 0) return Answer("busy", 500);
    return Answer(kVinfo);
  });
  ASSERT_TRUE(server.Ok());
  Point(server);
  Answers answers;
  CHlsVInfoCGI cgi;
  ASSERT_TRUE(Ask(cgi, answers, &CHlsVInfoCGI::AdsGo));
  const std::vector<std::string> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The time field follows adskey%3D directly, so the key is sent empty and the field is not
  // dropped.
  EXPECT_NE(LoopbackHttpServer::BodyOf(reqs[1]).find("%26adskey%3D%26time%3D"),
            std::string::npos);  // empty key
  EXPECT_EQ(answers.results[0], 0);
}

TEST_F(HlsVInfoCGITest, UnusableAnswersAndAnEmptyVid) {
  StartLayer();
  // The rows are a failure status that is not key-expired, a success status without any ul, and
  // text that is not XML.
  struct Case {
    std::string answer;
    int result;
  } cases[] = {{"<root><s>f</s><em>85</em><type>0</type></root>", -1},
               {"<root><s>o</s><vl/></root>", -1},
               {"garbage", -1}};
  for (const Case& c : cases) {
    LoopbackHttpServer server({Answer(c.answer)});
    ASSERT_TRUE(server.Ok());
    Point(server);
    Answers answers;
    CHlsVInfoCGI cgi;
    ASSERT_TRUE(Ask(cgi, answers, &CHlsVInfoCGI::Go)) << c.answer;
    EXPECT_EQ(answers.results[0], c.result) << c.answer;
    EXPECT_EQ(answers.types[0], -1);
    // A single connection shows that em 85 with type 0 does not trigger the restart that type -3
    // does.
    EXPECT_EQ(server.Connections(), 1) << c.answer;
  }
  CHlsVInfoCGI cgi;
  // SetRequest was never called, so the stored vid is empty and both roads refuse with 1. The
  // argument "x" does not stand in for the vid, and no request is counted.
  EXPECT_EQ(cgi.Go("x"), 1);
  EXPECT_EQ(cgi.EncryptVinfoGo("x"), 1);
  EXPECT_EQ(cgi.VinfoRequests(), 0);
}

TEST_F(HlsVInfoCGITest, EndlessKeyExpiredAnswersRestartOnceAndKeepOnlyAPositiveTime) {
  StartLayer();
  struct Case {
    const char* curTime;
    int64_t stored;
  } cases[] = {{"1700000000", 1700000000}, {"-5", 1600000000}, {"", 1600000000}};
  for (const Case& c : cases) {
    // The first row moves the global time to 1700000000, so it is reset for each row; otherwise
    // the rows that must keep the old time would compare with the wrong value.
    SetServerTime(1600000000);
    SetRandStr("old");
    char answer[256];
    snprintf(answer, sizeof(answer), kKeyExpired, c.curTime);
    LoopbackHttpServer server({Answer(answer)});
    ASSERT_TRUE(server.Ok());
    Point(server);
    Answers answers;
    CHlsVInfoCGI cgi;
    ASSERT_TRUE(Ask(cgi, answers, &CHlsVInfoCGI::Go));
    usleep(300000);  // no further request follows
    // Two connections are the first request and its one restart. The first expired answer is not
    // reported; only the second reaches the callback, with -1.
    EXPECT_EQ(server.Connections(), 2) << c.curTime;
    EXPECT_EQ(cgi.VinfoRequests(), 2);
    EXPECT_EQ(answers.Count(), 1u);
    EXPECT_EQ(answers.results[0], -1);
    EXPECT_EQ(GetServerTime(), c.stored) << c.curTime;
    // rand is stored in every row, even where curTime is rejected.
    EXPECT_EQ(GetRandStr(), "r1");
  }
}

TEST_F(HlsVInfoCGITest, EncryptedRoadAgainstAFakePreinfo) {
  StartLayer();
  testsupport::MeshcoreModule module(MESHCORE_MODULE);
  ASSERT_TRUE(module.Loaded());
  GlobalConfig::IsVinfoEncrypt = 1;
  // The inner document has no s, em, dltype or ch. Decoding has to add them, and vst 8 is what
  // turns ch into 1.
  const std::string inner =
      "<root><vl><vi><vst>8</vst><ul><ui><url>http://c/a</url><vt>1</vt></ui></ul></vi></vl>"
      "</root>";
  // Sealing needs the module loaded above. The handler captures this string, query and the mutex
  // by reference, so all three are declared before the server and outlive it.
  const std::string sealed = prepush::AESGCMEncryptAndBase64Encode(inner);
  std::string query;
  std::mutex queryMutex;
  LoopbackHttpServer server([&](const std::string& req) {
    // Decode the request's base as the service would.
    std::string base = LoopbackHttpServer::BodyOf(req);
    const size_t at = base.find("&base=");
    base = at == std::string::npos ? std::string() : base.substr(at + 6);
    // Turns the URL-safe alphabet back into the standard one; the loop below then restores the
    // dropped padding, so 38 characters become 40.
    for (char& ch : base) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    while (base.size() % 4 != 0) base += '=';
    unsigned char bytes[2048], plain[2048];
    // n goes in as the buffer's capacity and comes out as the decoded length, which the decryption
    // then takes as its input size.
    int n = sizeof(bytes);
    if (ZMP2P_Base64Decode(base.c_str(), static_cast<int>(base.size()), bytes, &n) == 0) {
      const int m = ZMP2P_AESGCMDecrypt(bytes, n, plain, sizeof(plain));
      std::lock_guard<std::mutex> lock(queryMutex);
      // query is filled only after a successful decryption, so a request that cannot be decoded
      // leaves it empty and fails the checks below.
      if (m > 0) query.assign(reinterpret_cast<char*>(plain), static_cast<size_t>(m));
    }
    return Answer("<root><s>o</s><em>0</em><base>" + sealed + "</base></root>");
  });
  ASSERT_TRUE(server.Ok());
  Point(server);
  // The counter is global and may already be above zero, so the test compares the difference.
  const int64_t before = GlobalInfo::unknownVideo.requestVinfoTimes.load();
  Answers answers;
  CHlsVInfoCGI cgi;
  ASSERT_TRUE(Ask(cgi, answers, &CHlsVInfoCGI::EncryptVinfoGo, "vid&1"));
  EXPECT_EQ(answers.results[0], 0);
  EXPECT_EQ(answers.types[0], 8);
  EXPECT_NE(answers.vinfos[0].find("<ch>1</ch>"), std::string::npos);
  EXPECT_NE(answers.vinfos[0].find("<dltype>3</dltype>"), std::string::npos);
  EXPECT_EQ(GlobalInfo::unknownVideo.requestVinfoTimes.load(), before + 1);
  const std::vector<std::string> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].compare(0, 13, "POST /preinfo"), 0);
  EXPECT_EQ(LoopbackHttpServer::BodyOf(reqs[0]).compare(0, 16, "cmd=vrinfo&base="), 0);
  std::lock_guard<std::mutex> lock(queryMutex);
  EXPECT_EQ(query.compare(0, 12, "platform=11&"), 0) << query.size();
  // The vid is form-encoded inside the query before encryption: vid&1 becomes vid%261.
  EXPECT_NE(query.find("&vid=vid%261&format=hd&cKey="), std::string::npos);
  EXPECT_EQ(query.substr(query.size() - 15), "&encryptVer=5.1");
}

TEST_F(HlsVInfoCGITest, EncryptedRoadReportsADecodeErrorWithAnEmptyVinfo) {
  StartLayer();
  testsupport::MeshcoreModule module(MESHCORE_MODULE);
  ASSERT_TRUE(module.Loaded());
  GlobalConfig::IsVinfoEncrypt = 1;
  // The status is a success, so the failure can only come from the base text, which holds no
  // Base64 characters.
  LoopbackHttpServer server({Answer("<root><s>o</s><base>!!!!</base></root>")});
  ASSERT_TRUE(server.Ok());
  Point(server);
  Answers answers;
  CHlsVInfoCGI cgi;
  ASSERT_TRUE(Ask(cgi, answers, &CHlsVInfoCGI::EncryptVinfoGo));
  EXPECT_EQ(answers.results[0], -1);
  EXPECT_EQ(answers.vinfos[0], "");
}
