#include "p2p/p2pservice/P2PBaseService.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "GlobalInfo.h"
#include "p2p/p2pservice/P2PDownloader.h"
#include "p2p/p2pservice/base/NetLayerAdapter.h"
#include "p2p/p2pservice/base/P2PByteOrder.h"
#include "p2p/p2pservice/base/P2PCommon.h"
#include "p2p/p2pservice/base/P2PConfig.h"
#include "p2p/p2pservice/base/P2PGlobalInfo.h"
#include "p2p/p2pservice/psservice/PSService.h"
#include "p2p/p2pservice/punchservice/FakeStunServer.h"
#include "p2p/p2pservice/punchservice/NatSocket.h"
#include "p2p/p2pservice/punchservice/PunchProtocol.h"
#include "p2p/p2pservice/punchservice/PunchService.h"
#include "p2p/p2pservice/punchservice/StunService.h"
#include "p2p/p2pvfs/ClientProtocolAdapter.h"
#include "p2p/p2pvfs/P2PTPTManager.h"
#include "p2p/p2pvfs/P2PVirtualFile.h"
#include "p2p/p2pvfs/P2PVirtualFileManager.h"
#include "publiclib/Singleton.h"
#include "publiclib/network/Dns.h"
#include "publiclib/network/UdpService.h"
#include "publiclib/videocomm/CVideoPacket.h"
#include "support/NetNamespace.h"
#include "support/OwnProcess.h"
#include "support/TempDir.h"
#include "support/UdpPeer.h"
#include "support/WaitFor.h"
#include "support/hex_bytes.h"

// These cases need a process of their own: the P2P base service and its STUN and punch clients are
// singletons whose start works once per process.
VIDHUB_OWN_PROCESS("P2PBaseService.DownloaderInitWithoutAdapterStartsNothing");
VIDHUB_OWN_PROCESS("P2PBaseService.HelloTableCountsAgesAndStaysBounded");
VIDHUB_OWN_PROCESS("P2PBaseService.StartsStunPunchAndSeedRoadsThenStops");
VIDHUB_OWN_PROCESS("P2PBaseService.CachedStunResultReachesTheP2PLayerWhenTheHostDoesNotResolve");

using publiclib::Singleton;
using namespace punchservice;
using namespace punchservice::PunchProtocol;

namespace {

std::atomic<uint64_t> g_now{100000};
uint64_t FakeNow() { return g_now.load(); }

typedef std::vector<unsigned char> Bytes;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

void PutBE(Bytes& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// The 13-byte hello punch: frame bytes, then the old packet header of
// command 12 (length, protocol 0xDE, command, serial big-endian, uin 0).
std::string Hello(uint16_t serial) {
  Bytes b = {0xFE, 0x0A, 0x00, 0x00, 0x0A, 0xDE, 0x0C};
  PutBE(b, serial, 2);
  PutBE(b, 0, 4);
  return Str(b);
}

// One seed-answer peer record: fields big-endian, so the address octets and
// the port bytes appear last-first on the wire.
struct SeedPeer {
  uint32_t uin;
  int nat;
  const char* outerIp;  // dotted
  uint16_t outerPort;
  uint32_t punchIp;  // host order
  uint16_t punchPort;
};

void PutNetOrder(Bytes& out, const char* dotted) {
  unsigned a, b, c, d;
  ASSERT_EQ(sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
  out.insert(out.end(), {static_cast<unsigned char>(d), static_cast<unsigned char>(c),
                         static_cast<unsigned char>(b), static_cast<unsigned char>(a)});
}

// A plain (protocol 0xFF) seed answer datagram with its frame bytes.
std::string SeedAnswer(uint16_t serial, const std::vector<SeedPeer>& peers, bool ext = true) {
  Bytes body;
  body.push_back(static_cast<unsigned char>(peers.size()));
  for (const SeedPeer& p : peers) {
    PutBE(body, p.uin, 4);
    body.push_back(static_cast<unsigned char>(1 | (p.nat << 2)));
    body.push_back(0);
    PutNetOrder(body, "127.0.0.77");  // inner
    body.push_back(0x10), body.push_back(0x27);
    PutNetOrder(body, p.outerIp);
    body.push_back(static_cast<unsigned char>(p.outerPort));
    body.push_back(static_cast<unsigned char>(p.outerPort >> 8));
    PutBE(body, 0, 6);
  }
  if (ext) {
    body.push_back(7);
    body.push_back(static_cast<unsigned char>(peers.size()));
    for (const SeedPeer& p : peers) {
      PutBE(body, p.punchIp, 4);
      PutBE(body, p.punchPort, 2);
      body.push_back(0);
    }
  }
  Bytes packet;
  PutBE(packet, static_cast<uint32_t>(11 + body.size()), 2);
  packet.push_back(0xFF);
  packet.push_back(139);
  PutBE(packet, serial, 2);
  PutBE(packet, 0, 4);
  packet.push_back(0);  // error
  packet.insert(packet.end(), body.begin(), body.end());
  Bytes frame = {0xFE, static_cast<unsigned char>(packet.size()),
                 static_cast<unsigned char>(packet.size() >> 8)};
  frame.insert(frame.end(), packet.begin(), packet.end());
  return Str(frame);
}

P2PBaseService* InitBase(NetLayerAdapter* adapter = nullptr) {
  P2PBaseService* base = P2PBaseService::GetInstance();
  if (base == nullptr) return nullptr;
  base->SetClock(&FakeNow);
  P2PBaseService_ServerParams params;
  P2PDownloader::FillServerParams(params);
  base->InitP2PBaseService(adapter, params);
  return base;
}

int Dispatch(P2PBaseService* base, const std::string& d, const char* ip = "127.0.0.8",
             unsigned short port = 4000) {
  return base->UDP_RecvDataResult(ip, port, d.data(), static_cast<int>(d.size()));
}

// Every datagram the peer gets within ms of quiet.
std::vector<std::string> Drain(testsupport::UdpPeer& peer, int ms = 300) {
  std::vector<std::string> got;
  std::string d;
  while (got.size() < 100 && peer.Recv(&d, ms)) got.push_back(d);
  return got;
}

const uint32_t kPunchIp = 0x7F000004u;  // 127.0.0.4
const uint16_t kPunchPort = 8000;

int Resolve(const char* host, std::vector<unsigned>& out) {
  if (strcmp(host, "stun.test.vidhub.invalid") == 0) {
    out.push_back(stuntest::kPrimaryIp);
    return 0;
  }
  if (strcmp(host, "punch.test.vidhub.invalid") == 0) {
    out.push_back(kPunchIp);
    return 0;
  }
  return -2;
}

// One punch-server socket that records what the client sends.
class FakePunchServer {
 public:
  FakePunchServer() {
    uint16_t port = kPunchPort;
    m_fd = openPort(port, kPunchIp, false);
  }
  ~FakePunchServer() {
    if (m_fd >= 0) close(m_fd);
  }
  bool Ok() const { return m_fd >= 0; }
  bool RecvCmd(int cmd, Received& msg, int ms = 5000) {
    const uint64_t end = GetUpTimeMS() + static_cast<uint64_t>(ms);
    while (GetUpTimeMS() < end) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(m_fd, &fds);
      struct timeval tv = {0, 50000};
      if (select(m_fd + 1, &fds, nullptr, nullptr, &tv) <= 0) continue;
      char buf[2048];
      int len = sizeof(buf);
      if (!getMessage(m_fd, buf, &len, &clientIp, &clientPort, false)) continue;
      if (Decode(buf, static_cast<size_t>(len), msg) != DECODE_BAD_HEAD && msg.head.cmd == cmd)
        return true;
    }
    return false;
  }
  void Send(const std::vector<uint8_t>& bytes) {
    sendMessage(m_fd, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                clientIp, clientPort, false);
  }
  uint32_t clientIp = 0;
  uint16_t clientPort = 0;

 private:
  int m_fd = -1;
};

}  // namespace

// Routing by the command byte at offset 6 and by length: short datagrams are
// dropped before the header is read, a peer-server frame is consumed even
// when its byte 6 looks like a peer command.
TEST(P2PBaseService, DispatchRoutesByCommandByteAndLength) {
  P2PBaseService* base = InitBase();
  ASSERT_NE(base, nullptr);
  zmp2p::PSHeartBeatInfo& hb = zmp2p::P2PGlobalInfo::PSHBInfo;
  hb.Reset();

  P2PBitmapInfo bitmap;
  bitmap.serial = 0x5A17;
  bitmap.tptFileId = 7;
  bitmap.blockCount = 20;
  char buf[2048];
  int len = kP2PBitmapBufSize;
  ASSERT_EQ(ClientProtocolAdapter::constructBitmapRequest(bitmap, buf, len), 0);
  const std::string bitmapReq(buf, static_cast<size_t>(len));
  P2PDataInfo data;
  data.tptFileId = 7;
  data.blockId = 5;
  data.pieceId = 10;
  data.pieceCount = 3;
  len = kP2PDataBufSize;
  ASSERT_EQ(ClientProtocolAdapter::constructDataRequest(data, buf, len), 0);
  const std::string dataReq(buf, static_cast<size_t>(len));

  // A decodable peer-server frame whose byte 6 (a reserved frame byte) is 0x0C.
  CVideoPacket ps;
  ps.setCommand(PS_HEARTBEAT_CMD);
  ps.frameReserved[0] = 0x0C;
  ASSERT_EQ(ps.encode(), 0);
  const std::string psFrame(reinterpret_cast<const char*>(ps.buffer()), ps.bufferLength());
  ASSERT_EQ(static_cast<unsigned char>(psFrame[6]), 0x0C);

  const std::string hello = Hello(0x0102);
  const struct {
    const char* name;
    std::string bytes;
    int hellos;  // entry of 127.0.0.8:4000 afterwards (-1 none)
    uint32_t bitmaps, pieces;
  } cases[] = {
      {"8-byte hello", hello.substr(0, 8), -1, 0, 0},
      {"peer-server frame", psFrame, -1, 0, 0},
      {"unknown command", std::string("\xFE\x0A\x00\x00\x0A\xDE\x55\x00\x01", 9), -1, 0, 0},
      {"9-byte hello", hello.substr(0, 9), 1, 0, 0},
      {"hello", hello, 2, 0, 0},
      {"12-byte bitmap request", bitmapReq.substr(0, 12), 2, 0, 0},
      {"bitmap request", bitmapReq, 2, 1, 0},
      {"data request", dataReq, 2, 1, 3},
      {"short seed answer", SeedAnswer(1, {}).substr(0, 13), 2, 1, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dispatch(base, c.bytes), 1) << c.name;
    EXPECT_EQ(base->HelloCount("127.0.0.8:4000"), c.hellos) << c.name;
    EXPECT_EQ(hb.bitmapReqCounter.load(), c.bitmaps) << c.name;
    EXPECT_EQ(hb.dataReqCounter.load(), c.pieces) << c.name;
  }
  // Bad arguments change nothing.
  EXPECT_EQ(base->UDP_RecvDataResult(nullptr, 1, hello.data(), 13), 1);
  EXPECT_EQ(base->UDP_RecvDataResult("127.0.0.8", 1, nullptr, 13), 1);
  EXPECT_EQ(base->GetPunchStats().punchSuccess, 1);
  // While uploading is forbidden the upload manager takes no request.
  GlobalInfo::UploadForbid = true;
  Dispatch(base, bitmapReq);
  GlobalInfo::UploadForbid = false;
  EXPECT_EQ(hb.bitmapReqCounter.load(), 1u);
}

// Hellos count per address; the first one of an address is a punch success.
// The table ages its entries out and never grows past its bound.
TEST(P2PBaseService, HelloTableCountsAgesAndStaysBounded) {
  P2PBaseService* base = InitBase();
  ASSERT_NE(base, nullptr);
  g_now = 100000;
  Dispatch(base, Hello(1), "127.0.0.5", 7000);
  EXPECT_EQ(base->HelloCount("127.0.0.5:7000"), 1);
  EXPECT_EQ(base->GetPunchStats().punchSuccess, 1);
  Dispatch(base, Hello(2), "127.0.0.5", 7000);
  EXPECT_EQ(base->HelloCount("127.0.0.5:7000"), 2);
  EXPECT_EQ(base->GetPunchStats().punchSuccess, 1);
  Dispatch(base, Hello(3), "127.0.0.5", 7001);
  EXPECT_EQ(base->GetPunchStats().punchSuccess, 2);

  g_now += P2PBaseService::kHelloPeerTtlMs + 1;
  Dispatch(base, Hello(4), "127.0.0.5", 7000);
  EXPECT_EQ(base->HelloCount("127.0.0.5:7000"), 1);
  EXPECT_EQ(base->GetPunchStats().punchSuccess, 3);

  // A flood of distinct senders fills the table up to its bound; later ones
  // are not kept until entries expire.
  const uint64_t floodStart = g_now;
  for (size_t i = 0; i < P2PBaseService::kMaxHelloPeers + 50; ++i) {
    ++g_now;
    Dispatch(base, Hello(5), "127.0.1.1", static_cast<unsigned short>(10000 + i));
  }
  EXPECT_EQ(base->HelloCount("127.0.0.5:7000"), 1);
  EXPECT_EQ(base->HelloCount("127.0.1.1:10000"), 1);
  const std::string late =
      "127.0.1.1:" + std::to_string(10000 + P2PBaseService::kMaxHelloPeers + 49);
  EXPECT_EQ(base->HelloCount(late), -1);
  g_now = floodStart + P2PBaseService::kHelloPeerTtlMs + 2;
  Dispatch(base, Hello(6), "127.0.0.6", 7000);
  EXPECT_EQ(base->HelloCount("127.0.0.6:7000"), 1);
  EXPECT_EQ(base->HelloCount("127.0.0.5:7000"), -1) << "expired";
}

// Seed answers are taken once, only for a query of ours that is still
// outstanding and only from the server it went to.
TEST(P2PBaseService, SeedAnswersNeedAnOutstandingQueryFromTheirServer) {
  P2PBaseService* base = InitBase();
  ASSERT_NE(base, nullptr);
  ASSERT_NE(CPunchService::GetInstance(), nullptr);
  g_now = 100000;
  zmp2p::P2PGlobalInfo::UdpRealIP = 0x7F000063u;  // 127.0.0.99
  zmp2p::P2PGlobalInfo::UdpRealPort = 5000;
  const std::vector<SeedPeer> peers = {
      {1, TNAT_OPEN, "127.0.0.5", 40000, 0, 0},        // no punch needed
      {2, TNAT_RESTRICTED, "127.0.0.6", 40001, 0, 0},  // needs a punch, none logged in
      {3, TNAT_OPEN, "127.0.0.99", 6000, 0, 0},        // behind our public address
      {4, TNAT_OPEN, "127.0.0.99", 5000, 0, 0},        // this router
  };
  const std::string answer = SeedAnswer(77, peers);
  const auto requests = [&] { return base->GetPunchStats().punchRequests; };

  Dispatch(base, answer, "127.0.0.9", 18888);
  EXPECT_EQ(requests(), 0) << "no query outstanding";

  base->ExpectSeedAnswer(77, "127.0.0.9", 18888);
  Dispatch(base, answer, "127.0.0.10", 18888);
  Dispatch(base, answer, "127.0.0.9", 18889);
  Dispatch(base, SeedAnswer(78, peers), "127.0.0.9", 18888);
  Dispatch(base, answer.substr(0, 13), "127.0.0.9", 18888);
  EXPECT_EQ(requests(), 0) << "wrong sender, serial or length";

  Dispatch(base, answer, "127.0.0.9", 18888);
  P2PBaseService::PunchStats s = base->GetPunchStats();
  EXPECT_EQ(s.punchRequests, 3);
  EXPECT_EQ(s.sameOuterAddress, 1);
  EXPECT_EQ(s.noPunchNeeded, 1);
  EXPECT_EQ(s.punchesStarted, 0);
  Dispatch(base, answer, "127.0.0.9", 18888);
  EXPECT_EQ(requests(), 3) << "an answer is taken once";

  base->ExpectSeedAnswer(79, "127.0.0.9", 18888);
  g_now += P2PBaseService::kSeedQueryTtlMs + 1;
  Dispatch(base, SeedAnswer(79, peers), "127.0.0.9", 18888);
  EXPECT_EQ(requests(), 3) << "a query ages out";
}

// Peer records read field by field: short records stop where the bytes end,
// the punch-server extension needs its marker, the same count and 7 bytes
// per peer.
TEST(P2PBaseService, SeedPeerRecordsDecodeAsFarAsTheyGo) {
  CP2PProtocol::Bag bag;
  std::vector<STCPeerInfo> peers;
  EXPECT_FALSE(P2PBaseService::DecodeSeedPeers(bag, peers));
  for (uint8_t bad : {0, 100, 255}) {
    bag.SetKey(32u, bad);
    EXPECT_FALSE(P2PBaseService::DecodeSeedPeers(bag, peers)) << int(bad);
  }
  bag.SetKey(32u, static_cast<uint8_t>(3));
  const Bytes records = testsupport::hexBytes(
      "00 00 00 2A  09 01  4D 00 00 7F  27 10  05 00 00 7F  40 9C  00 00 00 00 00 00"
      "00 00 00 2B  0D 02");
  ASSERT_EQ(records.size(), 30u);
  bag.SetKey(33u, records);
  ASSERT_TRUE(P2PBaseService::DecodeSeedPeers(bag, peers));
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].uin, 42u);
  EXPECT_EQ(peers[0].NatType(), 2);
  EXPECT_EQ(NetOrderIPText(peers[0].outerIP), "127.0.0.5");
  EXPECT_EQ(p2pbytes::Swap16(peers[0].outerPort), 40000);
  EXPECT_EQ(NetOrderIPText(peers[0].innerIP), "127.0.0.77");
  EXPECT_EQ(peers[1].uin, 43u);
  EXPECT_EQ(peers[1].flags, 0x0D);
  EXPECT_EQ(peers[1].kind, 2);
  EXPECT_EQ(peers[1].innerIP, 0u);
  EXPECT_EQ(peers[1].outerPort, 0u);
  EXPECT_EQ(peers[2].uin, 0u);
  EXPECT_EQ(peers[2].flags, 0u);
  EXPECT_EQ(peers[0].punchServerIP, 0u);

  bag.SetKey(0x1300Du, static_cast<uint8_t>(7));
  bag.SetKey(0x1300Eu, static_cast<uint8_t>(3));
  Bytes ext =
      testsupport::hexBytes("7F 00 00 04 1F 40 01  7F 00 00 05 1F 41 02  00 00 00 00 00 00 00");
  bag.SetKey(0x1300Fu, ext);
  ASSERT_TRUE(P2PBaseService::DecodeSeedPeers(bag, peers));
  EXPECT_EQ(peers[0].punchServerIP, 0x7F000004u);
  EXPECT_EQ(peers[0].punchServerPort, 8000);
  EXPECT_EQ(peers[1].punchServerIP, 0x7F000005u);
  EXPECT_EQ(peers[1].extByte, 2);
  ext.pop_back();
  bag.SetKey(0x1300Fu, ext);
  ASSERT_TRUE(P2PBaseService::DecodeSeedPeers(bag, peers));
  EXPECT_EQ(peers[0].punchServerIP, 0u) << "extension of the wrong size";
  ext.push_back(0);
  bag.SetKey(0x1300Fu, ext);
  bag.SetKey(0x1300Eu, static_cast<uint8_t>(2));
  ASSERT_TRUE(P2PBaseService::DecodeSeedPeers(bag, peers));
  EXPECT_EQ(peers[0].punchServerIP, 0u) << "extension count differs";
}

// Relayed punch requests are answered with five hellos within the allowance
// of each 1000 ms window; the rest are counted as rejected. While uploading
// is forbidden nothing is counted or answered.
TEST(P2PBaseService, RelayedPunchRequestsAreAnsweredWithinTheRate) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  publiclib::UdpService* udp = Singleton<publiclib::UdpService>::GetInstance();
  ASSERT_TRUE(udp->Init());
  NetLayerAdapter* adapter = Singleton<NetLayerAdapter>::GetInstance();
  ASSERT_EQ(adapter->Init(), 0);
  P2PBaseService* base = InitBase(adapter);
  ASSERT_NE(base, nullptr);
  testsupport::UdpPeer peer;
  ASSERT_TRUE(peer.Ok());
  stRelayPeerAddr from;
  from.uiIP = 0x7F000001u;
  from.usPort = peer.Port();
  P2PConfig::PunchMaxRecvTimesPerSecond = 2;
  GlobalInfo::ReceivePunchCounter = 0;
  GlobalInfo::RejectPunchCounter = 0;

  g_now = 200000;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(base->OnReceiveMsg(7, &from, 0x1234), 0);
    g_now += 10;
  }
  std::vector<std::string> got = Drain(peer);
  ASSERT_EQ(got.size(), 10u);
  const std::string hello = Hello(0x1234);
  for (const std::string& d : got) EXPECT_EQ(d, hello);
  EXPECT_EQ(GlobalInfo::ReceivePunchCounter.load(), 3);
  EXPECT_EQ(GlobalInfo::RejectPunchCounter.load(), 1);
  EXPECT_EQ(zmp2p::P2PGlobalInfo::PSHBInfo.recvPunchCounter.load(), 3u);

  g_now = 201000;  // 1000 ms after the first: a new window
  base->OnReceiveMsg(7, &from, 0x1235);
  EXPECT_EQ(Drain(peer).size(), 5u);

  P2PConfig::PunchMaxRecvTimesPerSecond = 0;
  g_now += 5000;
  base->OnReceiveMsg(7, &from, 1);
  base->OnReceiveMsg(7, &from, 2);
  EXPECT_TRUE(Drain(peer, 200).empty());
  EXPECT_EQ(GlobalInfo::RejectPunchCounter.load(), 3);
  P2PConfig::PunchMaxRecvTimesPerSecond = 2;

  GlobalInfo::UploadForbid = true;
  g_now += 5000;
  EXPECT_EQ(base->OnReceiveMsg(7, &from, 3), -1);
  GlobalInfo::UploadForbid = false;
  EXPECT_TRUE(Drain(peer, 200).empty());
  EXPECT_EQ(GlobalInfo::ReceivePunchCounter.load(), 6);

  // A relayed address that is no unicast destination is never sent to.
  stRelayPeerAddr broadcast;
  broadcast.uiIP = 0xFFFFFFFFu;
  broadcast.usPort = peer.Port();
  g_now += 5000;
  base->OnReceiveMsg(7, &broadcast, 4);
  EXPECT_EQ(GlobalInfo::P2PUDPNetErrorCode.load(), -1);

  stRelayAckResult ok, failed;
  failed.iResult = 3;
  base->OnReceiveMsg(8, &ok, 9);
  base->OnReceiveMsg(12, &failed, 10);
  base->OnReceiveMsg(12, nullptr, 11);
  EXPECT_EQ(base->GetPunchStats().relayAckOK, 1);
  EXPECT_EQ(base->GetPunchStats().relayAckFailed, 1);
  udp->Uninit();
}

// TPT keys asked for by the TPT records reach the TPT client's queue, and a
// fetched blob is stored as the key's record and passed to the key's virtual
// file; without such a file the record still stands and the answer is 1.
TEST(P2PBaseService, TptRequestsAndBlobsPassThroughTheBaseService) {
  P2PBaseService* base = InitBase();
  ASSERT_NE(base, nullptr);
  P2PTPTManager* tpt = Singleton<P2PTPTManager>::GetInstance();
  tpt->requestTPTInfo("video-1");
  ASSERT_NE(base->GetTPTService(), nullptr);
  EXPECT_EQ(base->GetTPTService()->PendingKeys(), std::list<std::string>{"video-1"});
  const Bytes blob = testsupport::hexBytes(
      "00 11 22 33 44  04 03 02 01  03 00 00 00  40 00  E8 03 00 00"
      " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  const unsigned short len = static_cast<unsigned short>(blob.size());
  EXPECT_EQ(base->TPTRequestCallback("video-0", blob.data(), len), 1);
  TPTInfo info;
  EXPECT_EQ(tpt->getFileTPTInfo("video-0", info), 0);

  P2PVirtualFileManager* files = Singleton<P2PVirtualFileManager>::GetInstance();
  P2PVirtualFileConfig config;
  config.key = "video-1";
  config.fileSize = 100 * 1024;
  P2PVirtualFile* file = nullptr;
  ASSERT_EQ(files->getP2PVirtualFile(config, file, true), 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(base->TPTRequestCallback("video-1", blob.data(), len), 0);
  ASSERT_EQ(tpt->getFileTPTInfo("video-1", info), 0);
  EXPECT_EQ(info.tptFileId, 0x01020304u);
  EXPECT_EQ(file->getTPTFileId(), 0x01020304u);
  file->decRefCounter();
  files->releaseP2PVirtualFile("video-1");
}

TEST(P2PBaseService, DownloaderInitWithoutAdapterStartsNothing) {
  EXPECT_EQ(P2PDownloader::Init(nullptr), 2);
  EXPECT_EQ(P2PDownloader::InitP2PService(nullptr), 2);
  EXPECT_EQ(Singleton<P2PBaseService>::m_pInstance.load(), nullptr);
}

// Start-up and stop against loopback fakes of the STUN server, the punch
// server and an old peer server, in a private network namespace (the shared
// UDP socket binds the daemon's ports).
TEST(P2PBaseService, StartsStunPunchAndSeedRoadsThenStops) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  if (system("ip addr add 127.0.0.2/8 dev lo label lo:1") != 0) GTEST_SKIP() << "no address";
  publiclib::Dns::SetResolver(&Resolve);
  stuntest::Script script;
  script.answerI = script.answerI2 = true;  // two mappings: symmetric
  script.mappedI = {40000, 0x7F000063u};
  script.mappedI2 = {40002, 0x7F000063u};
  stuntest::FakeStunServer stun(script);
  ASSERT_TRUE(stun.Ok());
  FakePunchServer punch;
  ASSERT_TRUE(punch.Ok());
  testsupport::TempDir dir;
  P2PBaseService::StunCacheFile = dir.path() + "/stun.ini";

  publiclib::UdpService* udp = Singleton<publiclib::UdpService>::GetInstance();
  ASSERT_TRUE(udp->Init());
  NetLayerAdapter* adapter = Singleton<NetLayerAdapter>::GetInstance();
  ASSERT_EQ(adapter->Init(), 0);
  P2PBaseService* base = P2PBaseService::GetInstance();
  ASSERT_NE(base, nullptr);
  P2PBaseService_ServerParams params;
  P2PDownloader::FillServerParams(params);
  params.stunHost = "stun.test.vidhub.invalid";
  params.stunPort = stuntest::kPrimaryPort;
  params.punchHost = "punch.test.vidhub.invalid";
  params.punchPort = kPunchPort;
  ASSERT_EQ(base->InitP2PBaseService(adapter, params), 0);
  ASSERT_EQ(base->StartP2PBaseService(), 0);

  // STUN: the NAT type reaches the run-time state and the old record.
  ASSERT_TRUE(
      testsupport::WaitFor([] { return zmp2p::P2PGlobalInfo::NatType.load() == 4; }, 10000));
  EXPECT_EQ(base->GetPSService()->GetNat(), TNAT_SYMMETRIC);
  EXPECT_EQ(zmp2p::P2PGlobalInfo::UdpLocalPort.load(), udp->GetLocalPort());

  // The peer-server login grants a uin and names our public address; the
  // punch client logs in under that uin.
  zmp2p::P2PGlobalInfo::PeerServerUin = 4242;
  zmp2p::P2PGlobalInfo::UdpRealIP = 0x7F000063u;  // 127.0.0.99
  zmp2p::P2PGlobalInfo::UdpRealPort = 5555;
  base->onPSLoginOK();
  Received m;
  ASSERT_TRUE(punch.RecvCmd(PUNCH_CMD_LOGIN, m));
  ServerAnswer ok;
  ok.head.cmd = PUNCH_CMD_LOGIN_RSP;
  punch.Send(Encode(ok));
  ASSERT_TRUE(testsupport::WaitFor([&] { return base->GetPunchStats().punchLoginOK; }));
  EXPECT_EQ(zmp2p::P2PGlobalInfo::PunchServerIP.load(), kPunchIp);
  EXPECT_EQ(zmp2p::P2PGlobalInfo::PunchServerPort.load(), kPunchPort);
  EXPECT_EQ(zmp2p::P2PGlobalInfo::GetPunchServerIPStr(), "127.0.0.4");

  // A seed answer to our query: hellos go to the peer, the relay request
  // names our public address, and the peer's first hello is a success.
  testsupport::UdpPeer target, oldPS;
  ASSERT_TRUE(target.Ok() && oldPS.Ok());
  base->ExpectSeedAnswer(321, "127.0.0.1", oldPS.Port());
  ASSERT_TRUE(oldPS.SendTo(
      udp->GetLocalPort(),
      SeedAnswer(321, {{777, TNAT_UNKNOWN, "127.0.0.1", target.Port(), kPunchIp, kPunchPort}})));
  ASSERT_TRUE(punch.RecvCmd(PUNCH_CMD_DIRECT_RELAY_DATA, m));
  EXPECT_EQ(m.relay.serial, 321);
  EXPECT_EQ(m.relay.uin, 777u);
  EXPECT_EQ(m.relay.ip2, "127.0.0.99");
  EXPECT_EQ(m.relay.port2, 5555);
  EXPECT_EQ(Drain(target, 500), std::vector<std::string>(5, Hello(321)));
  EXPECT_EQ(base->GetPunchStats().punchesStarted, 1);
  const std::string key = "127.0.0.1:" + std::to_string(target.Port());
  EXPECT_EQ(base->HelloCount(key), 0);
  EXPECT_TRUE(base->hasSuchPeerInPunchingPoll(777));
  ASSERT_TRUE(target.SendTo(udp->GetLocalPort(), Hello(0x0141)));
  ASSERT_TRUE(testsupport::WaitFor([&] { return base->HelloCount(key) == 1; }));
  EXPECT_EQ(base->GetPunchStats().punchSuccess, 1);

  // A relayed punch request through the punch server is answered with hellos.
  RelayDataReq relay;
  relay.head.cmd = PUNCH_CMD_RELAY_DATA;
  relay.serial = 99;
  relay.ip = "127.0.0.4";
  relay.port = kPunchPort;
  relay.uin = 4242;
  relay.ip2 = "127.0.0.1";
  relay.port2 = target.Port();
  punch.Send(Encode(relay));
  EXPECT_EQ(Drain(target, 500), std::vector<std::string>(5, Hello(99)));

  // Stop: the punch client logs out and its thread ends.
  EXPECT_EQ(base->StopP2PBaseService(), 0);
  EXPECT_TRUE(punch.RecvCmd(PUNCH_CMD_LOGOUT, m, 2000));
  EXPECT_FALSE(CPunchService::GetInstance()->IsRunning());
  adapter->DeInit();
  udp->Uninit();
}

// "After a restart with a cache file from a successful run and an
// unresolvable STUN host, the callback receives 0 and the cached record": the
// P2P layer then works with the cached NAT type.
TEST(P2PBaseService, CachedStunResultReachesTheP2PLayerWhenTheHostDoesNotResolve) {
  if (!testsupport::EnterPrivateNetNamespace()) GTEST_SKIP() << "no private network namespace";
  if (system("ip addr add 127.0.0.2/8 dev lo label lo:1") != 0) GTEST_SKIP() << "no address";
  testsupport::TempDir dir;
  const std::string cache = dir.path() + "/stun.ini";

  // The earlier run, in a process of its own (the STUN service starts once
  // per process): a full-cone result behind 192.0.2.7.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    publiclib::Dns::SetResolver(&Resolve);
    stuntest::Script script;
    script.answerI = script.answerII = true;
    script.mappedI = {40000, 0xC0000207u};
    stuntest::FakeStunServer stun(script);
    P2PBaseService::StunCacheFile = cache;
    P2PBaseService* base = P2PBaseService::GetInstance();
    P2PBaseService_ServerParams params;
    params.stunHost = "stun.test.vidhub.invalid";
    params.stunPort = stuntest::kPrimaryPort;
    base->InitP2PBaseService(nullptr, params);
    base->StartStunService();
    const bool ok =
        stun.Ok() &&
        testsupport::WaitFor([base] { return base->GetNatType() == TNAT_FULL_CONE; }, 10000);
    CStunService::GetInstance()->Stop();
    CStunService::GetInstance()->Wait(0);
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the earlier run did not succeed";

  // This run: the STUN host does not resolve.
  publiclib::Dns::SetResolver([](const char*, std::vector<unsigned>&) { return -2; });
  P2PBaseService::StunCacheFile = cache;
  P2PBaseService* base = P2PBaseService::GetInstance();
  P2PBaseService_ServerParams params;
  params.stunHost = "stun.test.vidhub.invalid";
  params.stunPort = stuntest::kPrimaryPort;
  ASSERT_EQ(base->InitP2PBaseService(nullptr, params), 0);
  ASSERT_EQ(zmp2p::P2PGlobalInfo::NatType.load(), TNAT_UNKNOWN);
  ASSERT_EQ(base->StartStunService(), 0);
  EXPECT_TRUE(testsupport::WaitFor(
      [] { return zmp2p::P2PGlobalInfo::NatType.load() == TNAT_FULL_CONE; }, 10000));
  EXPECT_EQ(base->GetNatType(), TNAT_FULL_CONE);
  EXPECT_EQ(base->GetPSService()->GetNat(), TNAT_FULL_CONE);
  CStunService* stun = CStunService::GetInstance();
  stun->Stop();
  stun->Wait(0);
}
