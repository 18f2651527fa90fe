// The video-information and video-key clients and the helper over a fake
// video service on loopback.
#include "app/prepush/mp4/VBInfoCGI.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "GlobalInfo.h"
#include "PrepushReport.h"
#include "app/prepush/clientkey/CheckTimeCGI.h"
#include "app/prepush/clientkey/ClientKeyHelper.h"
#include "app/prepush/mp4/CVideoInfoHelper.h"
#include "app/prepush/mp4/VBKeyCGI.h"
#include "app/prepush/mp4/VideoCGIRequest.h"
#include "support/LoopbackHttpServer.h"
#include "support/TcpLayerTest.h"
#include "support/WaitFor.h"

using testsupport::LoopbackHttpServer;

namespace {

// Collects the answers of the information client. They arrive on another thread than the one that
// polls Count, hence the mutex. The result is copied during the callback, and a null result leaves
// last as it was, so last is meaningful only after a success.
struct InfoSink : IVBInfoCGICallback {
  std::mutex m;
  std::vector<int> errs;
  std::vector<std::string> contexts;
  VBInfoCGI::CGIResult last;
  void OnGetVBInfoCallback(int err, const char* context, const void* result) override {
    std::lock_guard<std::mutex> l(m);
    errs.push_back(err);
    contexts.push_back(context);
    if (result != nullptr) last = *static_cast<const VBInfoCGI::CGIResult*>(result);
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(m);
    return errs.size();
  }
};

// The counterpart for the key client; it keeps errors and the last result but not the context or
// the clip number.
struct KeySink : IVBKeyCGICallback {
  std::mutex m;
  std::vector<int> errs;
  VBKeyCGI::CGIResult last;
  void OnGetVBKeyCallback(int err, const char*, unsigned int, const void* result) override {
    std::lock_guard<std::mutex> l(m);
    errs.push_back(err);
    if (result != nullptr) last = *static_cast<const VBKeyCGI::CGIResult*>(result);
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(m);
    return errs.size();
  }
};

// The value of field name in a form body.
std::string Field(const std::string& body, const std::string& name) {
  const std::string key = name + "=";
  size_t p = body.rfind("&" + key);
  p = body.compare(0, key.size(), key) == 0 ? 0 : (p == std::string::npos ? p : p + 1);
  if (p == std::string::npos) return "<none>";
  const size_t e = body.find('&', p);
  return body.substr(p + key.size(),
                     e == std::string::npos ? std::string::npos : e - p - key.size());
}

// A good answer that also contains a ui and a ci with parts missing. Tests that only need some
// successful reply use it as well.
const char kInfo[] =
    "<root><s>o</s><vl><cnt>1</cnt><vi><vid>abc</vid><format>10203</format><fn>v.mp4</fn>"
    "<fs>1234</fs><ul><ui><url>http://c1/d</url><vt>7</vt></ui><ui><url>http://x/</url></ui>"
    "<ui><url>http://c2/d/</url><vt>8</vt></ui></ul><cl><fc>0</fc><keyid>K1</keyid>"
    "<ci><idx>1</idx><keyid>a</keyid><cs>10</cs></ci><ci><idx>2</idx><keyid>b</keyid></ci>"
    "</cl></vi></vl></root>";

class VideoCGITest : public testsupport::TcpLayerTest {
 protected:
  void SetUp() override {
    TcpLayerTest::SetUp();
    GlobalInfo::Platform = 10;
    SetServerTime(1600000000);
  }
  // The host is a static setting, so a client that already exists uses the new server from its
  // next request on.
  void Point(LoopbackHttpServer& s) {
    CheckTimeCGI::s_videoInfoHost = "127.0.0.1:" + std::to_string(s.Port());
  }
  // Asks for video "abc" in format, answering sink.
  static void Aim(VBInfoCGI& cgi, InfoSink& sink, uint32_t format) {
    cgi.m_vid = "abc";
    cgi.m_format = format;
    cgi.m_listener = &sink;
  }
};

TEST_F(VideoCGITest, InfoBodyAndAnswer) {
  LoopbackHttpServer server({LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(200, kInfo))});
  ASSERT_TRUE(server.Ok());
  Point(server);
  InfoSink sink;
  {
    // The client lives only in this block, so the sink is read below after the client has been
    // destroyed.
    VBInfoCGI cgi;
    Aim(cgi, sink, 10203);
    ASSERT_EQ(cgi.Go("ctx"), 0);
    ASSERT_TRUE(testsupport::WaitFor([&] { return sink.Count() == 1; }, 10000));
  }
  ASSERT_TRUE(server.WaitRequests(1, 2000));
  const std::string req = server.Requests()[0];
  EXPECT_EQ(req.rfind("POST /getvrinfo HTTP/1.1\r\n", 0), 0u);
  for (const char* h : {"Accept: */*\r\n", "Content-Type: application/x-www-form-urlencoded\r\n",
                        "Pragma: no-cache\r\n"})
    EXPECT_NE(req.find(h), std::string::npos) << h;
  const std::string body = LoopbackHttpServer::BodyOf(req);
  // The body is checked from both ends because the cKey value between them is not a fixed text.
  // Together the two checks also pin the order of the fields.
  EXPECT_EQ(body.rfind("vid=abc&appVer=1.0.0.0107&cKey=", 0), 0u) << body;
  const std::string tail = "&encryptVer=5.1&platform=10&format=10203";
  // Without this check a body shorter than tail would make the subtraction below wrap around, and
  // substr would throw.
  ASSERT_GT(body.size(), tail.size());
  EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
  EXPECT_FALSE(Field(body, "cKey").empty());
  // In a form body a bare plus reads as a space and an equals sign separates name from value, so
  // the key must be sent with these characters escaped.
  EXPECT_EQ(Field(body, "cKey").find_first_of("+/="), std::string::npos);  // encoded

  EXPECT_EQ(sink.errs[0], 0);
  EXPECT_EQ(sink.contexts[0], "ctx");
  const VBInfoCGI::CGIResult& r = sink.last;
  EXPECT_EQ(r.vid, "abc");
  EXPECT_EQ(r.format, 10203);
  EXPECT_EQ(r.fileName, "v.mp4");
  // An fc of 0 means one whole file, even though a clip entry is present, and so the keyid next to
  // fc is kept.
  EXPECT_FALSE(r.segmented);
  EXPECT_EQ(r.keyid, "K1");
  EXPECT_EQ(r.fileSize, 1234);
  ASSERT_EQ(r.urls.size(), 2u);  // the ui without vt is left out
  EXPECT_EQ(r.urls[1].vt, 8);
  ASSERT_EQ(r.clips.size(), 1u);  // the ci without cs is left out
  EXPECT_EQ(r.clips[0].size, 10);
}

// Feeds answers straight to the parser, without a network. Error 3 stands for an answer that
// cannot be read or whose s is not o; error 4 for one with s = o that lacks the parts below it.
TEST(VBInfoCGIParse, AnswerTable) {
  const struct {
    const char* answer;
    int err;  // listener err once the tries are used up; 0 success
    bool segmented;
  } cases[] = {
      {"<r><s>o</s><vl><vi><cl><fc>0</fc><keyid>k</keyid></cl><fs>5</fs></vi></vl></r>", 0, false},
      {"<r><s>o</s><vl><vi><cl><keyid>k</keyid></cl><fs>5</fs></vi></vl></r>", 0, false},
      {"<r><s>o</s><vl><vi><cl><fc>3</fc><keyid>k</keyid></cl><fs>5</fs></vi></vl></r>", 0, true},
      {"<r><s>o</s></r>", 4, false},
      {"<r><s>o</s><vl></vl></r>", 4, false},
      {"<r><s>o</s><vl><vi></vi></vl></r>", 4, false},
      {"<r><s>f</s><vl><vi><cl/></vi></vl></r>", 3, false},
      {"<r><s></s></r>", 3, false},
      {"garbage", 3, false},
      {"<r><vl/></r>", 3, false},
  };
  for (const auto& c : cases) {
    InfoSink sink;
    VBInfoCGI cgi;
    cgi.m_listener = &sink;
    int retries = 0;
    bool retry = true;
    // The parser sets retry when it wants the request sent again, and here the same answer is
    // simply fed back in. A bad answer gives true three times, then false together with the single
    // report; a good one gives false at once.
    while (retry) {
      cgi.ParseVinfoResult(0, c.answer, int(strlen(c.answer)), retry);
      retries += retry;
      // Bounds the loop, which would otherwise never end if the parser kept asking for another
      // try.
      ASSERT_LE(retries, 3) << c.answer;
    }
    ASSERT_EQ(sink.errs.size(), 1u) << c.answer;
    EXPECT_EQ(sink.errs[0], c.err) << c.answer;
    if (c.err == 0) {
      EXPECT_EQ(retries, 0);
      EXPECT_EQ(sink.last.segmented, c.segmented) << c.answer;
      // For a segmented file the file-level keyid and size are not taken over: the case with fc 3
      // has k and 5 in its answer, yet gives an empty keyid and size 0.
      EXPECT_EQ(sink.last.keyid, c.segmented ? "" : "k") << c.answer;
      EXPECT_EQ(sink.last.fileSize, c.segmented ? 0 : 5) << c.answer;
    } else {
      EXPECT_EQ(retries, 3) << c.answer;
    }
  }
  // A client that has used its tries reports a missing answer at once.
  InfoSink sink;
  VBInfoCGI cgi;
  cgi.m_listener = &sink;
  bool retry = false;
  // Three calls ask for a retry and the fourth reports error 3, which uses up the tries. The next
  // call, with a nonzero error and no answer, therefore goes straight to the listener as error 2.
  for (int i = 0; i < 4; ++i) cgi.ParseVinfoResult(0, "x", 1, retry);
  EXPECT_EQ(cgi.ParseVinfoResult(4612, nullptr, 0, retry), 2);
  EXPECT_FALSE(retry);
  EXPECT_EQ(sink.errs.back(), 2);
}

TEST_F(VideoCGITest, GarbageIsSentFourTimesThenReported) {
  LoopbackHttpServer server({LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(200, "junk"))});
  ASSERT_TRUE(server.Ok());
  Point(server);
  InfoSink sink;
  VBInfoCGI cgi;
  Aim(cgi, sink, 2);
  ASSERT_EQ(cgi.Go("k"), 0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return sink.Count() == 1; }, 20000));
  EXPECT_EQ(sink.errs[0], 3);
  // One first send and three retries. The second Go adds a single connection, giving 5, because
  // the tries belong to the client and not to the request.
  EXPECT_EQ(server.Connections(), 4);
  // The counter is never reset: a later failure is reported without retry.
  ASSERT_EQ(cgi.Go("k"), 0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return sink.Count() == 2; }, 10000));
  EXPECT_EQ(server.Connections(), 5);
  EXPECT_EQ(cgi.Go(nullptr), 0);
  // A null context is accepted as well, and the request still ends in one report.
  ASSERT_TRUE(testsupport::WaitFor([&] { return sink.Count() == 3; }, 10000));
  cgi.m_format = 0;
  EXPECT_EQ(cgi.Go("k"), 1);  // refused, no listener call
  EXPECT_EQ(sink.Count(), 3u);
}

TEST_F(VideoCGITest, KeyExpiredStoresPositiveTimeOnly) {
  const struct {
    const char* answer;
    // The values expected afterwards. As each case begins with time 5 and the string "keep", these
    // two mean that nothing was stored. With type -3 rand is stored even when curTime is missing
    // or negative; with type -2 neither is.
    int64_t time;
    const char* rand;
  } cases[] = {
      {"<r><s>f</s><em>85</em><type>-3</type><curTime>1700000000</curTime><rand>R1</rand></r>",
       1700000000, "R1"},
      {"<r><s>f</s><em>85</em><type>-3</type><rand>R2</rand></r>", 5, "R2"},
      {"<r><s>f</s><em>85</em><type>-3</type><curTime>-4</curTime><rand>R3</rand></r>", 5, "R3"},
      {"<r><s>f</s><em>85</em><type>-2</type><curTime>1700000000</curTime><rand>R</rand></r>", 5,
       "keep"},
  };
  for (const auto& c : cases) {
    // Both values are global and the previous case may have changed them, so they are put back
    // before each request.
    SetServerTime(5);
    SetRandStr("keep");
    // The first connection gets the error and the second the good answer, so one retry is enough
    // to end in success.
    LoopbackHttpServer server({LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(200, c.answer)),
                               LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(200, kInfo))});
    ASSERT_TRUE(server.Ok());
    Point(server);
    InfoSink sink;
    VBInfoCGI cgi;
    Aim(cgi, sink, 2);
    ASSERT_EQ(cgi.Go("k"), 0);
    ASSERT_TRUE(testsupport::WaitFor([&] { return sink.Count() == 1; }, 10000));
    EXPECT_EQ(sink.errs[0], 0) << c.answer;  // retried, then the good answer
    EXPECT_EQ(server.Connections(), 2) << c.answer;
    EXPECT_EQ(g_llServerTime.load(), c.time) << c.answer;
    EXPECT_EQ(GetRandStr(), c.rand) << c.answer;
    // The code from the em field is recorded for type -2 as well, and the later success does not
    // clear it.
    EXPECT_EQ(g_PrepushReport.Get().getvinfo_error_code, 85) << c.answer;
  }
}

TEST_F(VideoCGITest, StartFailureThenGoodRetryKeepsContext) {
  LoopbackHttpServer server({LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(200, kInfo))});
  ASSERT_TRUE(server.Ok());
  // An unusable host makes the first start fail inside Go; the retry then
  // reaches the server once the host is fixed from the listener's view.
  CheckTimeCGI::s_videoInfoHost = "127.0.0.1:0";
  InfoSink sink;
  VBInfoCGI cgi;
  Aim(cgi, sink, 2);
  const int r = cgi.Go("first");
  (void)r;
  // Whatever the start gave, exactly one report for the request.
  ASSERT_TRUE(testsupport::WaitFor([&] { return sink.Count() == 1; }, 20000));
  // The context has to survive the retries of its own request; below, the second Go on the same
  // client must replace it.
  EXPECT_EQ(sink.contexts[0], "first");
  Point(server);
  ASSERT_EQ(cgi.Go("second"), 0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return sink.Count() == 2; }, 10000));
  EXPECT_EQ(sink.contexts[1], "second");
}

TEST_F(VideoCGITest, KeyBodies) {
  // The second ci has no key and is expected to be left out, which is why one key is checked for
  // below.
  const char kKey[] =
      "<r><s>o</s><vl><vi><vid>abc</vid><filename>v.3.mp4</filename><cl>"
      "<ci><idx>3</idx><key>VK</key></ci><ci><idx>4</idx></ci></cl></vi></vl></r>";
  LoopbackHttpServer server({LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(200, kKey))});
  ASSERT_TRUE(server.Ok());
  Point(server);
  GlobalInfo::Sdtform = 6;
  const struct {
    uint32_t format;
    bool segmented;
    uint32_t clip;
    const char* expect;
  } cases[] = {{0, false, 0, "vid=abc&vt=7&idx=0&platform=10&sdtform=6&cKey="},
               {5, true, 2, "vid=abc&format=5&vt=7&idx=3&platform=10&sdtform=6&cKey="}};
  size_t n = 0;
  // Format 0 is left out of the body instead of being sent as 0. A whole file asks for idx 0,
  // while a segmented one counts from 1 on the wire: clipIndex 2 is sent as idx=3.
  for (const auto& c : cases) {
    KeySink sink;
    VBKeyCGI cgi;
    VBKeyCGI::VKeyParam p;
    p.vt = 7;
    p.format = c.format;
    p.clipIndex = c.clip;
    p.vid = "abc";
    p.segmented = c.segmented;
    cgi.SetParam(p);
    cgi.m_listener = &sink;
    ASSERT_EQ(cgi.Go("k"), 0);
    ASSERT_TRUE(testsupport::WaitFor([&] { return sink.Count() == 1; }, 10000));
    // The server is shared by both cases, so n picks the request that belongs to this one.
    ASSERT_TRUE(server.WaitRequests(++n, 2000));
    const std::string req = server.Requests()[n - 1];
    EXPECT_EQ(req.rfind("POST /getvbkey HTTP/1.1\r\n", 0), 0u);
    const std::string body = LoopbackHttpServer::BodyOf(req);
    // The expected text ends at "cKey=" because the value after it is not a fixed text.
    EXPECT_EQ(body.rfind(c.expect, 0), 0u) << body;
    EXPECT_NE(body.find("&encryptVer=5.1&appVer=1.0.0.0107"), std::string::npos) << body;
    EXPECT_EQ(sink.errs[0], 0);
    ASSERT_EQ(sink.last.keys.size(), 1u);
    EXPECT_EQ(sink.last.keys[0].key, "VK");
    EXPECT_EQ(sink.last.fileName, "v.3.mp4");
  }
  VBKeyCGI cgi;
  cgi.m_vid = "abc";
  // A negative vt is refused by the return value. No listener is set here, so the caller has
  // nothing else to go by.
  cgi.m_vt = -1;
  EXPECT_EQ(cgi.Go("k"), 1);
}

TEST(VideoCGIForm, ValuesCannotAddFields) {
  // An unescaped ampersand or equals sign in a value would start another field in the body. A
  // space becomes a plus, and the characters in the second check pass unchanged.
  EXPECT_EQ(VideoCGIRequest::FormValue("a&b=c d;/%"), "a%26b%3Dc+d%3B%2F%25");
  EXPECT_EQ(VideoCGIRequest::FormValue("Az09-._~"), "Az09-._~");
}

// ---------------------------------------------------------------------------
// Helper

struct Owner : IVInfoCallback {
  std::mutex m;
  std::vector<int> info, urlsErr;
  std::vector<std::string> urls;
  void OnUpdateVInfoFinished(int err, const char*, unsigned, unsigned, int, int,
                             unsigned) override {
    std::lock_guard<std::mutex> l(m);
    info.push_back(err);
  }
  void OnGetUrlsFinished(int err, const char*, unsigned, unsigned, const std::string& u) override {
    std::lock_guard<std::mutex> l(m);
    urlsErr.push_back(err);
    urls.push_back(u);
  }
};

TEST(CVideoInfoHelper, KeyAndUrls) {
  Owner o;
  CVideoInfoHelper h("abc", 10203, 0, 0, "shd", 1, &o);
  // The key joins the vid, the format number, the format name and the sixth argument; the two
  // zeros in between do not appear in it.
  EXPECT_EQ(h.GetKeyEx(), "abc.10203.shd.1");

  GlobalInfo::Sdtform = 6;
  GlobalInfo::Platform = 10;
  CVideoInfoHelper::FormatInfo fi;
  fi.fileName = "v.mp4";
  // One base URL lacks the final slash and the other has it; both must end up with exactly one
  // before the file name. The order of the list is kept, and each result is closed by a semicolon.
  fi.urls = {{1, "http://a/b"}, {2, "http://c/d/"}};
  std::string urls, key = "K";
  CVideoInfoHelper::MakeUpUrls(0, fi, urls, key);
  EXPECT_EQ(urls,
            "http://a/b/v.mp4?vkey=K&sdtform=6&platform=10;"
            "http://c/d/v.mp4?vkey=K&sdtform=6&platform=10;");
  fi.segmented = true;
  fi.clips = {{10, 1, "a", "V1"}, {20, 2, "b", "V2"}};
  std::string none;
  // The clip number counts from 0 here, so 1 selects the second clip, named v.2.mp4. The key
  // passed in is empty, and the clip's own V2 is used.
  CVideoInfoHelper::MakeUpUrls(1, fi, urls, none);
  EXPECT_EQ(urls.substr(0, urls.find(';')), "http://a/b/v.2.mp4?vkey=V2&sdtform=6&platform=10");
  CVideoInfoHelper::MakeUpUrls(2, fi, urls, none);
  // Index 2 lies past the two clips. The output is emptied, so the URLs of the previous call do
  // not linger in it.
  EXPECT_EQ(urls, "");
  EXPECT_EQ(CVideoInfoHelper::ClipFileName("v.mp4", 2), "v.3.mp4");
  // With no extension there is no place to insert the clip number, and the name is returned
  // unchanged.
  EXPECT_EQ(CVideoInfoHelper::ClipFileName("v", 2), "v");
}

TEST(CVideoInfoHelper, EveryFailureReachesTheOwnerOnce) {
  Owner o;
  CVideoInfoHelper h("abc", 2, 0, 0, "hd", 1, &o);
  EXPECT_EQ(h.GetUrls(2, 0), 6);  // no information yet
  // The entry is put in by hand under the key that GetUrls looks up, so no request is needed. fi
  // refers to that same object, and each change to it is seen by the next call.
  h.m_formats[h.GetKeyEx()] = new CVideoInfoHelper::FormatInfo();
  CVideoInfoHelper::FormatInfo& fi = *h.m_formats[h.GetKeyEx()];
  EXPECT_EQ(h.GetUrls(2, 0), 8);  // no URL
  fi.segmented = true;
  fi.clips.resize(3);
  // Clips 0 to 2 exist, so 3 is out of range. The URL list is still empty at this point, which
  // shows that the clip number is checked before the URLs.
  EXPECT_EQ(h.GetUrls(2, 3), 7);
  fi.urls = {{-1, "http://a/"}};
  EXPECT_EQ(h.GetUrls(2, 0), 5);  // vt below 0: the key client refuses
  // Each code was returned by GetUrls and also given to the owner, once and in the same order.
  EXPECT_EQ(o.urlsErr, (std::vector<int>{6, 8, 7, 5}));

  VBInfoCGI::CGIResult r;
  // A context that is not the helper's own key is reported as -1, although the client's error was
  // 0. With the right key the client's error, here 3, is passed on unchanged.
  h.OnGetVBInfoCallback(0, "other", &r);
  h.OnGetVBInfoCallback(3, "abc.2.hd.1", nullptr);
  VBKeyCGI::CGIResult k;
  h.OnGetVBKeyCallback(0, "other", 0, &k);
  h.OnGetVBKeyCallback(0, "abc.2.hd.1", 5, &k);  // clip out of range
  EXPECT_EQ(o.info, (std::vector<int>{-1, 3}));
  EXPECT_EQ(o.urlsErr.back(), -1);

  CVideoInfoHelper empty("", 2, 0, 0, "hd", 1, &o);
  EXPECT_EQ(empty.UpdateVInfo(2), 1);
  CVideoInfoHelper noFormat("abc", 0, 0, 0, "hd", 1, &o);
  EXPECT_EQ(noFormat.UpdateVInfo(0), 3);
  // The last two entries come from the refused UpdateVInfo calls: the owner is told 1 both times,
  // even though the call with format 0 returned 3.
  EXPECT_EQ(o.info, (std::vector<int>{-1, 3, 1, 1}));
}

// An owner whose answer handler takes a while; it tells that it has begun
// without any ordering of memory, so the thread sanitizer sees only what
// the helper itself orders.
struct SlowOwner : IVInfoCallback {
  std::atomic<bool> entered{false}, left{false};
  void OnUpdateVInfoFinished(int, const char*, unsigned, unsigned, int, int, unsigned) override {
    entered.store(true, std::memory_order_relaxed);
    // The 200 ms keep the handler busy long enough for the test to delete the helper in the middle
    // of it.
    usleep(200 * 1000);
    left.store(true, std::memory_order_relaxed);
  }
  void OnGetUrlsFinished(int, const char*, unsigned, unsigned, const std::string&) override {}
};

// The owner may destroy the helper while the helper's answer is being
// handled: the destructor waits for that callback before it lets go of
// anything the callback reads.
TEST_F(VideoCGITest, HelperDestroyedWhileItsAnswerIsHandled) {
  LoopbackHttpServer server({LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(200, kInfo))});
  ASSERT_TRUE(server.Ok());
  Point(server);
  SlowOwner o;
  CVideoInfoHelper* h = new CVideoInfoHelper("abc", 10203, 0, 0, "shd", 1, &o);
  h->UpdateVInfo(10203);
  // Waits up to about ten seconds for the handler to begin; deleting earlier would not test the
  // overlap.
  for (int i = 0; i < 10000 && !o.entered.load(std::memory_order_relaxed); ++i) usleep(1000);
  ASSERT_TRUE(o.entered.load(std::memory_order_relaxed));
  delete h;
  // left is set at the very end of the handler, so finding it true right after delete shows that
  // the destructor did not return before the handler had.
  EXPECT_TRUE(o.left.load(std::memory_order_relaxed));
}

}  // namespace
