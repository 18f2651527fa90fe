// The MP4 prepush task list against a fake video service on loopback and a
// recording download entry.
#include "app/prepush/mp4/RouterPrepushTask.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GlobalInfo.h"
#include "app/prepush/clientkey/CheckTimeCGI.h"
#include "app/prepush/clientkey/ClientKeyHelper.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/TcpLayer.h"
#include "support/LoopbackHttpServer.h"
#include "support/WaitFor.h"

using testsupport::LoopbackHttpServer;

namespace {

// One call seen by RecordStart. The strings are copied, so an entry stays readable after the
// caller's char pointers are gone.
struct Started {
  std::string url, fileId;
  int64_t size;
  unsigned long resource;
};
std::mutex g_m;
std::vector<Started> g_started;
// The value RecordStart hands back. It is atomic so that a test can change it without taking g_m.
std::atomic<int> g_startResult{1};
iTaskCallback* g_lastCallback = nullptr;

// SetUp installs this as the download entry, so no real download runs. The call is recorded before
// the result is chosen, which means a start refused with -1 also counts in StartedCount.
int RecordStart(const char* urls, const char* fileId, int64_t size, unsigned long resource,
                iTaskCallback* cb) {
  std::lock_guard<std::mutex> l(g_m);
  g_started.push_back(Started{urls, fileId, size, resource});
  g_lastCallback = cb;
  return g_startResult.load();
}

size_t StartedCount() {
  std::lock_guard<std::mutex> l(g_m);
  return g_started.size();
}

// Returns the text after the first a, up to the next b: "vid=abc&format=2" with "vid=" and "&"
// gives "abc". A missing a gives an empty string; a missing b gives the rest of s, which lets the
// last field of a body be read too.
std::string Between(const std::string& s, const std::string& a, const std::string& b) {
  const size_t p = s.find(a);
  if (p == std::string::npos) return "";
  const size_t e = s.find(b, p + a.size());
  return s.substr(p + a.size(), e == std::string::npos ? std::string::npos : e - p - a.size());
}

// Undoes form encoding, so "a%26b+c" becomes "a&b c". The bound i + 2 < v.size() asks for two
// characters after the percent sign; a cut-off escape at the end is copied as it stands.
std::string Decode(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += v[i] == '+' ? ' ' : v[i];
    }
  }
  return out;
}

// The fake video service: the vid picks the answer.
//   whole*  one file v.mp4;  clips3  three clips;  nourl  no CDN URL;
//   badvt   a CDN with vt -1;  name_<n>  a file named n (XML-escaped).
LoopbackHttpServer::Response Serve(const std::string& req) {
  // The body starts after the blank line that ends the headers. A request without that line has no
  // body to answer from.
  const size_t head = req.find("\r\n\r\n");
  if (head == std::string::npos) return LoopbackHttpServer::Response{LoopbackHttpServer::Close()};
  const std::string body = req.substr(head + 4);
  const std::string vid = Decode(Between(body, "vid=", "&"));
  std::string fn = "v.mp4";
  // The wanted file name travels inside the vid: "name_a/b" makes the service report "a/b", and
  // plain "name_" makes it report an empty name.
  if (vid.rfind("name_", 0) == 0) fn = Between(vid + "&", "name_", "&");
  std::string xml;
  // The path separates the two steps of a download: this one asks for the video information, and
  // any other path is answered as a key request.
  if (req.find("/getvrinfo") != std::string::npos) {
    std::string ul = "<ul><ui><url>http://c1/d</url><vt>" +
                     std::string(vid == "badvt" ? "-1" : "7") + "</vt></ui></ul>";
    if (vid == "nourl") ul = "";
    std::string cl = "<cl><fc>0</fc><keyid>k</keyid></cl>";
    // The sizes 10, 20 and 30 and the keyids differ per clip, so a test can tell which clip a
    // recorded start belongs to.
    if (vid == "clips3")
      cl = "<cl><fc>3</fc><ci><idx>1</idx><keyid>a</keyid><cs>10</cs></ci>"
           "<ci><idx>2</idx><keyid>b</keyid><cs>20</cs></ci>"
           "<ci><idx>3</idx><keyid>c</keyid><cs>30</cs></ci></cl>";
    // Announces three clips but lists none, so the count and the list disagree.
    if (vid == "noclips") cl = "<cl><fc>3</fc></cl>";
    xml = "<r><s>o</s><vl><vi><vid>" + vid + "</vid><format>2</format><fn>" + fn +
          "</fn><fs>1234</fs>" + ul + cl + "</vi></vl></r>";
  } else {
    // The requested idx is echoed in the key, so idx=2 is answered with VK2. A recorded URL
    // therefore shows which clip its key was fetched for.
    const std::string idx = Between(body, "&idx=", "&");
    xml = "<r><s>o</s><vl><vi><vid>" + vid + "</vid><filename>" + fn + "</filename><cl><ci><idx>" +
          idx + "</idx><key>VK" + idx + "</key></ci></cl></vi></vl></r>";
  }
  return LoopbackHttpServer::Reply(LoopbackHttpServer::Answer(200, xml));
}

// Builds an entry that is valid for another hour, so expiry plays no part unless a test overwrites
// valid_time. The default fileid 0 stands for an entry without a file id.
PrePush::PrePushVidResource Resource(const std::string& vid, const std::string& format = "2",
                                     int64_t fileid = 0, int isClip = 0, int index = 0) {
  PrePush::PrePushVidResource r;
  r.vid = vid;
  r.format = format;
  r.format_name = "hd";
  r.valid_time = time(nullptr) + 3600;
  r.is_clip = isClip;
  r.index = index;
  r.downtype = 1;
  r.fileid = fileid;
  return r;
}

class RouterPrepushTaskTest : public ::testing::Test {
 protected:
  // The server already listens when this runs, because it is a member, so its port can be put into
  // the host setting. The host, the Sdtform and Platform values and the download entry are static
  // and outlive a test, which is why they are set again each time.
  void SetUp() override {
    layer = publiclib::Singleton<publiclib::TcpLayer>::GetInstance();
    ASSERT_TRUE(layer->StartThread());
    ASSERT_TRUE(server.Ok());
    CheckTimeCGI::s_videoInfoHost = "127.0.0.1:" + std::to_string(server.Port());
    SetServerTime(1600000000);
    GlobalInfo::Sdtform = 6;
    GlobalInfo::Platform = 10;
    RouterPrepushDownloadFacade::s_startDownload = &RecordStart;
    g_started.clear();
    g_startResult = 1;
  }
  void TearDown() override {
    // The list is destroyed while the layer thread still runs, and the server, being a member,
    // goes after both.
    list.reset();
    layer->StopThread();
  }
  // Ticks until cond holds (bounded).
  template <class F>
  bool TickUntil(F cond, int rounds = 500) {
    // 500 rounds with a 5 ms sleep give about 2.5 seconds plus the time spent in Tick. The
    // condition is tested before each tick, so nothing is ticked once it holds, and once more
    // after the last round.
    for (int i = 0; i < rounds; ++i) {
      if (cond()) return true;
      list->Tick();
      usleep(5000);
    }
    return cond();
  }
  // Finishes each started download; true when n were started in all and the
  // lists are empty.
  bool CompleteAll(size_t n) {
    // Waiting for StartedCount to exceed done pairs each finish with a start that has already
    // happened. With n = 3 it waits for the first, second and third start in turn. The count runs
    // from the last g_started.clear(), so a test that calls this twice must empty the log in
    // between.
    for (size_t done = 0; done < n; ++done) {
      if (!TickUntil([&] { return StartedCount() > done; })) return false;
      list->Facade()->OnTaskCallbackFinish(TaskCallbackArg());
    }
    return TickUntil([&] { return list->InfoCount() == 0 && list->TaskCount() == 0; });
  }
  publiclib::TcpLayer* layer = nullptr;
  LoopbackHttpServer server{&Serve};
  std::unique_ptr<RouterPrepushTask> list{new RouterPrepushTask()};
};

// The last argument picks the second part of the key: 1 takes the number, 2 the name, and 3 gives
// no key. With is_clip 0 the index is ignored (5 becomes 0), with is_clip 1 a negative index
// becomes 0, and is_clip 2 gives no key.
TEST(GetVinfoKey, Table) {
  EXPECT_EQ(GetVinfoKey("abc", 2, "hd", 0, 5, 1), "abc.2.0.0");
  EXPECT_EQ(GetVinfoKey("abc", 2, "hd", 1, 1, 1), "abc.2.1.1");
  EXPECT_EQ(GetVinfoKey("abc", 2, "hd", 1, -1, 1), "abc.2.1.0");
  EXPECT_EQ(GetVinfoKey("abc", 2, "hd", 0, 0, 2), "abc.hd.0.0");
  EXPECT_EQ(GetVinfoKey("abc", 2, "hd", 1, 1, 2), "abc.hd.1.1");
  EXPECT_EQ(GetVinfoKey("abc", 2, "hd", 2, 0, 1), "");
  EXPECT_EQ(GetVinfoKey("abc", 2, "hd", 0, 0, 3), "");
}

TEST_F(RouterPrepushTaskTest, WholeFileIsDownloaded) {
  list->AddPrepushInfoList(Resource("whole", "2", 77));
  ASSERT_TRUE(CompleteAll(1));
  // A whole file is asked for with idx 0, hence VK0. The other two parameters are the values from
  // SetUp.
  EXPECT_EQ(g_started[0].url, "http://c1/d/v.mp4?vkey=VK0&sdtform=6&platform=10");
  EXPECT_EQ(g_started[0].fileId, "v.mp4");
  EXPECT_EQ(g_started[0].size, 1234);
  EXPECT_EQ(g_started[0].resource, 77u);
}

TEST_F(RouterPrepushTaskTest, ClipsSplitIntoTasksInOrder) {
  list->AddPrepushInfoList(Resource("clips3"));
  ASSERT_TRUE(CompleteAll(3));
  ASSERT_EQ(g_started.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(g_started[i].fileId, "v." + n + ".mp4");
    EXPECT_EQ(g_started[i].size, 10 * (i + 1));
    // rfind with position 0 is a prefix test. The URL is compared only up to the ampersand after
    // the key, which ties clip n to both its file name and its own key.
    EXPECT_EQ(g_started[i].url.rfind("http://c1/d/v." + n + ".mp4?vkey=VK" + n + "&", 0), 0u)
        << g_started[i].url;
  }

  // One clip of the three: is_clip 1, index 2 (1-based).
  g_started.clear();
  list->AddPrepushInfoList(Resource("clips3", "2", 0, 1, 2));
  ASSERT_TRUE(CompleteAll(1));
  EXPECT_EQ(g_started[0].fileId, "v.2.mp4");
  EXPECT_EQ(g_started[0].size, 20);
}

TEST_F(RouterPrepushTaskTest, StalledRoadsMoveOn) {
  // Each bad resource is dropped and the good one behind it is downloaded.
  const struct {
    const char* vid;
    const char* format;
    int startResult;
  } cases[] = {{"whole", "0", 1},  {"", "2", 1},        {"nourl", "2", 1}, {"badvt", "2", 1},
               {"whole", "2", -1}, {"noclips", "2", 1}, {"whole", "x", 1}};
  // The bad entries fail at different points: an unusable format ("0" or "x"), an empty vid, no
  // CDN URL, vt -1, a refused download start, and a clip count without clips.
  for (const auto& c : cases) {
    g_started.clear();
    g_startResult = c.startResult;
    list->AddPrepushInfoList(Resource(c.vid, c.format));
    list->AddPrepushInfoList(Resource("whole2"));
    // A count of 1 means the bad entry is gone. The start result is switched back to 1 only after
    // that, since with -1 still in place the start of whole2 would be refused as well.
    ASSERT_TRUE(TickUntil([&] { return list->InfoCount() == 1; })) << c.vid << c.format;
    g_startResult = 1;
    ASSERT_TRUE(TickUntil([&] {
      std::lock_guard<std::mutex> l(g_m);
      return !g_started.empty() && g_started.back().url.find("/v.mp4?") != std::string::npos &&
             list->InfoCount() == 1 && list->TaskCount() == 1 &&
             list->GetPrepushInfoList().front()->vid == "whole2";
    })) << c.vid
        << c.format;
    // Finishing whole2 empties the list, so the next case starts without leftovers.
    list->Facade()->OnTaskCallbackFinish(TaskCallbackArg());
    ASSERT_TRUE(TickUntil([&] { return list->InfoCount() == 0; })) << c.vid;
  }
}

// An entry goes when its information arrives "when its valid_time is below
// the current time": one valid until the second before is dropped and the
// next is worked on; one valid until exactly now is downloaded.
TEST_F(RouterPrepushTaskTest, EntryValidUntilNowIsStillDownloaded) {
  // Now is a static function pointer shared by the whole process, so the real clock is kept here
  // and put back at the end.
  int64_t (*const systemNow)() = RouterPrepushTask::Now;
  RouterPrepushTask::Now = [] { return int64_t{1700000000}; };
  PrePush::PrePushVidResource passed = Resource("whole", "2", 1);
  PrePush::PrePushVidResource now = Resource("whole2", "2", 2);
  passed.valid_time = 1699999999;
  now.valid_time = 1700000000;
  list->AddPrepushInfoList(passed);
  list->AddPrepushInfoList(now);
  EXPECT_TRUE(CompleteAll(1));
  ASSERT_EQ(g_started.size(), 1u);
  // Both vids are served as v.mp4, so the file id passed through as resource is what shows that
  // the second entry was the one downloaded.
  EXPECT_EQ(g_started[0].resource, 2u);
  RouterPrepushTask::Now = systemNow;
}

TEST_F(RouterPrepushTaskTest, DownloadFailureDropsTask) {
  list->AddPrepushInfoList(Resource("clips3"));
  ASSERT_TRUE(TickUntil([&] { return StartedCount() == 1; }));
  // An error ends only the task it belongs to: of three clip tasks two remain, and the next start
  // is v.2.mp4.
  list->Facade()->OnTaskCallbackError(TaskCallbackArg());
  ASSERT_TRUE(TickUntil([&] { return StartedCount() == 2; }));
  EXPECT_EQ(g_started[1].fileId, "v.2.mp4");
  EXPECT_EQ(list->TaskCount(), 2u);
  // Progress and size leave the status alone.
  list->Facade()->OnTaskCallbackProgress(TaskCallbackArg());
  list->Facade()->OnTaskCallbackFileSize(TaskCallbackArg());
  EXPECT_EQ(list->Facade()->PrepushDownloadStatus("x", PrePushDownLoadTask()), 0);
}

TEST_F(RouterPrepushTaskTest, HostileNamesNeverReachTheDownload) {
  // The service turns these into the file names "..", ".hidden", "a/b", an empty one and "a..b".
  // An emptied list with no recorded start shows that the entries were dropped rather than
  // downloaded.
  for (const char* vid : {"name_..", "name_.hidden", "name_a/b", "name_", "name_a..b"}) {
    list->AddPrepushInfoList(Resource(vid));
    // The message reads front() of the list. It is evaluated only when the assertion fails, and
    // then the list still has an entry.
    ASSERT_TRUE(TickUntil([&] { return list->InfoCount() == 0; }))
        << vid << " " << list->GetPrepushInfoList().front()->status << " " << list->TaskCount();
  }
  EXPECT_EQ(StartedCount(), 0u);
  // This name has harmless characters only; its 300 letters are what keeps it from being
  // downloaded.
  const std::string longName = "name_" + std::string(300, 'a');
  list->AddPrepushInfoList(Resource(longName));
  ASSERT_TRUE(TickUntil([&] { return list->InfoCount() == 0; }))
      << list->GetPrepushInfoList().front()->status << " " << list->TaskCount() << " "
      << (list->TaskCount() ? list->GetPrepushTaskList().front()->m_state : -1);
  EXPECT_EQ(StartedCount(), 0u);
}

TEST_F(RouterPrepushTaskTest, Dedup) {
  // Nothing is ticked in this test, so entries leave the list for no other reason and the counts
  // show only what adding does. The same file id makes the second add an update: it renews
  // valid_time but leaves the stored vid alone.
  PrePush::PrePushVidResource a = Resource("whole", "2", 9);
  list->AddPrepushInfoList(a);
  a.valid_time += 100;
  a.vid = "other";
  list->AddPrepushInfoList(a);
  auto infos = list->GetPrepushInfoList();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos.front()->valid_time, a.valid_time);
  EXPECT_EQ(infos.front()->vid, "whole");
  // Without a file id: vid, format, index and downtype tell entries apart.
  list->AddPrepushInfoList(Resource("x", "2", 0, 1, 1));
  list->AddPrepushInfoList(Resource("x", "2", 0, 1, 1));
  list->AddPrepushInfoList(Resource("x", "2", 0, 1, 2));
  list->AddPrepushInfoList(Resource("x", "3", 0, 1, 2));
  // Four entries: the one with file id 9, then x with format 2 index 1, format 2 index 2, and
  // format 3 index 2. The repeated add was merged.
  EXPECT_EQ(list->InfoCount(), 4u);
}

TEST_F(RouterPrepushTaskTest, ResourcesArrivingDuringTicksDoNotDeadlock) {
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    // Adds arrive on the TCP layer thread in the daemon: take its lock too.
    for (int i = 0; i < 200 && !stop; ++i) {
      // The layer's lock is held across the whole add, while the other thread ticks. If the two
      // sides took their locks in opposite orders, they could block each other and the join below
      // would hang.
      publiclib::AutoLock lock(layer->GetLock());
      // Starting at 1 keeps the file ids distinct and nonzero, so no add is merged with an earlier
      // one.
      list->AddPrepushInfoList(Resource("whole" + std::to_string(i), "2", i + 1));
    }
  });
  std::thread ticker([&] {
    for (int i = 0; i < 300; ++i) {
      list->Tick();
      // A finish is sent in each round whether or not a download is running, so the callback also
      // meets an idle list.
      list->Facade()->OnTaskCallbackFinish(TaskCallbackArg());
      usleep(1000);
    }
  });
  ticker.join();
  // Set once the ticker is done, so the feeder stops early if it still has entries left to add.
  stop = true;
  feeder.join();
  EXPECT_GT(StartedCount(), 0u);
}

}  // namespace
