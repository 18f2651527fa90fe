/*
 * Wires the STUN, punch, TPT and peer-server clients together and turns what they report into
 * punches towards other peers. Init creates the owned services and sets the hooks before it
 * installs the datagram dispatcher; Start then runs the STUN test, the TPT client and the
 * peer-server login, whose success restarts the punch client. A seed query is noted when it goes
 * out, its answer is matched once, and the decoded peers pass through StartPunchSinglePeer. A
 * hello coming back marks a punch as successful. The tables and counters of that path share
 * m_mutex, while punch and STUN callbacks use atomics.
 */
#include "p2p/p2pservice/P2PBaseService.h"

#include <arpa/inet.h>
#include <string.h>

#include <new>

#include "GlobalInfo.h"
#include "log/LogService.h"
#include "p2p/p2pservice/PeerServer.h"
#include "p2p/p2pservice/base/NetLayerAdapter.h"
#include "p2p/p2pservice/base/P2PByteOrder.h"
#include "p2p/p2pservice/base/P2PCommon.h"
#include "p2p/p2pservice/base/P2PConfig.h"
#include "p2p/p2pservice/base/P2PGlobalInfo.h"
#include "p2p/p2pservice/psservice/PSService.h"
#include "p2p/p2pservice/punchservice/PunchService.h"
#include "p2p/p2pservice/punchservice/StunService.h"
#include "p2p/p2pupload/P2PUploadManager.h"
#include "p2p/p2pvfs/ClientProtocolAdapter.h"
#include "p2p/p2pvfs/P2PTPTManager.h"
#include "p2p/p2pvfs/P2PVirtualFile.h"
#include "p2p/p2pvfs/P2PVirtualFileManager.h"
#include "publiclib/Singleton.h"
#include "publiclib/common_helper.h"
#include "publiclib/network/IpText.h"

using punchservice::CPunchService;
using punchservice::CStunService;

std::string P2PBaseService::StunCacheFile = "/sdcard/stun.ini";

namespace {

// Seed-answer keys of the old protocol.
const unsigned int kSeedKeyCount = 32;
const unsigned int kSeedKeyRecords = 33;
// The three extension keys count only together: DecodeSeedPeers ignores the extension unless
// marker, count and record length all agree.
const unsigned int kSeedKeyExtMarker = 0x1300D;
const unsigned int kSeedKeyExtCount = 0x1300E;
const unsigned int kSeedKeyExtRecords = 0x1300F;
const unsigned int kSeedKeyUnused = 0x1302A;
const uint8_t kSeedExtMarker = 7;
// Bytes per peer in the extension, so an answer with 3 peers must carry exactly 21 bytes under
// kSeedKeyExtRecords.
const size_t kSeedExtRecordLen = 7;

const int kRelayWindowMs = 1000;

// Microseconds of up time cut down to whole milliseconds. Table ages and the relay window are
// differences of this value, so they do not depend on the wall-clock date.
uint64_t UpTimeMs() { return piGetUpTimeUS() / 1000; }

// The hooks are plain function pointers without a context argument, so this one and those below
// look up the singleton at call time and do nothing when there is none.
void RequestTPTOfBaseService(const std::string& key) {
  if (P2PBaseService* base = P2PBaseService::GetInstance()) base->RequestTPT(key);
}

void PeerServerLoginOK() {
  if (P2PBaseService* base = P2PBaseService::GetInstance()) base->onPSLoginOK();
}

void PeerServerWantsFullReport() {
  if (P2PUploadManager* upload = publiclib::Singleton<P2PUploadManager>::GetInstance())
    upload->startReportLocalResource();
}

// The upload manager's paged resource report goes out through the peer-server
// client, which only queues it (its timer sends).
int ReportThroughPeerServer(const std::vector<std::string>& ids, bool full, bool deleted) {
  zmp2p::PeerServer* ps = zmp2p::PeerServer::GetInstance();
  return ps != nullptr ? ps->ReportLocalResource(ids, full, deleted) : 1;
}

// Without a peer-server client a report counts as not acknowledged.
bool PeerServerAckedReport() {
  zmp2p::PeerServer* ps = zmp2p::PeerServer::GetInstance();
  return ps != nullptr && ps->IsReportAcknowledged();
}

}  // namespace

P2PBaseService* P2PBaseService::GetInstance() {
  return publiclib::Singleton<P2PBaseService>::GetInstance();
}

P2PBaseService::P2PBaseService() : m_clock(&UpTimeMs) {}

// Only the two services created here are deleted. The adapter is borrowed from the caller of
// InitP2PBaseService and has to stay valid for as long as this object uses it.
P2PBaseService::~P2PBaseService() {
  delete m_tptService;
  delete m_psService;
}

int P2PBaseService::InitP2PBaseService(NetLayerAdapter* adapter,
                                       P2PBaseService_ServerParams& params) {
  m_adapter = adapter;
  m_stunHost = params.stunHost;
  m_stunPort = params.stunPort;
  m_punchHost = params.punchHost;
  m_punchPort = params.punchPort;
  InitTPTService(params);
  InitPSService(params);
  if (P2PTPTManager* tpt = publiclib::Singleton<P2PTPTManager>::GetInstance())
    tpt->setTPTRequester(&RequestTPTOfBaseService);
  // The hooks are in place before StartP2PBaseService starts the peer-server client, so its first
  // login already reaches onPSLoginOK.
  if (zmp2p::PeerServer* ps = zmp2p::PeerServer::GetInstance()) {
    ps->SetLoginOkHook(&PeerServerLoginOK);
    ps->SetFullReportHook(&PeerServerWantsFullReport);
    P2PUploadManager::setLocalResourceReporter(&ReportThroughPeerServer, &PeerServerAckedReport);
  }
  // Datagrams reach the dispatch only once the services it uses stand.
  if (m_adapter != nullptr) m_adapter->SetDispatcher(&P2PBaseService::DispatchDatagram);
  return 0;
}

int P2PBaseService::InitTPTService(P2PBaseService_ServerParams& params) {
  // A second call keeps the existing client and only initialises it again. A failed allocation
  // leaves the pointer null and still returns 0, which is why the users of m_tptService test it
  // for null.
  if (m_tptService == nullptr) m_tptService = new (std::nothrow) TPTService(this);
  if (m_tptService != nullptr) m_tptService->Init(params.tptHost, params.tptBackupHost, 3);
  return 0;
}

int P2PBaseService::InitPSService(P2PBaseService_ServerParams& params) {
  if (m_psService == nullptr) m_psService = new (std::nothrow) PSService();
  if (m_psService != nullptr) {
    m_psService->Init(m_adapter, params.redirectHost, params.redirectBackupHost, 20);
    // Seed answers are taken only for queries that went out.
    m_psService->SetSeedQueryObserver(
        [this](unsigned short serial, const std::string& ip, unsigned short port) {
          ExpectSeedAnswer(serial, ip, port);
        });
  }
  return 0;
}

// The punch client is not started here because it needs the uin that the peer server grants;
// onPSLoginOK starts it.
int P2PBaseService::StartP2PBaseService() {
  StartStunService();
  if (m_tptService != nullptr) m_tptService->StartService();
  if (zmp2p::PeerServer* ps = zmp2p::PeerServer::GetInstance()) ps->Start();
  return 0;
}

int P2PBaseService::StopP2PBaseService() {
  if (m_tptService != nullptr) m_tptService->StopService();
  if (zmp2p::PeerServer* ps = zmp2p::PeerServer::GetInstance()) ps->Stop();
  if (CPunchService* punch = CPunchService::GetInstance()) punch->UnInitPunchService();
  // The STUN thread waits between passes on a semaphore of static lifetime:
  // it must end before the process does.
  if (CStunService* stun = CStunService::GetInstance()) {
    stun->Stop();
    stun->Wait(0);
  }
  return 0;
}

int P2PBaseService::StartStunService() {
  CStunService* stun = CStunService::GetInstance();
  if (stun == nullptr) return 0;
  punchservice::stNetAddrInfo server;
  server.strHost = m_stunHost;
  server.usPort = m_stunPort;
  // Registers this object as the callback, so the result arrives later in OnStunComplete on the
  // STUN thread.
  stun->Init(StunCacheFile, server, this);
  m_stunStartMs = NowMs();
  LOG_AT(LOG_INFO, "Init Stun Service success");
  return 0;
}

int P2PBaseService::StartPunchService() {
  CPunchService* punch = CPunchService::GetInstance();
  if (punch == nullptr) return 0;
  punchservice::stNetAddrInfo punchServer, stunServer;
  punchServer.strHost = m_punchHost;
  punchServer.usPort = m_punchPort;
  stunServer.strHost = m_stunHost;
  stunServer.usPort = m_stunPort;
  // The uin is read at the moment of the start, so a later change of PeerServerUin reaches the
  // punch client only through another stop and start.
  const uint32_t uin = static_cast<uint32_t>(zmp2p::P2PGlobalInfo::PeerServerUin.load());
  punch->InitPunchService(uin, punchServer, stunServer, this, nullptr, true);
  m_punchStartMs = NowMs();
  LOG_AT(LOG_INFO, "Init Punch Service success");
  return 0;
}

int P2PBaseService::StopPunchService() {
  if (CPunchService* punch = CPunchService::GetInstance()) punch->UnInitPunchService();
  return 0;
}

// Stopping comes first so that the new session is set up from the uin just granted. This can run
// inside a dispatch that holds m_mutex, so a callback that took this lock on the punch thread
// could deadlock with the stop.
void P2PBaseService::onPSLoginOK() {
  StopPunchService();
  StartPunchService();
}

int P2PBaseService::RequestTPT(std::string key) {
  return m_tptService != nullptr ? m_tptService->RequestTPT(key) : 1;
}

void P2PBaseService::ResetTPTStat() {
  if (m_tptService != nullptr) m_tptService->ResetTPTStat();
}

void P2PBaseService::DoReportTPT() {
  if (m_tptService != nullptr) m_tptService->DoReportTPT();
}

bool P2PBaseService::IsPSLoginOK() { return m_psService != nullptr && m_psService->IsLoginOK(); }

std::string P2PBaseService::getLoginPSIP() {
  return m_psService != nullptr ? m_psService->getLoginPSIP() : std::string();
}

int P2PBaseService::getPSRelatedInfo(std::string& out) {
  return m_psService != nullptr ? m_psService->getPSRelatedInfo(out) : 0;
}

// ---------------------------------------------------------------------------
// Datagram dispatch (UDP service thread)

int P2PBaseService::DispatchDatagram(const char* ip, unsigned short port, const char* data,
                                     int len) {
  P2PBaseService* base = GetInstance();
  return base != nullptr ? base->UDP_RecvDataResult(ip, port, data, len) : 1;
}

// Takes m_mutex for the whole routing, so each handler called below runs with it held. Handlers
// such as QuerySeedRsp and isWindowPS lock it again, which requires a mutex that the same thread
// can take more than once.
int P2PBaseService::UDP_RecvDataResult(const char* ip, unsigned short port, const char* data,
                                       int len) {
  if (ip == nullptr || data == nullptr || len <= 0) return 1;
  publiclib::AutoLock lock(m_mutex);
  try {
    zmp2p::PeerServer* ps = zmp2p::PeerServer::GetInstance();
    // The peer-server client sees each datagram before the length check, so it may also claim ones
    // shorter than 9 bytes. A claimed datagram is not routed any further.
    if (ps != nullptr && ps->OfferDatagram(ip, port, data, len)) return 1;
    // The routing reads offsets 6 to 8.
    if (len < kRouteHeaderLen) return 1;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    // Offset 6 holds the command and offsets 7 and 8 the big-endian serial, so the bytes 0x01 0x02
    // there give serial 258.
    const unsigned char cmd = bytes[6];
    const unsigned short serial = static_cast<unsigned short>(p2pbytes::LoadBE16(bytes + 7));
    switch (cmd) {
      case P2P_CMD_REQ_HELLO:
        LOG_AT(LOG_TRACE, "UDP recv ReqHello:%d, serialID:%d", 12, serial);
        OnHello(ip, port);
        break;
      case P2P_CMD_BITMAP_REQ:
      case P2P_CMD_DATA_REQ:
        // The request is handled while m_mutex is held, so a slow handler delays the dispatch and
        // other threads that need the tables.
        if (P2PUploadManager* upload = publiclib::Singleton<P2PUploadManager>::GetInstance())
          upload->handleP2PRequest(ip, port, data, len);
        break;
      case P2P_CMD_QRY_SEEDS_RSP:
        if (len < kSeedAnswerMinLen) break;
        LOG_AT(LOG_INFO, "UDP recv QrySeedsRsp:%d, serialID:%d, ps Info:%s:%d", 139, serial, ip,
               port);
        // The answer has to match an outstanding query by serial, address and port before anything
        // is decoded. The match uses the query up, so a repeated answer is dropped.
        if (!TakeSeedQuery(serial, ip, port)) {
          LOG_AT(LOG_DEBUG, "seed answer from %s:%d without a query of ours, dropped", ip, port);
          break;
        }
        // Skips the 3 frame bytes, leaving the old packet with its 11-byte header; the minimum of
        // 14 checked above guarantees at least that header.
        QuerySeedRsp(serial, ip, port, data + 3, len - 3, isWindowPS(ip));
        break;
      default:
        break;
    }
  } catch (...) {
    LOG_AT(LOG_ERROR, "P2P dispatch of a datagram from %s:%d failed", ip, port);
  }
  return 1;
}

// Counts a successful punch once per sender and lifetime of its entry. StartPunchSinglePeer may
// have stored the sender with count 0; the first hello then makes it 1 and raises
// m_punchSuccessCount, while the second makes it 2 and leaves the counter alone.
void P2PBaseService::OnHello(const char* ip, unsigned short port) {
  const std::string key = combIPAndPort(ip, port);
  const uint64_t now = NowMs();
  std::map<std::string, HelloEntry>::iterator it = m_helloPeers.find(key);
  // An entry untouched for more than 600000 ms is treated as absent, so a hello after such a
  // silence counts as a new success.
  if (it != m_helloPeers.end() &&
      now - it->second.touchedMs > static_cast<uint64_t>(kHelloPeerTtlMs)) {
    m_helloPeers.erase(it);
    it = m_helloPeers.end();
  }
  if (it != m_helloPeers.end() && it->second.count != 0) {
    ++it->second.count;
    it->second.touchedMs = now;
    return;
  }
  if (it == m_helloPeers.end()) {
    // A full table drops its expired entries at most once a second; while it
    // stays full, further senders are counted but not kept.
    if (m_helloPeers.size() >= kMaxHelloPeers && now - m_lastPurgeMs >= 1000) {
      m_lastPurgeMs = now;
      ExpireTables(now);
    }
    // Senders that find no room have no entry to mark them as seen, so each of their hellos raises
    // the success counter.
    if (m_helloPeers.size() >= kMaxHelloPeers) {
      ++m_punchSuccessCount;
      return;
    }
    it = m_helloPeers.insert(std::make_pair(key, HelloEntry())).first;
  }
  it->second.count = 1;
  it->second.touchedMs = now;
  ++m_punchSuccessCount;
  LOG_AT(LOG_TRACE, "Punch Peer Success:%s", key.c_str());
}

// Walks both tables completely. Erasing returns the next iterator, so the loop advances by itself
// only when it keeps an entry.
void P2PBaseService::ExpireTables(uint64_t now) {
  for (std::map<std::string, HelloEntry>::iterator it = m_helloPeers.begin();
       it != m_helloPeers.end();) {
    if (now - it->second.touchedMs > static_cast<uint64_t>(kHelloPeerTtlMs))
      it = m_helloPeers.erase(it);
    else
      ++it;
  }
  for (std::map<int, uint64_t>::iterator it = m_punchingPoll.begin(); it != m_punchingPoll.end();) {
    if (now - it->second > static_cast<uint64_t>(kPunchingTtlMs))
      it = m_punchingPoll.erase(it);
    else
      ++it;
  }
}

// Queries are appended in sending order, so the oldest is at the front and the loop can stop at
// the first fresh one. A query sent at 1000 is still valid at 11000 and is dropped from 11001 on.
void P2PBaseService::ExpireSeedQueries(uint64_t now) {
  while (!m_seedQueries.empty() &&
         now - m_seedQueries.front().sentMs > static_cast<uint64_t>(kSeedQueryTtlMs))
    m_seedQueries.pop_front();
}

void P2PBaseService::ExpectSeedAnswer(unsigned short serial, const std::string& ip,
                                      unsigned short port) {
  publiclib::AutoLock lock(m_mutex);
  const uint64_t now = NowMs();
  ExpireSeedQueries(now);
  // With 64 queries waiting, the oldest makes room for the new one, and an answer to it is refused
  // from then on.
  if (m_seedQueries.size() >= kMaxSeedQueries) m_seedQueries.pop_front();
  SeedQuery q;
  q.serial = serial;
  q.ip = ip;
  q.port = port;
  q.sentMs = now;
  m_seedQueries.push_back(q);
}

// Expired queries go first, so a late answer finds no match even when nothing else has cleaned the
// list since.
bool P2PBaseService::TakeSeedQuery(unsigned short serial, const char* ip, unsigned short port) {
  ExpireSeedQueries(NowMs());
  for (std::list<SeedQuery>::iterator it = m_seedQueries.begin(); it != m_seedQueries.end(); ++it) {
    if (it->serial == serial && it->port == port && it->ip == ip) {
      m_seedQueries.erase(it);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Seed answers and punching (inside a dispatch)

bool P2PBaseService::DecodeSeedPeers(const CP2PProtocol::Bag& bag,
                                     std::vector<STCPeerInfo>& peers) {
  peers.clear();
  uint8_t count = 0;
  if (!bag.GetKey(kSeedKeyCount, count) || count < 1 || count > 99) return false;
  std::vector<unsigned char> records;
  bag.GetKey(kSeedKeyRecords, records);
  CStreamUnpack in;
  in.Attach(reinterpret_cast<const char*>(records.data()), static_cast<uint32_t>(records.size()));
  // The count alone fixes the number of peers; missing record bytes do not shorten the list.
  // Counts outside 1 to 99 were refused above, which bounds this allocation.
  peers.resize(count);
  for (STCPeerInfo& p : peers)
    in >> p.uin >> p.flags >> p.kind >> p.innerIP >> p.innerPort >> p.outerIP >> p.outerPort >>
        p.otherIP >> p.otherPort;

  uint8_t marker = 0, extCount = 0;
  std::vector<unsigned char> ext;
  // The extension is optional: if one of these checks fails, the peers are still returned, only
  // without punch server fields or extByte from the packet. For a count of 2 the marker must be 7,
  // the second count 2 and the record block 14 bytes.
  if (bag.GetKey(kSeedKeyExtMarker, marker) && marker == kSeedExtMarker &&
      bag.GetKey(kSeedKeyExtCount, extCount) && extCount >= 1 && extCount <= 99 &&
      extCount == count && bag.GetKey(kSeedKeyExtRecords, ext) &&
      ext.size() == kSeedExtRecordLen * count) {
    CStreamUnpack extIn;
    extIn.Attach(reinterpret_cast<const char*>(ext.data()), static_cast<uint32_t>(ext.size()));
    for (STCPeerInfo& p : peers) extIn >> p.punchServerIP >> p.punchServerPort >> p.extByte;
  }
  return true;
}

// Unpacks the packet with the old service's public key, then tries each peer. True from
// StartPunchSinglePeer means the peer needs no punch, so the code below records its address; when
// a punch does start, StartPunchSinglePeer returns false and records the address itself.
int P2PBaseService::QuerySeedRsp(unsigned short serial, const char*, unsigned short,
                                 const char* packet, int len, bool desktop) {
  if (packet == nullptr || len <= 0 || m_psService == nullptr) return 1;
  publiclib::AutoLock lock(m_mutex);
  if (!m_codec.UnSerialize(packet, static_cast<unsigned int>(len), m_bag,
                           m_psService->GetPublicKey()))
    return 1;
  int unused = 0;
  m_bag.GetKey(kSeedKeyUnused, unused);
  std::vector<STCPeerInfo> peers;
  if (!DecodeSeedPeers(m_bag, peers)) return 1;

  uint32_t ourIP = 0;
  uint16_t ourPort = 0;
  OurPublicAddress(ourIP, ourPort);
  int taken = 0;
  for (const STCPeerInfo& peer : peers) {
    if (++taken > kMaxSeedPeers) break;
    // Leaves a running attempt alone for up to 300000 ms. It also skips a second record with the
    // same uin in one answer, since the first one enters the table as soon as its punch starts.
    if (hasSuchPeerInPunchingPoll(static_cast<int>(peer.uin))) continue;
    if (!StartPunchSinglePeer(peer, serial, desktop)) continue;
    // An equal public IP means both sides sit behind the same router, so the inner address is the
    // one recorded for a desktop peer.
    if (peer.outerIP == ourIP) {
      LOG_AT(LOG_INFO, "[stun&punch]内网节点使用内网IP和端口\n");
      if (desktop)
        addWindowsPeer(
            combIPAndPort(NetOrderIPText(peer.innerIP).c_str(), p2pbytes::Swap16(peer.innerPort)));
    } else if (desktop) {
      addWindowsPeer(
          combIPAndPort(NetOrderIPText(peer.outerIP).c_str(), p2pbytes::Swap16(peer.outerPort)));
    }
  }
  return 1;
}

// The address and port come from the same source, chosen by whether UdpRealIP is set. The global
// values are in host order and get swapped, while the old channel's record is already in network
// order, so callers can compare the result directly with a peer's outerIP and outerPort.
void P2PBaseService::OurPublicAddress(uint32_t& ip, uint16_t& port) {
  const uint32_t realIP = zmp2p::P2PGlobalInfo::UdpRealIP.load();
  if (realIP != 0) {
    ip = p2pbytes::Swap32(realIP);
    port = p2pbytes::Swap16(zmp2p::P2PGlobalInfo::UdpRealPort.load());
    return;
  }
  const STCPeerInfo self = m_psService != nullptr ? m_psService->getLocalNetInfo() : STCPeerInfo();
  ip = self.outerIP;
  port = self.outerPort;
}

// Returns true only when the peer can be used without a punch: same public IP, or a NAT pair that
// needs none. False covers our own address, an impossible pair, a missing login, a failed punch
// and also a punch that has started.
bool P2PBaseService::StartPunchSinglePeer(const STCPeerInfo& peer, unsigned short serial,
                                          bool desktop) {
  CPunchService* punch = CPunchService::GetInstance();
  if (punch == nullptr || m_psService == nullptr) return false;
  publiclib::AutoLock lock(m_mutex);
  uint32_t ourIP = 0;
  uint16_t ourPort = 0;
  OurPublicAddress(ourIP, ourPort);
  if (peer.outerIP == ourIP && peer.outerPort == ourPort) return false;  // this router
  // Counted after our own address is ruled out. Each request then raises one of the five outcome
  // counters, except those turned away because the punch login is not OK, so the outcomes can add
  // up to less than m_punchRequests.
  ++m_punchRequests;
  if (peer.outerIP == ourIP) {
    ++m_sameOuterAddress;
    return true;
  }
  const punchservice::TNAT_TYPE ourNat =
      static_cast<punchservice::TNAT_TYPE>(m_psService->GetNat());
  const punchservice::TNAT_TYPE peerNat = static_cast<punchservice::TNAT_TYPE>(peer.NatType());
  if (punch->TestPunchType(ourNat, peerNat) == punchservice::PUNCH_IMPOSSIBLE) {
    ++m_punchImpossible;
    m_punchingPoll.erase(static_cast<int>(peer.uin));
    return false;
  }
  // The same public IP and the impossible pairs were handled above, so false here means that the
  // NAT pair needs no punch.
  if (!IsNeedPunch(peer)) {
    ++m_noPunchNeeded;
    return true;
  }
  // Without a punch login nothing is entered in the punching table, so the next seed answer can
  // try the same peer again.
  if (!m_punchLoginOK.load()) return false;

  // TestPunch takes the address in network order as received, whereas the structures for Punch
  // below are filled in host order. Port 8000 is 0x1F40; read unswapped on a little-endian host it
  // would be 0x401F, which is 16415.
  m_psService->TestPunch(peer.outerIP, peer.outerPort, serial);

  const STCPeerInfo self = m_psService->getLocalNetInfo();
  punchservice::stInerOuterNetAddrInfo mine;
  mine.uiInnerIP = p2pbytes::Swap32(self.innerIP);
  mine.usInnerPort = p2pbytes::Swap16(self.innerPort);
  mine.uiOuterIP = p2pbytes::Swap32(ourIP);
  mine.usOuterPort = p2pbytes::Swap16(ourPort);
  punchservice::stPeerInfo target;
  target.iNatType = peer.NatType();
  target.stNetAddr.uiInnerIP = p2pbytes::Swap32(peer.innerIP);
  target.stNetAddr.usInnerPort = p2pbytes::Swap16(peer.innerPort);
  target.stNetAddr.uiOuterIP = p2pbytes::Swap32(peer.outerIP);
  target.stNetAddr.usOuterPort = p2pbytes::Swap16(peer.outerPort);
  target.uiUin = peer.uin;
  target.uiPunchServerIP = peer.punchServerIP;
  target.usPunchServerPort = peer.punchServerPort;
  if (punch->Punch(mine, target, serial, true) != 0) {
    ++m_punchesFailed;
    m_punchingPoll.erase(static_cast<int>(peer.uin));
    return false;
  }
  ++m_punchesStarted;
  const uint64_t now = NowMs();
  AddPunching(static_cast<int>(peer.uin), now);
  const std::string key =
      combIPAndPort(NetOrderIPText(peer.outerIP).c_str(), p2pbytes::Swap16(peer.outerPort));
  // Prepares an entry with count 0 so that HelloCount can tell a peer being punched (0) from an
  // unknown one (-1). An existing entry keeps its count, and with the table still full after
  // expiry the punch goes on without an entry.
  if (m_helloPeers.find(key) == m_helloPeers.end()) {
    if (m_helloPeers.size() >= kMaxHelloPeers) ExpireTables(now);
    if (m_helloPeers.size() < kMaxHelloPeers) {
      HelloEntry started;
      started.touchedMs = now;
      m_helloPeers[key] = started;
    }
  }
  if (desktop) addWindowsPeer(key);
  return false;
}

// Uins are stored as int, so one above 2147483647 becomes a negative key. Lookups and erasures
// must use the same cast to find it.
void P2PBaseService::AddPunching(int uin, uint64_t now) {
  if (m_punchingPoll.count(uin) != 0) return;  // an existing entry keeps its time
  if (m_punchingPoll.size() >= kMaxPunchingPeers) ExpireTables(now);
  if (m_punchingPoll.size() >= kMaxPunchingPeers) {
    // When expiry frees nothing, a linear search over the full table finds the earliest start time
    // and evicts that peer, which may then be punched again early.
    std::map<int, uint64_t>::iterator oldest = m_punchingPoll.begin();
    for (std::map<int, uint64_t>::iterator e = m_punchingPoll.begin(); e != m_punchingPoll.end();
         ++e)
      if (e->second < oldest->second) oldest = e;
    m_punchingPoll.erase(oldest);
  }
  m_punchingPoll[uin] = now;
}

// An unknown NAT type counts as needing a punch, so a peer is tried even when the STUN result
// cannot settle the matter.
bool P2PBaseService::IsNeedPunch(const STCPeerInfo& peer) {
  CPunchService* punch = CPunchService::GetInstance();
  if (punch == nullptr || m_psService == nullptr) return false;
  uint32_t ourIP = 0;
  uint16_t ourPort = 0;
  OurPublicAddress(ourIP, ourPort);
  if (peer.outerIP == ourIP) return false;
  const int type = punch->TestPunchType(static_cast<punchservice::TNAT_TYPE>(m_psService->GetNat()),
                                        static_cast<punchservice::TNAT_TYPE>(peer.NatType()));
  return type == punchservice::PUNCH_NEEDED || type == punchservice::PUNCH_UNKNOWN_NAT;
}

bool P2PBaseService::IsLocalPeer(const STCPeerInfo& peer) {
  uint32_t ourIP = 0;
  uint16_t ourPort = 0;
  OurPublicAddress(ourIP, ourPort);
  return peer.outerIP == ourIP;
}

bool P2PBaseService::hasSuchPeerInPunchingPoll(int uin) {
  publiclib::AutoLock lock(m_mutex);
  std::map<int, uint64_t>::iterator it = m_punchingPoll.find(uin);
  if (it == m_punchingPoll.end()) return false;
  // Removes a stale entry on lookup, so a peer becomes eligible again after 300000 ms even if
  // ExpireTables has not run.
  if (NowMs() - it->second > static_cast<uint64_t>(kPunchingTtlMs)) {
    m_punchingPoll.erase(it);
    return false;
  }
  return true;
}

void P2PBaseService::delPeerInPunchingPoll(int uin) {
  publiclib::AutoLock lock(m_mutex);
  m_punchingPoll.erase(uin);
}

// Compares the address as text, so the ip must be written exactly as it was given to addWindowsPS.
bool P2PBaseService::isWindowPS(std::string ip) {
  publiclib::AutoLock lock(m_mutex);
  return m_windowsPSSet.count(ip) != 0;
}

int P2PBaseService::addWindowsPS(std::string ip) {
  publiclib::AutoLock lock(m_mutex);
  m_windowsPSSet.insert(ip);
  return 0;
}

bool P2PBaseService::isWindowsPeer(std::string ipPort) {
  publiclib::AutoLock lock(m_mutex);
  return m_windowsPeerSet.count(ipPort) != 0;
}

// Entries have no age and leave only through ResetPunchStat. Once 1024 are stored, new addresses
// are ignored and the result is still 0.
int P2PBaseService::addWindowsPeer(std::string ipPort) {
  publiclib::AutoLock lock(m_mutex);
  if (m_windowsPeerSet.size() < kMaxWindowsPeers) m_windowsPeerSet.insert(ipPort);
  return 0;
}

// The relay counters are atomics written by the punch thread, so they are cleared without the
// lock. The login result, failure count and OK flag stay, because m_punchLoginOK decides whether
// punches may start. With the punching table empty, a peer can be punched again at once.
void P2PBaseService::ResetPunchStat() {
  m_relayAckOK = 0;
  m_relayAckFailed = 0;
  publiclib::AutoLock lock(m_mutex);
  m_punchRequests = m_sameOuterAddress = m_noPunchNeeded = m_punchImpossible = 0;
  m_punchesStarted = m_punchesFailed = m_punchSuccessCount = 0;
  m_helloPeers.clear();
  m_punchingPoll.clear();
  m_windowsPeerSet.clear();
}

int P2PBaseService::HelloCount(const std::string& ipPort) {
  publiclib::AutoLock lock(m_mutex);
  std::map<std::string, HelloEntry>::const_iterator it = m_helloPeers.find(ipPort);
  return it != m_helloPeers.end() ? it->second.count : -1;
}

// The atomics are read before the lock is taken, so they may be slightly older than the guarded
// counters in the same snapshot.
P2PBaseService::PunchStats P2PBaseService::GetPunchStats() {
  PunchStats s;
  s.relayAckOK = m_relayAckOK.load();
  s.relayAckFailed = m_relayAckFailed.load();
  s.punchLoginFailures = m_punchLoginFailures.load();
  s.punchLoginOK = m_punchLoginOK.load();
  s.punchLoginResult = m_punchLoginResult.load();
  publiclib::AutoLock lock(m_mutex);
  s.punchRequests = m_punchRequests;
  s.sameOuterAddress = m_sameOuterAddress;
  s.noPunchNeeded = m_noPunchNeeded;
  s.punchImpossible = m_punchImpossible;
  s.punchesStarted = m_punchesStarted;
  s.punchesFailed = m_punchesFailed;
  s.punchSuccess = m_punchSuccessCount;
  return s;
}

std::string P2PBaseService::GetPunchServerText() {
  publiclib::AutoLock lock(m_textLock);
  return m_punchServerText;
}

// ---------------------------------------------------------------------------
// Callbacks of the STUN, punch and TPT clients (never under m_mutex)

void P2PBaseService::OnStunComplete(const int& result, const punchservice::stStunTestResult& info) {
  // result is the STUN service's listing code; the record itself says when
  // the type is unknown (TNAT_UNKNOWN), and is taken as it stands.
  if (result != 0) return;
  m_natType = info.ucNatType;
  if (m_psService != nullptr) m_psService->onStunComplete(info);
  std::string lan;
  getLocalIP(lan);
  LOG_AT(LOG_INFO, "本地内网IP:%s", lan.c_str());
  struct in_addr addr;
  // Stored in host order; 0 stands for a local address that is missing or not valid IPv4 text.
  zmp2p::P2PGlobalInfo::UdpLocalIP =
      inet_pton(AF_INET, lan.c_str(), &addr) == 1 ? ntohl(addr.s_addr) : 0;
  zmp2p::P2PGlobalInfo::UdpLocalPort = m_adapter != nullptr ? m_adapter->GetLocalPort() : 0;
  zmp2p::P2PGlobalInfo::NatType = info.ucNatType;
  if (zmp2p::PeerServer* ps = zmp2p::PeerServer::GetInstance()) ps->OnStunOK();
}

void P2PBaseService::OnLoginRsp(punchservice::TInitResult result,
                                const punchservice::stPeerInfo& self, int, int) {
  m_punchLoginResult = static_cast<int>(result);
  if (result != punchservice::INIT_RESULT_OK) {
    // Counts failures since the last success: two failures followed by a good login leave 0.
    ++m_punchLoginFailures;
    m_punchLoginOK = false;
    return;
  }
  zmp2p::P2PGlobalInfo::PunchServerIP = self.uiPunchServerIP;
  zmp2p::P2PGlobalInfo::PunchServerPort = self.usPunchServerPort;
  if (zmp2p::PeerServer* ps = zmp2p::PeerServer::GetInstance()) ps->OnPunchLoginOK();
  const std::string text = publiclib::IpText(self.uiPunchServerIP);
  {
    // The text is built before the lock is taken and the lock ends with this block, so m_textLock
    // is not held during the calls that follow.
    publiclib::AutoLock lock(m_textLock);
    m_punchServerText = text;
  }
  zmp2p::P2PGlobalInfo::SetPunchServerIPStr(text.c_str());
  STCClientNetInfo server;
  server.ip = self.uiPunchServerIP;
  server.port = self.usPunchServerPort;
  if (m_psService != nullptr) m_psService->SetP2PNetSPInfo(server);
  m_punchLoginFailures = 0;
  // Set last, because StartPunchSinglePeer reads this flag on another thread; by then the punch
  // server's address has been passed on to the global state and the old service.
  m_punchLoginOK = true;
}

// Counts requests in windows of 1000 ms that start with a request. With 2 allowed, requests at 0
// and 100 ms pass and one at 200 ms is refused; one at 1000 ms opens a new window and passes. A
// limit of 0 refuses all of them.
bool P2PBaseService::AdmitRelayedPunch() {
  const uint64_t now = NowMs();
  const int allowed = P2PConfig::PunchMaxRecvTimesPerSecond.load();
  if (!m_relayWindowStarted) {
    m_relayWindowStarted = true;
    m_relayWindowStartMs = now;
  }
  // Unsigned difference: a clock step backwards also opens a new window.
  if (now - m_relayWindowStartMs >= static_cast<uint64_t>(kRelayWindowMs)) {
    m_relayWindowStartMs = now;
    m_relayWindowCount = 1;
    return allowed > 0;
  }
  ++m_relayWindowCount;
  return m_relayWindowCount <= allowed;
}

int P2PBaseService::OnReceiveMsg(int cmd, void* payload, uint32_t serial) {
  // While uploads are forbidden every message is turned away here, so relay acknowledgements are
  // not counted either.
  if (GlobalInfo::UploadForbid.load()) return -1;
  if (payload == nullptr) return 0;
  // The command decides which structure payload points to, so each case must cast to the type that
  // the punch client passes for that number.
  switch (cmd) {
    case 8:   // relay acknowledgement
    case 12:  // direct relay acknowledgement
      if (static_cast<const punchservice::stRelayAckResult*>(payload)->iResult == 0)
        ++m_relayAckOK;
      else
        ++m_relayAckFailed;
      return 0;
    case 7: {  // a peer asks to be punched
      const punchservice::stRelayPeerAddr* peer =
          static_cast<const punchservice::stRelayPeerAddr*>(payload);
      // Every relayed request is counted as received, and those over the limit or without the old
      // service are counted as rejected too.
      ++zmp2p::P2PGlobalInfo::PSHBInfo.recvPunchCounter;
      ++GlobalInfo::ReceivePunchCounter;
      if (AdmitRelayedPunch() && m_psService != nullptr)
        m_psService->TestPunch(p2pbytes::Swap32(peer->uiIP), p2pbytes::Swap16(peer->usPort),
                               serial);
      else
        ++GlobalInfo::RejectPunchCounter;
      return 0;
    }
    default:
      return 0;
  }
}

int P2PBaseService::TPTRequestCallback(std::string key, const unsigned char* data,
                                       unsigned short len) {
  P2PTPTManager* tpt = publiclib::Singleton<P2PTPTManager>::GetInstance();
  // The record is stored before the virtual file is looked up, so it is kept even when there is no
  // file manager and the result is 1.
  if (tpt != nullptr) tpt->addFileTPTInfo(key, data, len);
  P2PVirtualFileManager* files = publiclib::Singleton<P2PVirtualFileManager>::GetInstance();
  if (files == nullptr) return 1;
  P2PVirtualFileConfig config;
  config.key = key;
  return files->setFileTPTInfo(config, data, len);
}
