// The JSON video-information and video-key clients: form bodies, both answer
// readers, and the retry rule against a fake service on loopback.
#include "app/prepush/mp4/CVInfoCGI.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <limits.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/prepush/clientkey/ClientKeyHelper.h"
#include "app/prepush/mp4/CVKeyCGI.h"
#include "support/LoopbackHttpServer.h"
#include "support/TcpLayerTest.h"
#include "support/WaitFor.h"

using testsupport::LoopbackHttpServer;

namespace {

// Serves as listener for both clients. errs and nullResult grow together, so the same index
// describes one report.
struct Sink : ICVInfoCGICallback, ICVKeyCGICallback {
  std::mutex m;
  std::vector<int> errs;
  std::vector<bool> nullResult;
  CVInfoCGI::CGIResult info;
  CVKeyCGI::CGIResult key;
  void OnGetCVInfoCallback(int err, const char*, const void* result) override {
    std::lock_guard<std::mutex> l(m);
    errs.push_back(err);
    nullResult.push_back(result == nullptr);
    // Copies the result, so the tests do not depend on the pointer after the callback returns. A
    // report with a null result leaves the last copy in place.
    if (result != nullptr) info = *static_cast<const CVInfoCGI::CGIResult*>(result);
  }
  void OnGetCVKeyCallback(int err, const char*, unsigned, const void* result) override {
    std::lock_guard<std::mutex> l(m);
    errs.push_back(err);
    nullResult.push_back(result == nullptr);
    if (result != nullptr) key = *static_cast<const CVKeyCGI::CGIResult*>(result);
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(m);
    return errs.size();
  }
};

// The cKey of a body and the body with it cut out.
std::string CKey(const std::string& body) {
  // Both markers must be in the body; 6 is the length of "&cKey=". For "a=1&cKey=XY&otype=json" a
  // is 9 and b is 11, which gives "XY".
  const size_t a = body.find("&cKey=") + 6, b = body.find("&otype=");
  return body.substr(a, b - a);
}
// Keeps the marker and drops only the value, so the same body becomes "a=1&cKey=&otype=json". The
// value changes with the server time and cannot be compared literally.
std::string WithoutCKey(const std::string& body) {
  return body.substr(0, body.find("&cKey=") + 6) + body.substr(body.find("&otype="));
}
// An empty indentation makes JsonCpp write the document on one line.
std::string Write(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, v);
}

// The accepted answer that the parse tests start from and damage one field at a time. It has to
// stay valid as a whole, or the rows would fail for the wrong reason.
Json::Value GoodInfo() {
  Json::Value a;
  a["s"] = "o";
  a["dltype"] = 1;
  a["preview"] = 60;
  Json::Value f;
  f["id"] = 2;
  f["br"] = 1;
  f["lmt"] = 0;
  f["sl"] = 0;
  f["name"] = "sd";
  f["cname"] = "SD";
  a["fl"]["fi"].append(f);
  // append stored a copy, so reusing f leaves the first entry alone. This second entry carries sl
  // 1 and is therefore the current format.
  f["id"] = 3;
  f["sl"] = 1;
  f["name"] = "hd";
  a["fl"]["fi"].append(f);
  // Has to equal the number of fi entries; 0 or 3 is refused with code 5.
  a["fl"]["cnt"] = 2;
  Json::Value v;
  v["vid"] = "abc";
  v["st"] = 2;
  v["br"] = 300;
  v["fst"] = 1;
  v["drm"] = 0;
  v["fvkey"] = "FV";
  v["pay"] = "0";
  v["pl"][0]["pd"][0]["url"] = "http://pd/";
  v["fn"] = "abc.mp4";
  v["type"] = 1;
  v["td"] = "61.8";
  // Larger than 32 bits, so a size cut to int would show up in the clip check.
  v["fs"] = Json::Int64(5000000000LL);
  v["cl"]["fc"] = 0;
  v["cl"]["keyid"] = "K0";
  Json::Value u;
  u["dtc"] = 0;
  u["vt"] = 7;
  u["url"] = "http://c1/";
  v["ul"]["ui"].append(u);
  a["vl"]["vi"].append(v);
  return a;
}

// Returns a reference into a, so an edit through it changes the answer that is written next.
Json::Value& Video(Json::Value& a) { return a["vl"]["vi"][0u]; }

TEST(CVInfoCGIParse, AnswerTable) {
  typedef std::function<void(Json::Value&)> Edit;
  const struct {
    const char* name;
    Edit edit;
    // Code 4 covers a missing or mistyped s, dltype, fi or preview, and 6 an unsupported dltype.
    // Code 5 covers a wrong cnt, no current format, and a missing or mistyped part of the video. A
    // dltype of 1e300 does not fit an integer and counts as missing. Leaving out the whole ul is
    // accepted, but an empty url inside it is not.
    int code;
  } cases[] = {
      {"good", [](Json::Value&) {}, 0},
      {"no dltype", [](Json::Value& a) { a.removeMember("dltype"); }, 4},
      {"dltype 3", [](Json::Value& a) { a["dltype"] = 3; }, 6},
      {"fi not array", [](Json::Value& a) { a["fl"]["fi"] = 1; }, 4},
      {"cnt 0", [](Json::Value& a) { a["fl"]["cnt"] = 0; }, 5},
      {"cnt mismatch", [](Json::Value& a) { a["fl"]["cnt"] = 3; }, 5},
      {"no current", [](Json::Value& a) { a["fl"]["fi"][1]["sl"] = 0; }, 5},
      {"no preview", [](Json::Value& a) { a.removeMember("preview"); }, 4},
      {"vi empty", [](Json::Value& a) { a["vl"]["vi"] = Json::Value(Json::arrayValue); }, 5},
      {"vl wrong type", [](Json::Value& a) { a["vl"] = "x"; }, 5},
      {"vid int", [](Json::Value& a) { Video(a)["vid"] = 1; }, 5},
      {"fst missing", [](Json::Value& a) { Video(a).removeMember("fst"); }, 5},
      {"drm text", [](Json::Value& a) { Video(a)["drm"] = "2"; }, 5},
      {"pay missing", [](Json::Value& a) { Video(a).removeMember("pay"); }, 5},
      {"pd empty", [](Json::Value& a) { Video(a)["pl"][0]["pd"] = Json::arrayValue; }, 5},
      {"type missing st 2", [](Json::Value& a) { Video(a).removeMember("type"); }, 5},
      {"type missing st 1",
       [](Json::Value& a) {
         Video(a).removeMember("type");
         // type is required while st is 2; with st 1 the same gap is accepted.
         Video(a)["st"] = 1;
       },
       0},
      {"td missing", [](Json::Value& a) { Video(a).removeMember("td"); }, 5},
      {"url empty", [](Json::Value& a) { Video(a)["ul"]["ui"][0]["url"] = ""; }, 5},
      {"no ui", [](Json::Value& a) { Video(a).removeMember("ul"); }, 0},
      {"huge numbers", [](Json::Value& a) { a["dltype"] = 1e300; }, 4},
      {"s missing", [](Json::Value& a) { a.removeMember("s"); }, 4},
  };
  for (const auto& c : cases) {
    Json::Value a = GoodInfo();
    c.edit(a);
    const std::string text = Write(a);
    Sink sink;
    CVInfoCGI cgi;
    cgi.m_listener = &sink;
    // The parser is called directly, without Go, and must both return the code and report it to
    // the listener exactly once.
    EXPECT_EQ(cgi.ParseVinfoResult(text.data(), int(text.size())), c.code) << c.name;
    ASSERT_EQ(sink.errs.size(), 1u) << c.name;
    EXPECT_EQ(sink.errs[0], c.code) << c.name;
    // The listener gets a result only with code 0; every failure comes with null.
    EXPECT_EQ(sink.nullResult[0], c.code != 0) << c.name;
  }
}

TEST(CVInfoCGIParse, HostileAndWrappedText) {
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const struct {
    std::string text;
    // Reading starts at the first brace, so a callback prefix is skipped and "[1]{" ends in the
    // field check (4), not in a syntax error (3). Text without a brace gives 2.
    int code;
  } cases[] = {
      {"jsonp_cb=" + Write(GoodInfo()) + ";", 0},
      {"no object here", 2},
      {"{\"s\":", 3},
      {"{\"a\":" + deep + "}", 3},  // nesting beyond the reader's depth limit
      {"[1]{\"s\":\"o\",\"dltype\":[1],\"fl\":7}", 4},
      {"{\"s\":\"o\",\"dltype\":1,\"fl\":{\"fi\":{\"a\":1},\"cnt\":1}}", 4},
  };
  for (const auto& c : cases) {
    Sink sink;
    CVInfoCGI cgi;
    cgi.m_listener = &sink;
    // Prints the size instead of the text, because the nested row is over 20000 characters long.
    EXPECT_EQ(cgi.ParseVinfoResult(c.text.data(), int(c.text.size())), c.code) << c.text.size();
    ASSERT_EQ(sink.errs.size(), 1u);
    EXPECT_EQ(sink.errs[0], c.code);
  }
  Sink sink;
  CVInfoCGI cgi;
  cgi.m_listener = &sink;
  // A null text with a nonzero length is handled like text without an object, and it is still
  // reported.
  EXPECT_EQ(cgi.ParseVinfoResult(nullptr, 5), 2);
  EXPECT_EQ(sink.errs, std::vector<int>{2});
}

TEST(CVInfoCGIParse, ClipsUrlsAndDuration) {
  Sink sink;
  CVInfoCGI cgi;
  cgi.m_listener = &sink;
  // fc 0: one clip from "cl" itself with the video's size, duration and key.
  std::string text = Write(GoodInfo());
  ASSERT_EQ(cgi.ParseVinfoResult(text.data(), int(text.size())), 0);
  // A reference, not a copy: it shows the first answer only until the next successful parse
  // overwrites sink.info.
  const CVInfoCGI::CGIResult& r = sink.info;
  EXPECT_EQ(r.formatId, 3);
  EXPECT_EQ(r.formatName, "hd");
  EXPECT_EQ(r.pdUrl, "http://pd/");
  // td is "61.8"; the fraction is dropped, not rounded.
  EXPECT_EQ(r.duration, 61);
  ASSERT_EQ(r.clips.size(), 1u);
  EXPECT_EQ(r.clips[0].size, 5000000000LL);
  EXPECT_EQ(r.clips[0].keyid, "K0");
  EXPECT_EQ(r.clips[0].fvkey, "FV");
  // 300 applies here because the answer has no etime; once etime is set to 900 below, that value
  // is used.
  EXPECT_EQ(r.clips[0].keyExpiry, 300);
  EXPECT_EQ(r.clips[0].duration, 61);

  // fc 2 with three entries: no clip. fc 2 with two: the first takes the key.
  Json::Value a = GoodInfo();
  // A reference into a, so each later change to cl is in the next Write(a).
  Json::Value& cl = Video(a)["cl"];
  cl["fc"] = 2;
  for (int i = 1; i <= 3; ++i) {
    Json::Value ci;
    ci["idx"] = i;
    ci["cs"] = 100 * i;
    // Durations arrive as text: the second entry cannot be read and the others are far beyond int.
    ci["cd"] = i == 2 ? "junk" : "1e30";
    cl["ci"].append(ci);
  }
  text = Write(a);
  ASSERT_EQ(cgi.ParseVinfoResult(text.data(), int(text.size())), 0);
  // Three entries do not match fc 2, so the clip list is left empty while the answer as a whole
  // still succeeds.
  EXPECT_TRUE(sink.info.clips.empty());
  // Drops the third entry, so the count matches fc again and both clips are read.
  cl["ci"].resize(2);
  Video(a)["etime"] = 900;
  text = Write(a);
  ASSERT_EQ(cgi.ParseVinfoResult(text.data(), int(text.size())), 0);
  ASSERT_EQ(sink.info.clips.size(), 2u);
  EXPECT_EQ(sink.info.clips[0].fvkey, "FV");
  EXPECT_EQ(sink.info.clips[0].keyExpiry, 900);
  EXPECT_EQ(sink.info.clips[0].duration, INT_MAX);  // clamped
  EXPECT_EQ(sink.info.clips[1].duration, 0);        // junk
  EXPECT_EQ(sink.info.clips[1].fvkey, "");

  // The URL list ends at the first incomplete entry; live videos need dt.
  Json::Value& ui = Video(a)["ul"]["ui"];
  Json::Value u;
  u["dtc"] = 1;
  u["vt"] = 8;
  u["url"] = "http://c2/";
  ui.append(u);
  u.removeMember("vt");
  ui.append(u);
  u["vt"] = 9;
  // The list now holds vt 7, vt 8, an entry without vt, and vt 9. Reading stops at the third, so
  // the complete last entry is not reached and two URLs remain.
  ui.append(u);
  text = Write(a);
  ASSERT_EQ(cgi.ParseVinfoResult(text.data(), int(text.size())), 0);
  ASSERT_EQ(sink.info.urls.size(), 2u);
  EXPECT_EQ(sink.info.urls[1].vt, 8);
  // Without dt the entry is still accepted here and dt reads as -1; the live case below is
  // stricter.
  EXPECT_EQ(sink.info.urls[1].dt, -1);
  // st 2 and fst 5: "dur" gives the duration, and an entry without dt ends
  // the list at once.
  Video(a)["fst"] = 5;
  Video(a)["dur"] = "7.5";
  text = Write(a);
  // No entry has a dt yet, so the list ends before its first URL and the answer fails with 5.
  EXPECT_EQ(cgi.ParseVinfoResult(text.data(), int(text.size())), 5);
  // Only the first entry gets a dt, so the list ends at the second and exactly one URL is left.
  ui[0]["dt"] = 3;
  text = Write(a);
  ASSERT_EQ(cgi.ParseVinfoResult(text.data(), int(text.size())), 0);
  // The duration now comes from dur, "7.5" cut to 7, and no longer from td, which would give 61.
  EXPECT_EQ(sink.info.duration, 7);
  ASSERT_EQ(sink.info.urls.size(), 1u);
  EXPECT_EQ(sink.info.urls[0].dt, 3);
}

TEST(CVInfoCGIParse, SecondsAndRetryCodes) {
  const struct {
    const char* text;
    int seconds;
  } secs[] = {{"12.9", 12},       {"", 0},    {"junk", 0}, {"1e20", INT_MAX},
              {"-1e20", INT_MIN}, {"nan", 0}, {"7x", 7}};
  // Takes the leading number and ignores what follows, so "7x" is 7. Values beyond int are clamped
  // to its limits, and text without a usable number gives 0.
  for (const auto& c : secs) EXPECT_EQ(VideoJsonCGI::Seconds(c.text), c.seconds) << c.text;
  // The second argument is 0 here, so 85 is retried on its own code, without type -3.
  for (int e : {85, -7, -1, 50, 52, 64, 70}) EXPECT_TRUE(CVInfoCGI::NeedToRetry(e, 0)) << e;
  // Passing -3 does not make any of these retryable. The neighbours mark the edges: -8 fails where
  // -7 passes, and 84 and 86 fail around 85.
  for (int e : {0, -8, 1, 51, 61, 84, 86}) EXPECT_FALSE(CVKeyCGI::NeedToRetry(e, -3)) << e;
}

TEST(CVKeyCGIParse, AnswerTable) {
  const struct {
    const char* text;
    // A success needs a key and a ct that is a positive number within range: a missing ct, the
    // text "60", 0 and 99999999999 all give 4. An s that is not text gives 3.
    int code;
  } cases[] = {
      {"{\"s\":\"o\",\"key\":\"KEY\",\"ct\":60,\"level\":2,\"sp\":\"x\"}", 0},
      {"{\"s\":1}", 3},
      {"{\"s\":\"o\",\"ct\":60}", 4},
      {"{\"s\":\"o\",\"key\":\"K\",\"ct\":\"60\"}", 4},
      {"{\"s\":\"o\",\"key\":\"K\",\"ct\":0}", 4},
      {"{\"s\":\"o\",\"key\":\"K\",\"ct\":99999999999}", 4},
      {"{\"s\":\"f\"}", 50},  // no em: the default code, not retried once used
      {"{\"s\":\"f\",\"em\":61,\"msg\":\"no\"}", 61},
      {"x", 2},
  };
  for (const auto& c : cases) {
    Sink sink;
    CVKeyCGI cgi;
    // 50 is a retryable code; with the retry switched off it is reported at once instead of
    // starting a new request.
    cgi.m_retryAllowed = false;
    cgi.m_listener = &sink;
    EXPECT_EQ(cgi.ParseVKeyResult(c.text, int(strlen(c.text))), c.code) << c.text;
    ASSERT_EQ(sink.errs.size(), 1u) << c.text;
    EXPECT_EQ(sink.errs[0], c.code) << c.text;
    if (c.code == 0) {
      EXPECT_EQ(sink.key.key, "KEY");
      EXPECT_EQ(sink.key.ct, 60);
      EXPECT_EQ(sink.key.level, 2);
      // sp arrived as text, so it reads as 0 and does not fail the answer.
      EXPECT_EQ(sink.key.sp, 0);
    }
  }
}

class CVCGITest : public testsupport::TcpLayerTest {
 protected:
  void SetUp() override {
    TcpLayerTest::SetUp();
    // The cKey is built from the stored server time, so each test starts from a known one.
    SetServerTime(1600000000);
  }
  void Point(LoopbackHttpServer& s) {
    // The host is static and shared by both clients, so a later call also redirects clients that
    // already exist.
    VideoJsonCGI::s_jsonVideoHost = "127.0.0.1:" + std::to_string(s.Port());
  }
};

TEST_F(CVCGITest, FormBodies) {
  // em 61 is not retried, so every Go gives exactly one request and one report, which keeps the
  // request count predictable.
  LoopbackHttpServer server(
      {LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(200, "{\"s\":\"f\",\"em\":61}"))});
  ASSERT_TRUE(server.Ok());
  Point(server);
  // The fields both clients send first. cKey is empty because the comparison uses bodies with its
  // value cut out.
  const std::string head =
      "appVer=1.0.0.0107&cKey=&otype=json&encryptVer=2.0&newplatform=10303"
      "&platform=10303";
  size_t n = 0;
  // One request of cgi, answered and reported once: its bytes.
  auto send = [&](VideoJsonCGI& cgi, Sink& sink) -> std::string {
    EXPECT_EQ(cgi.Go("k"), 0);
    EXPECT_TRUE(testsupport::WaitFor([&] { return sink.Count() == 1; }, 10000));
    // n counts the requests of the whole test, so the n-th one belongs to this call. This holds
    // only while every started Go goes through send.
    if (!server.WaitRequests(++n, 2000)) return std::string();
    return server.Requests()[n - 1];
  };
  {
    const struct {
      uint64_t uin;
      int dtype, ptime, speed;
      const char* defn;
      const char* vid;
      // In the first row dtype, ptime and speed of -1 and the empty defn send no field. In the
      // second, dtype 0 is sent and ptime 0 is not, and cid appears because vid is empty. In the
      // third, a nonzero uin adds lsky and charge=1, ptime is sent but speed is not, and vid
      // replaces cid.
      const char* tail;
    } cases[] = {
        {0, -1, -1, -1, "", "v1",
         "&sb=0&dlna=0&h265=0&ocx=0&sdtfrom=2000&uin=0&klong=1&device=21&lsky=&vid=v1"},
        {0, 0, 0, 5, "", "",
         "&sb=0&dlna=0&h265=0&ocx=0&sdtfrom=2000&uin=0&klong=1&device=21&lsky=&dtype=0"
         "&speed=5&cid=c%26x%3D1"},
        {12345678901ULL, 3, 9, 5, "shd&a=b", "v&2",
         "&sb=0&dlna=0&h265=0&ocx=0&sdtfrom=2000&uin=12345678901&klong=1&device=21"
         "&lsky=L%3D1&charge=1&dtype=3&ptime=9&defn=shd%26a%3Db&vid=v%262"},
    };
    for (const auto& c : cases) {
      Sink sink;
      CVInfoCGI cgi;
      cgi.m_uin = c.uin;
      cgi.m_dtype = c.dtype;
      cgi.m_ptime = c.ptime;
      cgi.m_speed = c.speed;
      cgi.m_defn = c.defn;
      cgi.m_vid = c.vid;
      cgi.m_cid = "c&x=1";
      cgi.m_lsky = "L=1";
      cgi.m_listener = &sink;
      const std::string req = send(cgi, sink);
      EXPECT_EQ(req.rfind("POST /getclient HTTP/1.1\r\n", 0), 0u);
      EXPECT_NE(req.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
      const std::string body = LoopbackHttpServer::BodyOf(req);
      EXPECT_FALSE(CKey(body).empty());
      // The cKey uses the URL-safe alphabet without padding, so it can stand in the form body
      // unescaped.
      EXPECT_EQ(CKey(body).find_first_of("+/="), std::string::npos);
      EXPECT_EQ(WithoutCKey(body), head + "&defnpayver=1&fhdswitch=0" + c.tail);
    }
    CVInfoCGI none;
    // With neither vid nor cid Go refuses with 1 and sends nothing, so the numbering in send stays
    // in step.
    EXPECT_EQ(none.Go("k"), 1);
  }
  const struct {
    uint64_t uin;
    uint32_t format;
    // A format of 0 leaves the field out, and a uin of 0 sends lsky empty although m_lsky is set.
    const char* tail;
  } keys[] = {
      {0, 0, "&sdtfrom=2000&vid=v1&filename=v1.mp4&vt=7&charge=0&uin=0&klong=1&lsky="},
      {9, 10203,
       "&sdtfrom=2000&vid=v1&filename=v1.mp4&vt=7&charge=0&format=10203&uin=9&klong=1&lsky=L%3D1"},
  };
  for (const auto& c : keys) {
    Sink sink;
    CVKeyCGI cgi;
    cgi.m_vid = "v1";
    cgi.m_fileName = "v1.mp4";
    cgi.m_vt = 7;
    cgi.m_uin = c.uin;
    cgi.m_format = c.format;
    cgi.m_lsky = "L=1";
    cgi.m_listener = &sink;
    const std::string req = send(cgi, sink);
    EXPECT_EQ(req.rfind("POST /getclikey HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(WithoutCKey(LoopbackHttpServer::BodyOf(req)), head + c.tail);
  }
  CVKeyCGI bad;
  bad.m_vid = "v1";
  bad.m_vt = 7;
  EXPECT_EQ(bad.Go("k"), 1);  // no file name
}

TEST_F(CVCGITest, StaleTimeRetriedOnceThenEveryEndReportedOnce) {
  // The cb= prefix is skipped. em 85 causes the retry, and curTime is the time the second cKey has
  // to be built from.
  const std::string expired = "cb={\"s\":\"f\",\"em\":85,\"type\":-3,\"curTime\":1700000000}";
  LoopbackHttpServer server({LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(200, expired))});
  ASSERT_TRUE(server.Ok());
  Point(server);
  Sink sink;
  CVKeyCGI cgi;
  cgi.m_vid = "v1";
  cgi.m_fileName = "v1.mp4";
  cgi.m_vt = 1;
  cgi.m_listener = &sink;
  ASSERT_EQ(cgi.Go("k"), 0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return sink.Count() == 1; }, 10000));
  // The first stale answer is swallowed by the retry; only the second is reported, with its own
  // code and no result.
  EXPECT_EQ(sink.errs[0], 85);
  EXPECT_TRUE(sink.nullResult[0]);
  EXPECT_EQ(server.Connections(), 2);  // the first and the one retry
  EXPECT_EQ(g_llServerTime.load(), 1700000000);
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(CKey(LoopbackHttpServer::BodyOf(reqs[0])),
            CKey(LoopbackHttpServer::BodyOf(reqs[1])));  // built from the stored time
  // The retry is used up: a later stale answer is reported at once.
  ASSERT_EQ(cgi.Go("k"), 0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return sink.Count() == 2; }, 10000));
  // Two connections from the first Go and one from the second: starting again does not give the
  // client a new retry.
  EXPECT_EQ(server.Connections(), 3);

  // em 61 and an HTTP failure: one report each, no retry.
  LoopbackHttpServer other(
      {LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(200, "{\"s\":\"f\",\"em\":61}")),
       LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(500, "no"))});
  ASSERT_TRUE(other.Ok());
  // From here on both clients talk to the second server, whose first answer is em 61 and whose
  // second is the HTTP failure.
  Point(other);
  Sink info;
  CVInfoCGI vi;
  vi.m_vid = "v1";
  vi.m_listener = &info;
  ASSERT_EQ(vi.Go("a"), 0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return info.Count() == 1; }, 10000));
  EXPECT_EQ(info.errs[0], 61);
  ASSERT_EQ(vi.Go("b"), 0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return info.Count() == 2; }, 10000));
  EXPECT_NE(info.errs[1], 0);
  // Neither ending used up the retry, so the client could still repeat a later stale answer once.
  EXPECT_TRUE(vi.m_retryAllowed);
  EXPECT_EQ(other.Connections(), 2);
}

}  // namespace
