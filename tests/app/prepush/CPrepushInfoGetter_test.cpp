// The prepush query and report clients against a scripted server on
// loopback: the frames they send, answer reassembly, refusals and link
// failures, and what reaches the callback.
#include "app/prepush/CPrepushInfoGetter.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GlobalInfo.h"
#include "app/prepush/CPrepushInfoReportor.h"
#include "app/prepush/PrepushProtocol.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/Dns.h"
#include "publiclib/network/TcpLayer.h"
#include "publiclib/videocomm/CVideoPacket.h"
#include "support/LoopbackTcpPeer.h"
#include "support/MeshcoreModule.h"
#include "support/PrepushFrames.h"
#include "support/WaitFor.h"

using publiclib::Singleton;
using testsupport::ScriptedTcpPeer;

namespace {

// Stands in for the owner of a getter. Callbacks may land while the test thread polls Count, so
// both sides take the mutex; the stored copy of the answer lets a test inspect it after the
// callback has returned.
struct Recorder : IPrepushInfoCallback {
  void OnQueryPrepushInfoFinished(int error, const PrePush::PrePushResp& resp) override {
    std::lock_guard<std::mutex> lock(m);
    calls.push_back({error, resp});
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m);
    return calls.size();
  }
  std::mutex m;
  std::vector<std::pair<int, PrePush::PrePushResp>> calls;
};

// One resource object is filled, pushed, changed and pushed again, so vid2 inherits valid_time and
// the "hls" format from vid1 and differs in vid, downtype, fileid and extra. The values 4000000000
// and 0x123456789A do not fit a signed 32-bit integer, so a narrowed field would show up in the
// checks.
PrePush::PrePushResp SampleAnswer() {
  PrePush::PrePushResp resp;
  resp.is_pre_user_ = 1;
  resp.is_pre_time_ = 1;
  resp.download_mode = 2;
  PrePush::PrePushVidResource r;
  r.vid = "vid1";
  r.valid_time = 4000000000LL;
  r.format = "hls";
  r.downtype = 3;
  r.fileid = 0x123456789ALL;
  resp.resources.push_back(r);
  r.vid = "vid2";
  r.downtype = 1;
  r.fileid = 0;
  r.extra = 9;
  resp.resources.push_back(r);
  return resp;
}

int Resolve127(const char*, std::vector<unsigned>& out) {
  out = {0x7F000001u};
  return 0;
}

class PrepushClients : public testing::Test {
 protected:
  // Hosts, platform and MAC are process-wide statics, so they are set afresh before each test.
  // Ports are left to the tests, because a peer's port is known once the peer exists.
  void SetUp() override {
    GlobalInfo::Platform = 981107;
    GlobalInfo::MacAddress = "001122334455";  // the query names the user by its MAC text
    CPrepushInfoGetter::PrepushServerHost = "127.0.0.1";
    CPrepushInfoReportor::ReportServerHost = "127.0.0.1";
    layer = Singleton<publiclib::TcpLayer>::GetInstance();
    ASSERT_TRUE(layer->StartThread());
    getter.reset(new CPrepushInfoGetter());
    getter->SetCallback(&recorder);
  }
  // The clients go before the layer's thread is stopped, and the recorder, a fixture member,
  // outlives the getter that holds a pointer to it. Clearing the resolver keeps Resolve127 from
  // leaking into later tests.
  void TearDown() override {
    getter.reset();
    reportor.reset();
    layer->StopThread();
    publiclib::Dns::SetResolver(nullptr);
  }
  // Builds a throwaway frame just to measure it. The size grows with the file ids saved in
  // GlobalInfo, so call this after the ids are in place, or the peer will wait for the wrong
  // number of bytes.
  static size_t QuerySize() {
    std::string frame;
    CPrepushInfoGetter::BuildQueryFrame(PREPUSH_QUERY_CMD, frame);
    return frame.size();
  }
  // The port is a static that the getter's query relies on, so it is pointed at this test's peer
  // right before the query starts.
  bool Query(ScriptedTcpPeer& peer) {
    CPrepushInfoGetter::PrepushServerPort = peer.Port();
    return getter->QueryPrepushInfo(PREPUSH_QUERY_CMD);
  }
  // Waits for one callback and then a little longer for a second one.
  bool OneCallback() {
    // The first wait ends as soon as a callback is in; the fixed 200 ms that follows gives a wrong
    // duplicate time to arrive, and the final count then has to be exactly one.
    const bool one = testsupport::WaitFor([&] { return recorder.Count() >= 1; }, 5000);
    usleep(200000);
    return one && recorder.Count() == 1;
  }

  publiclib::TcpLayer* layer = nullptr;
  Recorder recorder;
  std::unique_ptr<CPrepushInfoGetter> getter;
  std::unique_ptr<CPrepushInfoReportor> reportor;
};

}  // namespace

TEST_F(PrepushClients, QueryFrameCarriesTheHeaderAndEveryField) {
  // The first round adds no ids, the second adds 150. Saved ids persist in the process, so the
  // expected list is read back from GlobalInfo instead of being assumed empty or 150 long.
  for (int ids : {0, 150}) {
    for (int i = 0; i < ids; ++i) GlobalInfo::SaveFileID(1000 + i);
    std::list<int64_t> saved;
    GlobalInfo::GetLastFileID(saved);
    ScriptedTcpPeer peer({ScriptedTcpPeer::Expect(static_cast<int>(QuerySize()))});
    ASSERT_TRUE(Query(peer));
    ASSERT_TRUE(peer.WaitReceived(QuerySize(), 5000));
    CVideoPacket packet;
    PrePush::PrePushReq req;
    ASSERT_TRUE(testsupport::ParsePrepushQuery(peer.Received(), packet, req));
    EXPECT_EQ(packet.command(), PREPUSH_QUERY_CMD);
    EXPECT_EQ(packet.headKind, 3);
    // Both rounds use the same getter and both expect 1, so the sequence number does not count up
    // from query to query.
    EXPECT_EQ(packet.seq, 1);
    EXPECT_EQ(packet.uin, 0);
    EXPECT_EQ(packet.platform, 0);
    EXPECT_EQ(req.platform, 981107);
    EXPECT_EQ(req.guid, "001122334455");
    ASSERT_EQ(req.last_resources.size(), saved.size()) << ids;
    // Walks the saved ids in step with the decoded ones to prove the order. The size assertion
    // above must come first, since the iterator has no end check of its own.
    auto it = saved.begin();
    for (const PrePush::PrePushVidResource& r : req.last_resources) {
      EXPECT_EQ(r.fileid, *it++);
      EXPECT_TRUE(r.vid.empty());
      EXPECT_EQ(r.downtype, 0);
    }
    EXPECT_EQ(recorder.Count(), 0u);
  }
}

TEST_F(PrepushClients, AnswerInSegmentsIsDecodedOnceWholeAndDeliveredOnce) {
  // The cuts fall after 1, 4 and 24 bytes. A frame opens with a mark and a four-byte length, so
  // the first piece holds the mark alone and the second still lacks the last length byte: the
  // reader must cope before it can know the frame's size.
  const std::string answer = testsupport::PrepushAnswer(SampleAnswer());
  // The answer comes twice on the link: only the first is delivered.
  ScriptedTcpPeer peer({ScriptedTcpPeer::Expect(static_cast<int>(QuerySize())),
                        ScriptedTcpPeer::Send(answer.substr(0, 1)), ScriptedTcpPeer::Sleep(100),
                        ScriptedTcpPeer::Send(answer.substr(1, 3)), ScriptedTcpPeer::Sleep(100),
                        ScriptedTcpPeer::Send(answer.substr(4, 20)), ScriptedTcpPeer::Sleep(100),
                        ScriptedTcpPeer::Send(answer.substr(24) + answer),
                        ScriptedTcpPeer::Close()});
  ASSERT_TRUE(Query(peer));
  ASSERT_TRUE(OneCallback());
  const auto& call = recorder.calls[0];
  EXPECT_EQ(call.first, 0);
  EXPECT_EQ(call.second.is_pre_user_, 1);
  EXPECT_EQ(call.second.download_mode, 2);
  ASSERT_EQ(call.second.resources.size(), 2u);
  EXPECT_EQ(call.second.resources[0].fileid, 0x123456789ALL);
  EXPECT_EQ(call.second.resources[1].vid, "vid2");
  EXPECT_EQ(call.second.resources[1].extra, 9);
}

TEST_F(PrepushClients, BadFramesAndAnswersAreRefusedWithTheirCodes) {
  // A good frame starts with 0x26 and ends with 0x28; the two copies below spoil one mark each and
  // leave the length and body intact.
  const std::string good = testsupport::PrepushAnswer(SampleAnswer());
  std::string badStart = good;
  badStart[0] = 0x27;
  std::string badEnd = good;
  badEnd.back() = 0x29;
  // Marks and length right, the body no packet.
  std::string garbage = std::string("\x26\x00\x00\x00\x18", 5) + std::string(18, '\x7f') + "\x28";
  // Within the decode memory bound, so the count bound itself is seen.
  PrePush::PrePushResp atBound;
  // Exactly the permitted number of resources, which must still be accepted; overBound adds one
  // more and must be refused.
  atBound.resources.resize(PrePush::kMaxAnswerResources);
  for (PrePush::PrePushVidResource& r : atBound.resources) r.vid = std::string(40, 'v');
  PrePush::PrePushResp overBound = atBound;
  overBound.resources.resize(PrePush::kMaxAnswerResources + 1);
  // Growing the list appends a blank resource, so its vid is filled to match the others.
  overBound.resources.back().vid = std::string(40, 'v');
  // Error -1 means the frame itself was refused, -2 that the frame was sound but its content was
  // not. The length is big-endian and counts the whole frame: the garbage case has 5 + 18 + 1 = 24
  // bytes, hence 0x18. The capped case claims 0x200001, one byte past 2 MiB, and the huge one sets
  // the top bit.
  struct Case {
    const char* name;
    std::string reply;
    int error;
  } cases[] = {
      {"length 0", std::string("\x26\x00\x00\x00\x00", 5), -1},
      {"length 16", std::string("\x26\x00\x00\x00\x10", 5) + std::string(11, '\0'), -1},
      // Marks where a 16-byte frame would have them: still no frame.
      {"length 16, marked", std::string("\x26\x00\x00\x00\x10", 5) + std::string(10, '\0') + "\x28",
       -1},
      {"start mark", badStart, -1},
      {"end mark", badEnd, -1},
      // Lengths no frame may have are refused at once, without waiting.
      {"over the cap", std::string("\x26\x00\x20\x00\x01", 5), -1},
      {"huge", std::string("\x26\x80\x00\x00\x00", 5), -1},
      {"not a packet", garbage, -2},
      {"too many resources", testsupport::PrepushAnswer(overBound), -2},
      {"resources at the bound", testsupport::PrepushAnswer(atBound), 0},
  };
  for (const Case& c : cases) {
    // Drops the previous case's call, so that the count of one and calls[0] belong to this case.
    recorder.calls.clear();
    // The pause after the reply keeps the peer from closing straight away, so the callback is
    // caused by the bytes sent and not by a lost link.
    ScriptedTcpPeer peer({ScriptedTcpPeer::Expect(static_cast<int>(QuerySize())),
                          ScriptedTcpPeer::Send(c.reply), ScriptedTcpPeer::Sleep(600)});
    ASSERT_TRUE(Query(peer)) << c.name;
    ASSERT_TRUE(OneCallback()) << c.name;
    EXPECT_EQ(recorder.calls[0].first, c.error) << c.name;
    if (c.error == 0) {
      EXPECT_EQ(recorder.calls[0].second.resources.size(), PrePush::kMaxAnswerResources);
      continue;
    }
    // A refused answer reaches the owner with no resources, even when the frame carried a long
    // list.
    EXPECT_TRUE(recorder.calls[0].second.resources.empty()) << c.name;
  }
}

TEST_F(PrepushClients, AnswerCutShortKeepsWhatWasRead) {
  PrePush::PrePushResp resp = SampleAnswer();
  resp.errcode = 5;
  std::string body = prepush_protocol::EncodeBody(resp);
  // The body is shortened before it is framed, so marks and length agree with the cut body and
  // just the decoding runs out of data.
  body.resize(body.size() - 12);  // inside the second resource
  ScriptedTcpPeer peer({ScriptedTcpPeer::Expect(static_cast<int>(QuerySize())),
                        ScriptedTcpPeer::Send(testsupport::PrepushFrame(PREPUSH_QUERY_CMD, body))});
  ASSERT_TRUE(Query(peer));
  ASSERT_TRUE(OneCallback());
  const auto& call = recorder.calls[0];
  // Running out of data is reported as success, with the second resource still counted. Its fields
  // are left unchecked because the cut falls among them.
  EXPECT_EQ(call.first, 0);
  EXPECT_EQ(call.second.is_pre_user_, 1);
  EXPECT_EQ(call.second.errcode, 5);
  EXPECT_EQ(call.second.download_mode, 2);
  ASSERT_EQ(call.second.resources.size(), 2u);
  EXPECT_EQ(call.second.resources[0].vid, "vid1");
}

// The blocks share one getter and one recorder, so a failed link must not stop the next query, and
// calls left by one block have to be cleared before the next.
TEST_F(PrepushClients, LinkFailures) {
  {
    // Closed without an answer: the owner hears nothing.
    ScriptedTcpPeer peer(
        {ScriptedTcpPeer::Expect(static_cast<int>(QuerySize())), ScriptedTcpPeer::Close()});
    ASSERT_TRUE(Query(peer));
    ASSERT_TRUE(peer.WaitReceived(QuerySize(), 5000));
    // Silence cannot be waited for, so a fixed pause gives an unwanted callback time to appear.
    usleep(300000);
    EXPECT_EQ(recorder.Count(), 0u);
  }
  {
    // Refused: either the connect fails at once (no callback) or the
    // failure comes back once.
    testsupport::ClosedTcpPort closed;
    CPrepushInfoGetter::PrepushServerPort = closed.Port();
    if (getter->QueryPrepushInfo(PREPUSH_QUERY_CMD)) {
      ASSERT_TRUE(OneCallback());
      EXPECT_NE(recorder.calls[0].first, 0);
    } else {
      usleep(200000);
      EXPECT_EQ(recorder.Count(), 0u);
    }
    // The last block waits for a count of at least one, which a leftover call would satisfy at
    // once.
    recorder.calls.clear();
  }
  {
    // With the accept queue full the connect neither succeeds nor is refused, which leaves the
    // client's own timeout to end it.
    testsupport::FullBacklogListener full;
    if (!full.Ready()) GTEST_SKIP() << "accept queue could not be filled";
    CPrepushInfoGetter::PrepushServerPort = full.Port();
    ASSERT_TRUE(getter->QueryPrepushInfo(PREPUSH_QUERY_CMD));
    ASSERT_TRUE(testsupport::WaitFor([&] { return recorder.Count() >= 1; }, 6000));
    EXPECT_EQ(recorder.calls[0].first, publiclib::TCP_ERR_CONNECT_TIMEOUT);
  }
}

TEST_F(PrepushClients, ReportSendsNothingWithoutIdsAndTheIdsInOrderOtherwise) {
  testsupport::MeshcoreModule module(MESHCORE_MODULE);
  ASSERT_TRUE(module.Loaded());
  reportor.reset(new CPrepushInfoReportor());
  {
    // With no ids to report the client still connects and returns true, yet writes nothing.
    ScriptedTcpPeer peer({});
    CPrepushInfoReportor::ReportServerPort = peer.Port();
    ASSERT_TRUE(reportor->ReportPrepushInfo());
    ASSERT_TRUE(testsupport::WaitFor([&] { return peer.Accepted() == 1; }, 5000));
    usleep(300000);
    EXPECT_TRUE(peer.Received().empty());
  }
  typedef void (*AddFn)(const int64_t*, int, int);
  AddFn add = testsupport::MeshcoreModule::Control<AddFn>("MeshcoreTest_AddResource");
  // The id 9 is in both arrays and must be reported twice, in place: 9, 0x7000000000001, 9, 4. The
  // large id needs more than 32 bits.
  const int64_t a[] = {9, 0x7000000000001LL};
  const int64_t b[] = {9, 4};
  add(a, 2, 0);
  add(b, 2, 0);
  // A report server named by a host name is looked up like the query host.
  publiclib::Dns::SetResolver(&Resolve127);
  CPrepushInfoReportor::ReportServerHost = "report.vidhub.invalid";
  std::string expected;
  ASSERT_TRUE(CPrepushInfoReportor::BuildReportFrame({9, 0x7000000000001LL, 9, 4}, expected));
  HlsFileIdReportRsp rsp;
  ScriptedTcpPeer peer({ScriptedTcpPeer::Expect(static_cast<int>(expected.size())),
                        ScriptedTcpPeer::Send(testsupport::PrepushFrame(
                            PREPUSH_FILEID_REPORT_CMD, prepush_protocol::EncodeBody(rsp)))});
  CPrepushInfoReportor::ReportServerPort = peer.Port();
  ASSERT_TRUE(reportor->ReportPrepushInfo());
  ASSERT_TRUE(peer.WaitReceived(expected.size(), 5000));
  // The expected bytes come from the client's own frame builder, so equality alone would miss an
  // encoding error; decoding them below checks the command, ids and guid separately.
  EXPECT_EQ(peer.Received(), expected);
  CVideoPacket packet;
  ASSERT_EQ(packet.set_packet(reinterpret_cast<const unsigned char*>(expected.data()),
                              static_cast<uint32_t>(expected.size())),
            0);
  ASSERT_EQ(packet.decode(), 0);
  EXPECT_EQ(packet.command(), PREPUSH_FILEID_REPORT_CMD);
  HlsFileIdReport report;
  loam::MoxInputStream<loam::BufferReader> is(packet.payload.data(), packet.payload.size());
  report.readFrom(is);
  EXPECT_EQ(report.hlsFileID, (std::vector<int64_t>{9, 0x7000000000001LL, 9, 4}));
  EXPECT_EQ(report.guid, "001122334455");
}

TEST(PrepushProtocol, ABodyOverTheFrameLimitGoesAsAnEmptyPayload) {
  std::string frame;
  // One byte over the limit does not make encoding fail: the call returns true and the frame
  // decodes, but the body is gone.
  ASSERT_TRUE(prepush_protocol::EncodeFrame(
      PREPUSH_QUERY_CMD, 3, 1, std::string(CVideoPacket::MAX_PACKET_LEN + 1, 'x'), frame));
  CVideoPacket packet;
  ASSERT_EQ(packet.set_packet(reinterpret_cast<const unsigned char*>(frame.data()),
                              static_cast<uint32_t>(frame.size())),
            0);
  ASSERT_EQ(packet.decode(), 0);
  EXPECT_TRUE(packet.payload.empty());
}
