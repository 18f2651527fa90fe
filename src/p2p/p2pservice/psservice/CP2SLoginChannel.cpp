/*
 * Keeps a session with a peer server over UDP: a redirect server names the login servers, the
 * first of them is logged in to, and heartbeats, reports and seed queries follow. Public methods
 * take m_lock, let a step ending in Locked build packets in the shared m_bag and m_codec and queue
 * them in a local Outbox, then call Flush after unlocking, so sending, callbacks and name lookups
 * run outside the lock. Answers are matched against the servers that were asked. A failed login or
 * an exhausted server list leads back to the redirect step.
 */
#include "p2p/p2pservice/psservice/CP2SLoginChannel.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "log/LogService.h"
#include "p2p/p2pservice/base/NetLayerAdapter.h"
#include "p2p/p2pservice/base/P2PByteOrder.h"
#include "p2p/p2pservice/base/P2PCommon.h"
#include "p2p/p2pservice/base/P2PConfig.h"
#include "publiclib/network/Dns.h"

unsigned short CP2SLoginChannel::RedirectPort = 8000;

namespace {

typedef CP2PProtocol::Bag Bag;
typedef std::vector<unsigned char> Bytes;

const unsigned char kLoginCmd = kPSCmdLogin28;
const uint8_t kReportKindInfo = 13;
const unsigned int kQueryTag = 30125;

// Takes a host-order address and swaps it, because NetOrderIPText works on network order.
std::string HostOrderText(uint32_t ip) { return NetOrderIPText(p2pbytes::Swap32(ip)); }

// A host's addresses as dotted texts: a dotted text itself, else a lookup.
void AppendHost(const std::string& host, std::vector<std::string>& out) {
  if (host.empty()) return;
  struct in_addr addr;
  // A dotted address is used as it is and skips the lookup. A name that yields no address adds
  // nothing, so callers judge the result by the list.
  if (inet_pton(AF_INET, host.c_str(), &addr) == 1) {
    out.push_back(host);
    return;
  }
  std::vector<unsigned> ips;
  publiclib::Dns::GetHostByName(host.c_str(), ips, CP2SLoginChannel::kLookupTimeoutMs);
  for (unsigned ip : ips) out.push_back(HostOrderText(ip));
}

Bytes IdBytes(const std::vector<uint32_t>& ids, size_t n) {
  Bytes b(4 * n);
  // Copies the ids in memory form, the same form in which ArrayU32 reads them back in the writers.
  // The caller keeps n within ids.size().
  for (size_t i = 0; i < n; ++i) memcpy(b.data() + 4 * i, &ids[i], 4);
  return b;
}

}  // namespace

CP2SLoginChannel::CP2SLoginChannel() : m_randomTag(static_cast<uint16_t>(rand())) {
  memset(m_initialKey, 0, sizeof(m_initialKey));
  const std::string& key = P2PConfig::OldPSInitialKey;
  // A shorter configured key keeps the zero bytes set above at its end, and a longer one is cut to
  // kKeyLen.
  memcpy(m_initialKey, key.data(), key.size() < sizeof(m_initialKey) ? key.size() : kKeyLen);
  m_local.flags = 1;  // first address block present
}

void CP2SLoginChannel::Init(NetLayerAdapter* adapter, const std::string& mainHost,
                            const std::string& backupHost) {
  publiclib::AutoLock lock(m_lock);
  m_adapter = adapter;
  m_mainHost = mainHost;
  m_backupHost = backupHost;
}

void CP2SLoginChannel::SetSender(Sender sender) {
  publiclib::AutoLock lock(m_lock);
  m_sender = sender;
}

void CP2SLoginChannel::SetSeedQueryObserver(SeedQueryObserver observer) {
  publiclib::AutoLock lock(m_lock);
  m_seedObserver = observer;
}

void CP2SLoginChannel::SetClock(Clock clock) {
  publiclib::AutoLock lock(m_lock);
  m_clock = clock;
}

uint32_t CP2SLoginChannel::Now() const {
  // Reads m_clock without locking, so callers hold m_lock.
  return m_clock != nullptr ? m_clock() : static_cast<uint32_t>(time(nullptr));
}

void CP2SLoginChannel::SetP2PNetSPInfo(const STCClientNetInfo& info) {
  publiclib::AutoLock lock(m_lock);
  m_punchServer = info;
}

STCClientNetInfo CP2SLoginChannel::GetP2PNetSPInfo() {
  publiclib::AutoLock lock(m_lock);
  return m_punchServer;
}

// ---- sending ----

int CP2SLoginChannel::SendData(const char* ip, unsigned short port, const char* packet, int len) {
  // The result is 1 for missing arguments too, so it does not tell whether anything was sent.
  if (ip == nullptr || packet == nullptr || len <= 0) return 1;
  Outbox ob;
  Queue(ob, ip, port, packet, len);
  Flush(ob);
  return 1;
}

int CP2SLoginChannel::SendOut(const char* packet, int len, uint32_t address, unsigned short port) {
  const std::string text = NetOrderIPText(address);
  return SendData(text.c_str(), port, packet, len);
}

bool CP2SLoginChannel::Queue(Outbox& ob, const std::string& ip, unsigned short port,
                             const char* packet, int len, bool seedQuery, unsigned short serial) {
  if (len <= 0) return false;
  if (len > kMaxFramedPacket) {
    LOG_AT(LOG_ERROR, "old peer-server packet of %d bytes does not fit its frame, not sent", len);
    return false;
  }
  Datagram d;
  d.ip = ip;
  d.port = port;
  // The frame is 0xFE, the packet length as 16 bits little-endian, then the packet. A packet of
  // 300 bytes (0x012C) becomes FE 2C 01 and 300 bytes, 303 in all.
  d.frame.resize(static_cast<size_t>(len) + 3);
  d.frame[0] = static_cast<char>(0xFE);
  p2pbytes::StoreLE16(reinterpret_cast<unsigned char*>(&d.frame[1]), static_cast<uint32_t>(len));
  memcpy(&d.frame[3], packet, static_cast<size_t>(len));
  d.seedQuery = seedQuery;
  d.serial = serial;
  ob.out.push_back(std::move(d));
  return true;
}

bool CP2SLoginChannel::QueueOut(Outbox& ob, const Server& to, const CStreamPack& packet,
                                bool seedQuery, unsigned short serial) {
  // No server chosen yet (a heartbeat before a login): nothing to send to.
  if (to.ip == 0) return false;
  // Server keeps address and port in network order, while a datagram carries the port in host
  // order, hence the swap.
  return Queue(ob, NetOrderIPText(to.ip), p2pbytes::Swap16(to.port), packet.GetBuffer(),
               packet.GetLength(), seedQuery, serial);
}

// Call it only after releasing m_lock: it takes the lock itself, and the callbacks below may call
// back into this object.
void CP2SLoginChannel::Flush(Outbox& ob) {
  NetLayerAdapter* adapter;
  Sender sender;
  SeedQueryObserver observer;
  // The three copies are filled only when there is something to send; with an empty outbox the
  // loop that reads them does not run.
  if (!ob.out.empty()) {
    publiclib::AutoLock lock(m_lock);
    adapter = m_adapter;
    sender = m_sender;
    observer = m_seedObserver;
  }
  for (const Datagram& d : ob.out) {
    // The observer is told first, so that it knows the serial and the server before an answer can
    // arrive.
    if (d.seedQuery && observer) observer(d.serial, d.ip, d.port);
    // A sender that is set replaces the network adapter instead of running beside it.
    if (sender)
      sender(d.ip, d.port, d.frame.data(), static_cast<int>(d.frame.size()));
    else if (adapter != nullptr)
      adapter->UDP_SendtoData(d.ip.c_str(), d.port, d.frame.data(),
                              static_cast<int>(d.frame.size()));
  }
  ob.out.clear();
  // Set by RequestRedirectLocked when it had no servers and could not do a lookup under the lock.
  // DoRequestRedirect resolves the names and sends through an outbox of its own; if the lookup
  // finds nothing it returns, so this does not loop.
  if (ob.redirect) {
    ob.redirect = false;
    DoRequestRedirect();
  }
}

// ---- address record, STUN, hello ----

void CP2SLoginChannel::onStunComplete(const punchservice::stStunTestResult& result) {
  std::string lan;
  getLocalIP(lan);
  LOG_AT(LOG_INFO, "本地内网IP:%s", lan.c_str());
  struct in_addr addr;
  // An address text that does not parse gives 0. The value is in host order here and is swapped
  // back when stored in m_local.
  const uint32_t local = inet_pton(AF_INET, lan.c_str(), &addr) == 1 ? ntohl(addr.s_addr) : 0;
  Outbox ob;
  {
    publiclib::AutoLock lock(m_lock);
    const unsigned short port = m_adapter != nullptr ? m_adapter->GetLocalPort() : 0;
    // Replaces only bits 2 to 4 and keeps the address-block bits: flags 1 with NAT type 3 become 1
    // + 12 = 13.
    m_local.flags = static_cast<uint8_t>((m_local.flags & ~0x1Cu) | ((result.ucNatType & 7u) << 2));
    m_local.innerIP = p2pbytes::Swap32(local);
    m_local.innerPort = p2pbytes::Swap16(port);
    // Must be set before the report, which does nothing until STUN is done. If there is no session
    // key yet, a later heartbeat answer tries the report again.
    m_stunDone = true;
    ReportCommonInfoLocked(ob);
  }
  Flush(ob);
}

int CP2SLoginChannel::TestPunch(uint32_t address, uint16_t port, uint16_t serial) {
  // A codec and bag of its own keep this packet apart from m_codec and m_bag, which need m_lock.
  // GetUin takes the lock just for the number.
  CP2PProtocol codec;
  CP2PProtocol::Bag bag;
  CP2PProtocol::SetHeader(bag, kPSCmdHello, GetUin(), serial, 0);
  CStreamPack packet;
  if (!codec.Serialize(bag, packet, nullptr)) return 1;
  // The same datagram is sent several times because UDP does not guarantee delivery.
  for (int i = 0; i < kHelloRepeat; ++i)
    SendOut(packet.GetBuffer(), packet.GetLength(), address, p2pbytes::Swap16(port));
  return 1;
}

// Splits m_local.flags into the separate keys from which the body writer rebuilds its flags byte:
// 21 becomes 1 for key 9, 0 for key 10 and 5 for key 7. Both address blocks are set; the writer
// picks those the flags name.
void CP2SLoginChannel::SetAddressKeys(Bag& bag) const {
  bag.SetKey(9, static_cast<uint8_t>(m_local.flags & 1));
  bag.SetKey(10, static_cast<uint8_t>((m_local.flags >> 1) & 1));
  bag.SetKey(13, m_local.innerIP);
  bag.SetKey(14, m_local.innerPort);
  bag.SetKey(15, m_local.outerIP);
  bag.SetKey(16, m_local.outerPort);
  bag.SetKey(17, m_local.otherIP);
  bag.SetKey(18, m_local.otherPort);
  bag.SetKey(7, static_cast<uint8_t>(m_local.NatType()));
  bag.SetKey(8, m_local.kind);
}

// ---- redirect ----

std::vector<std::string> CP2SLoginChannel::ResolveHosts(const std::string& mainHost,
                                                        const std::string& backupHost) {
  std::vector<std::string> list;
  AppendHost(mainHost, list);
  if (list.empty()) LOG_AT(LOG_ERROR, "重定向主域名解析出错，返回的IP列表为空");
  // Backup addresses are appended after the main ones, so the main host's servers are asked first.
  AppendHost(backupHost, list);
  if (list.empty()) LOG_AT(LOG_ERROR, "重定向备份域名解析出错，返回的IP列表为空");
  return list;
}

void CP2SLoginChannel::RedirectDomainResolve() {
  std::string mainHost, backupHost;
  {
    publiclib::AutoLock lock(m_lock);
    m_redirectServers.clear();
    mainHost = m_mainHost;
    backupHost = m_backupHost;
  }
  std::vector<std::string> list = ResolveHosts(mainHost, backupHost);
  publiclib::AutoLock lock(m_lock);
  // The lookup ran without the lock, so another thread may have filled the list meanwhile. That
  // list is then kept, and this result is dropped.
  if (m_redirectServers.empty()) m_redirectServers.swap(list);
}

int CP2SLoginChannel::DoRequestRedirect() {
  bool empty;
  {
    publiclib::AutoLock lock(m_lock);
    empty = m_redirectServers.empty();
  }
  if (empty) RedirectDomainResolve();
  Outbox ob;
  int result;
  {
    publiclib::AutoLock lock(m_lock);
    // Checked again after the lookup, since it can yield nothing. This is the one case that
    // returns 0.
    if (m_redirectServers.empty()) {
      LOG_AT(LOG_ERROR, "重定向请求出错，重定向域名解析IP列表大小:%lu", 0UL);
      return 0;
    }
    result = RequestRedirectLocked(ob);
  }
  Flush(ob);
  return result;
}

// Builds the one request that serves both the redirect and the login step; only the destination
// differs. The caller holds m_lock, and the previous contents of m_bag are lost.
bool CP2SLoginChannel::BuildLoginRequest(CStreamPack& packet) {
  // Each new request puts the initial key back as the session key, so a key from an earlier login
  // ends here. It stays in use if the login answer brings no key of its own.
  m_sessionKey.assign(m_initialKey, m_initialKey + kKeyLen);
  m_bag.Clear();
  CP2PProtocol::SetHeader(m_bag, kLoginCmd, 0, 0, 0);
  m_bag.SetKey(11, Bytes(kIdentityLen, 0));
  SetAddressKeys(m_bag);
  m_bag.SetKey(0x13019, static_cast<uint8_t>(32));
  m_bag.SetKey(0x13023, kChannelId);
  m_bag.SetKey(0x13024, m_randomTag);
  m_bag.SetKey(0x13027, static_cast<uint8_t>(2));
  // The writer fails without key 57, so an empty list is set explicitly.
  m_bag.SetKey(57, Bytes());
  m_bag.SetKey(100, 0u);
  m_bag.SetKey(101, kQueryTag);
  return m_codec.Serialize(m_bag, packet, m_initialKey);
}

int CP2SLoginChannel::RequestRedirectLocked(Outbox& ob) {
  if (m_redirectServers.empty()) {
    ob.redirect = true;  // looked up after the lock is released
    return 0;
  }
  if (m_redirectIndex > 0 && m_redirectIndex >= m_redirectServers.size()) {
    LOG_AT(LOG_ERROR, "重定向遍历完所有服务器，重新请求重定向");
    m_redirectIndex = 0;
  }
  CStreamPack packet;
  if (!BuildLoginRequest(packet)) {
    LOG_AT(LOG_ERROR, "重定向请求包序列化出错");
    return 1;
  }
  // After kRequestsPerServer requests the next server is due. This comes after the check above, so
  // the index can equal the list size for one call: with two servers index 2 wraps to server 0
  // through the modulo, and the next call resets it to 0.
  if (m_redirectCount == kRequestsPerServer) ++m_redirectIndex;
  const std::string& ip = m_redirectServers[m_redirectIndex % m_redirectServers.size()];
  Queue(ob, ip, RedirectPort, packet.GetBuffer(), packet.GetLength());
  LOG_AT(LOG_INFO, "发送重定向请求%s:%d", ip.c_str(), static_cast<int>(RedirectPort));
  // Back to 0 and then raised to 1, because the request just queued already counts for the new
  // server.
  if (m_redirectCount == kRequestsPerServer) m_redirectCount = 0;
  ++m_redirectCount;
  return 1;
}

bool CP2SLoginChannel::OnRedirect(const char* ip, unsigned short port, const char* packet,
                                  int len) {
  if (ip == nullptr || packet == nullptr || len <= 0) return false;
  Outbox ob;
  {
    publiclib::AutoLock lock(m_lock);
    // Only an answer from a listed redirect address and port gets further, and a foreign datagram
    // leaves the server lists untouched.
    if (port != RedirectPort || std::find(m_redirectServers.begin(), m_redirectServers.end(),
                                          std::string(ip)) == m_redirectServers.end()) {
      LOG_AT(LOG_DEBUG, "redirect answer from %s:%d, not a redirect server of ours, ignored", ip,
             port);
      return false;
    }
    m_loginServers.clear();
    m_seedServersA.clear();
    m_seedServersB.clear();
    if (!m_codec.UnSerialize(packet, static_cast<unsigned>(len), m_bag, m_initialKey)) return false;
    // A count key the reader did not store leaves 0 here, which makes that list empty.
    uint16_t counts[3] = {0, 0, 0};
    m_bag.GetKey(34, counts[0]);
    m_bag.GetKey(0x13047, counts[1]);
    m_bag.GetKey(0x13051, counts[2]);
    // Copied out first: the login request of entry 0 reuses the bag.
    std::vector<Server> entries;
    for (uint32_t i = 0; i < static_cast<uint32_t>(counts[0]) + counts[1] + counts[2]; ++i) {
      uint32_t addr = 0;
      uint16_t p = 0;
      m_bag.GetKey(0x11000 + i, addr);
      m_bag.GetKey(0x12000 + i, p);
      Server s;
      s.ip = addr;
      // The port arrives in host order and is kept swapped, as Server holds it; the address is
      // taken over unchanged.
      s.port = p2pbytes::Swap16(p);
      entries.push_back(s);
    }
    for (uint32_t i = 0; i < entries.size(); ++i) {
      const Server& s = entries[i];
      const std::string text = NetOrderIPText(s.ip);
      const int hostPort = p2pbytes::Swap16(s.port);
      // The counts cut the common index into lists. With counts 2, 1 and 1, entry 0 becomes the
      // current server, entry 1 a further login server, entry 2 goes to list A and entry 3 to list
      // B.
      if (i < counts[0]) {
        LOG_AT(LOG_INFO, "重定向返回登录PS Info:(%s:%d)", text.c_str(), hostPort);
        if (i == 0) {
          m_current = s;
          // LoginLocked refuses to run without this flag. The index and count are reset with it,
          // so the login starts at entry 0 and does not yet need m_loginServers, which is still
          // being filled.
          m_redirected = true;
          m_loginIndex = 0;
          m_loginCount = 0;
          LoginLocked(ob);
        } else {
          m_loginServers.push_back(s);
        }
      } else {
        LOG_AT(LOG_INFO, "重定向返回查种PS Info:(%s:%d)", text.c_str(), hostPort);
        (i < static_cast<uint32_t>(counts[0]) + counts[1] ? m_seedServersA : m_seedServersB)
            .push_back(s);
      }
    }
  }
  Flush(ob);
  return true;
}

// ---- login ----

bool CP2SLoginChannel::DoLogin() {
  Outbox ob;
  bool result;
  {
    publiclib::AutoLock lock(m_lock);
    result = LoginLocked(ob);
  }
  Flush(ob);
  return result;
}

bool CP2SLoginChannel::LoginLocked(Outbox& ob) {
  if (!m_redirected) return false;
  if (m_loginCount == kRequestsPerServer) ++m_loginIndex;
  // Index 0 stands for the first redirect entry and index k for m_loginServers[k - 1], hence > and
  // not >=. With two further servers, indexes 1 and 2 are still valid and 3 goes back to the
  // redirect step.
  if (m_loginIndex > 0 && m_loginIndex > m_loginServers.size()) {
    LOG_AT(LOG_ERROR, "PS登录遍历完所有PS，重新请求重定向");
    m_redirected = false;
    RequestRedirectLocked(ob);
    return false;
  }
  CStreamPack packet;
  if (!BuildLoginRequest(packet)) {
    LOG_AT(LOG_ERROR, "PS登录请求包序列化出错");
    return true;
  }
  if (m_loginCount == kRequestsPerServer) {
    if (m_loginIndex >= 1 && m_loginIndex <= m_loginServers.size())
      m_current = m_loginServers[m_loginIndex - 1];
    m_loginCount = 0;
  }
  QueueOut(ob, m_current, packet);
  m_loginServerText = NetOrderIPText(m_current.ip);
  LOG_AT(LOG_INFO, "发送PS登录请求:(%s:%d)", m_loginServerText.c_str(),
         static_cast<int>(p2pbytes::Swap16(m_current.port)));
  ++m_loginCount;
  return true;
}

bool CP2SLoginChannel::FromCurrentServer(const char* ip, unsigned short port) const {
  // After a reset the address is 0 and no sender matches, so late answers from an earlier session
  // are ignored.
  return m_current.ip != 0 && port == p2pbytes::Swap16(m_current.port) &&
         NetOrderIPText(m_current.ip) == ip;
}

bool CP2SLoginChannel::OnLoginRsp(const char* ip, unsigned short port, const char* packet, int len,
                                  int& interval) {
  if (ip == nullptr || packet == nullptr || len <= 0) return false;
  Outbox ob;
  bool result = false;
  {
    publiclib::AutoLock lock(m_lock);
    if (!FromCurrentServer(ip, port)) {
      LOG_AT(LOG_DEBUG, "login answer from %s:%d, not the current peer server, ignored", ip, port);
      return false;
    }
    // The answer is decoded with the initial key, the one the login request was serialized with.
    if (!m_codec.UnSerialize(packet, static_cast<unsigned>(len), m_bag, m_initialKey)) return false;
    unsigned char error = 0;
    m_bag.GetKey(kPSKeyError, error);
    if (error != 0) {
      // A server error starts over from the redirect step. The request is queued here and goes out
      // in the Flush below, while the method still returns false.
      ReLoginLocked(ob);
    } else {
      Bytes key;
      const bool haveKey = m_bag.GetKey(30, key);
      // Checked before any session field changes, so a refused answer leaves the login state as it
      // was.
      if (haveKey && key.size() != static_cast<size_t>(kKeyLen)) {
        LOG_AT(LOG_ERROR, "login answer with a session key of %lu bytes, refused",
               static_cast<unsigned long>(key.size()));
        return false;
      }
      uint32_t uin = 0;
      m_bag.GetKey(kPSKeyUin, uin);
      m_headerUin = uin;
      m_sessionUin = uin;
      if (haveKey) m_sessionKey = key;
      uint16_t hb = 0;
      if (m_bag.GetKey(31, hb)) m_heartbeatInterval = static_cast<uint8_t>(hb);
      // Without key 31 the previous interval is handed out. The caller's variable is written only
      // when the login succeeds.
      interval = m_heartbeatInterval;
      uint32_t pub = 0;
      uint16_t pubPort = 0;
      m_bag.GetKey(78, pub);
      m_bag.GetKey(79, pubPort);
      m_publicIP = pub;
      m_publicPort = pubPort;
      LOG_AT(LOG_INFO, "PS返回本地IP端口信息%s:%d", HostOrderText(pub).c_str(),
             static_cast<int>(pubPort));
      m_loggedIn = true;
      m_local.uin = m_sessionUin;
      // The same address is kept in two forms: host order in m_publicIP and network order in
      // m_local.
      m_local.outerIP = p2pbytes::Swap32(pub);
      m_local.outerPort = p2pbytes::Swap16(pubPort);
      static const uint32_t kZero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      // The first heartbeat follows at once with zero counters. It uses the number and key stored
      // above, so it has to come after them.
      HeartBeatLocked(ob, kZero, false);
      result = true;
    }
  }
  Flush(ob);
  return result;
}

// ---- heartbeat ----

int CP2SLoginChannel::DoHeartBeat(const uint32_t counters[8], bool uploadLimited) {
  Outbox ob;
  {
    publiclib::AutoLock lock(m_lock);
    HeartBeatLocked(ob, counters, uploadLimited);
  }
  Flush(ob);
  return 1;
}

int CP2SLoginChannel::HeartBeatLocked(Outbox& ob, const uint32_t counters[8], bool uploadLimited) {
  m_bag.Clear();
  CP2PProtocol::SetHeader(m_bag, kPSCmdHeartBeat30, m_headerUin,
                          static_cast<unsigned short>(kChannelId), 0);
  m_bag.SetKey(54, m_sessionUin);
  for (unsigned int k : {49u, 50u, 51u, 86u, 87u, 88u}) m_bag.SetKey(k, static_cast<uint16_t>(0));
  m_bag.SetKey(52, static_cast<uint8_t>(0));
  m_bag.SetKey(53, static_cast<uint8_t>(0));
  m_bag.SetKey(85, static_cast<uint8_t>(5));
  // Mode 6 makes the writer demand keys 59 and 60, so it is chosen only when both address and port
  // are known.
  if (m_punchServer.ip != 0 && m_punchServer.port != 0) {
    m_bag.SetKey(0x13002, static_cast<uint8_t>(6));
    m_bag.SetKey(59, m_punchServer.ip);
    m_bag.SetKey(60, m_punchServer.port);
  } else {
    m_bag.SetKey(0x13002, static_cast<uint8_t>(0));
  }
  // With a count of 0 the writer does not ask for the two lists behind it.
  m_bag.SetKey(0x13006, static_cast<uint8_t>(0));
  m_bag.SetKey(0x13009, static_cast<uint8_t>(0));
  // The writer sends the eight counters only behind tag 102, and the upload-limit byte only behind
  // 105 in key 0x3000.
  m_bag.SetKey(0x1000, static_cast<uint8_t>(102));
  for (unsigned int i = 0; i < 8; ++i) m_bag.SetKey(0x1001 + i, counters[i]);
  m_bag.SetKey(0x2000, static_cast<uint8_t>(0));
  m_bag.SetKey(0x3000, static_cast<uint8_t>(105));
  m_bag.SetKey(0x3001, static_cast<uint8_t>(uploadLimited ? 1 : 0));

  static const char* const kCounterLogs[8] = {
      "PS心跳请求上报Http下载量:%d",     "PS心跳请求上报Http下载速度:%d",
      "PS心跳请求上报P2P下载量:%d",      "PS心跳请求上报P2P下载速度:%d",
      "PS心跳请求上报P2P上传量:%d",      "PS心跳请求上报P2P上传速度:%d",
      "PS心跳请求上报Http重复下载量:%d", "PS心跳请求上报P2P重复下载量:%d"};
  for (int i = 0; i < 8; ++i) LOG_AT(LOG_INFO, kCounterLogs[i], static_cast<int>(counters[i]));
  LOG_AT(LOG_INFO, uploadLimited ? "PS心跳请求上报isUploadLimit is true"
                                 : "PS心跳请求上报isUploadLimit is false");

  CStreamPack packet;
  const unsigned char* key = m_sessionKey.empty() ? nullptr : m_sessionKey.data();
  if (m_codec.Serialize(m_bag, packet, key))
    QueueOut(ob, m_current, packet);
  else
    LOG_AT(LOG_ERROR, "PS心跳请求包序列化出错");

  // Judges the previous heartbeat, so it must run before the send time is renewed. Sent at 100 and
  // answered at 101, the counter goes to 0; sent at 160 with no answer, the call at 220 finds 101
  // < 160 and counts one miss.
  if (m_heartbeatAnswerTime < m_heartbeatSendTime) {
    ++mHeartBeatTimeoutCounter;
    LOG_AT(LOG_ERROR, "PS心跳保持超时,mHeartBeatTimeoutCounter=%d",
           static_cast<int>(mHeartBeatTimeoutCounter));
  } else {
    mHeartBeatTimeoutCounter = 0;
  }
  m_heartbeatSendTime = Now();
  LOG_AT(LOG_INFO, "PS发送心跳保持请求");
  return 1;
}

int CP2SLoginChannel::OnHeartBeatRsp(const char* ip, unsigned short port, const char* packet,
                                     int len) {
  if (ip == nullptr || packet == nullptr || len <= 0) return 1;
  Outbox ob;
  {
    publiclib::AutoLock lock(m_lock);
    if (!FromCurrentServer(ip, port)) {
      LOG_AT(LOG_DEBUG, "heartbeat answer from %s:%d, not the current peer server, ignored", ip,
             port);
      return 1;
    }
    // The fields are not used; an answer that does not decode still counts.
    const unsigned char* key = m_sessionKey.empty() ? nullptr : m_sessionKey.data();
    m_codec.UnSerialize(packet, static_cast<unsigned>(len), m_bag, key);
    // Gives a report that could not go out earlier another chance; once it has been reported, the
    // call does nothing.
    ReportCommonInfoLocked(ob);
    // This time is what lets the next heartbeat clear the miss counter.
    m_heartbeatAnswerTime = Now();
    LOG_AT(LOG_INFO, "PS心跳保持请求返回");
  }
  Flush(ob);
  return 1;
}

bool CP2SLoginChannel::CheckHeartBeatTimeout() {
  publiclib::AutoLock lock(m_lock);
  if (mHeartBeatTimeoutCounter >= kHeartbeatMissLimit) {
    // The mark makes DoLogout return false until the state is reset. Logging in again is left to
    // the caller.
    m_timedOut = true;
    return true;
  }
  return false;
}

// ---- reset, relogin, logout ----

void CP2SLoginChannel::ResetLoginStatus() {
  publiclib::AutoLock lock(m_lock);
  ResetLocked();
}

// Returns the session to its start under the caller's lock. The redirect servers, STUN result,
// session key and reported ids are kept.
void CP2SLoginChannel::ResetLocked() {
  m_redirected = false;
  m_infoReported = false;
  m_loggedIn = false;
  m_timedOut = false;
  // With address 0 nothing is sent to the old server and no answer from it is accepted.
  m_current.ip = 0;
  m_redirectIndex = m_redirectCount = m_loginIndex = m_loginCount = 0;
  m_loginCursor = m_cursorA = m_cursorB = 0;
  m_heartbeatSendTime = m_heartbeatAnswerTime = mHeartBeatTimeoutCounter = 0;
}

int CP2SLoginChannel::DoReLogin() {
  Outbox ob;
  {
    publiclib::AutoLock lock(m_lock);
    ReLoginLocked(ob);
  }
  Flush(ob);
  return 1;
}

int CP2SLoginChannel::ReLoginLocked(Outbox& ob) {
  LOG_AT(LOG_ERROR, "重新登录PS,mHeartBeatTimeoutCounter=%d",
         static_cast<int>(mHeartBeatTimeoutCounter));
  // The reset comes first because it clears the server index, so the request goes to the first
  // redirect server again.
  ResetLocked();
  RequestRedirectLocked(ob);
  return 1;
}

bool CP2SLoginChannel::DoLogout() {
  Outbox ob;
  {
    publiclib::AutoLock lock(m_lock);
    if (m_timedOut) return false;
    m_bag.Clear();
    CP2PProtocol::SetHeader(m_bag, kPSCmdLogout29, m_headerUin,
                            static_cast<unsigned short>(kChannelId), 0);
    m_bag.SetKey(54, m_headerUin);
    if (m_sessionKey.empty()) return false;
    CStreamPack packet;
    if (!m_codec.Serialize(m_bag, packet, m_sessionKey.data())) return false;
    // Queued before the reset, which clears the current address; afterwards QueueOut would drop
    // the packet.
    QueueOut(ob, m_current, packet);
    LOG_AT(LOG_INFO, "PS Logout success");
    ResetLocked();
  }
  Flush(ob);
  return true;
}

// ---- reports and seed queries ----

void CP2SLoginChannel::DoReportCommonInfo() {
  Outbox ob;
  {
    publiclib::AutoLock lock(m_lock);
    ReportCommonInfoLocked(ob);
  }
  Flush(ob);
}

void CP2SLoginChannel::ReportCommonInfoLocked(Outbox& ob) {
  // Needs a finished STUN test and a session key, and runs once until ResetLocked clears
  // m_infoReported. It can therefore be called from several places without sending twice.
  if (!m_stunDone || m_infoReported || m_sessionKey.empty()) return;
  m_infoReported = true;  // once per session, even when it cannot go out
  m_bag.Clear();
  CP2PProtocol::SetHeader(m_bag, kPSCmdReportInfo34, m_headerUin,
                          static_cast<unsigned short>(kChannelId), 0);
  m_bag.SetKey(0x13026, kReportKindInfo);
  SetAddressKeys(m_bag);
  CStreamPack packet;
  if (m_codec.Serialize(m_bag, packet, m_sessionKey.data()))
    QueueOut(ob, m_current, packet);
  else
    LOG_AT(LOG_ERROR, "report information could not be built, not sent");
}

void CP2SLoginChannel::DoReportFileID(const std::vector<unsigned int>& ids) {
  Outbox ob;
  {
    publiclib::AutoLock lock(m_lock);
    if (m_sessionKey.empty()) return;
    std::vector<uint32_t> current;
    current.reserve(ids.size());
    // Ids are compared and stored in swapped form, so the sorted order is not numeric: 256
    // (0x00010000) comes before 1 (0x01000000).
    for (unsigned int id : ids) current.push_back(p2pbytes::Swap32(id));
    std::sort(current.begin(), current.end());
    std::sort(m_reportedIds.begin(), m_reportedIds.end());
    // Both lists are sorted, so the same ids in another order count as unchanged and nothing is
    // sent.
    if (current == m_reportedIds) {
      LOG_AT(LOG_INFO,
             "[CP2SLoginChannel] ReportFileIDToPS(), file ids not changed, do not report\n");
      return;
    }
    std::vector<uint32_t> removed;
    // Removed ids are those reported before and now gone. The other list holds all current ids and
    // not just the new ones.
    for (uint32_t id : m_reportedIds)
      if (!std::binary_search(current.begin(), current.end(), id)) removed.push_back(id);
    for (uint32_t id : current)
      LOG_AT(LOG_INFO, "[CP2SLoginChannel] ReportFileIDToPS(), fileID:%u\n", p2pbytes::Swap32(id));
    if (!removed.empty()) {
      LOG_AT(LOG_INFO, "[CP2SLoginChannel] ReportFileIDToPS(), del fileIDs:\r\n");
      for (uint32_t id : removed) LOG_AT(LOG_INFO, "%d\t", static_cast<int>(p2pbytes::Swap32(id)));
    }
    // Each count is sent as one byte, so both lists are limited before the keys are set.
    const size_t nCur = std::min(current.size(), kMaxReportedIds);
    const size_t nDel = std::min(removed.size(), kMaxReportedIds);
    if (nCur < current.size() || nDel < removed.size())
      LOG_AT(LOG_WARN,
             "[CP2SLoginChannel] ReportFileIDToPS(), %lu current and %lu removed ids, each list "
             "cut to its first %lu",
             static_cast<unsigned long>(current.size()), static_cast<unsigned long>(removed.size()),
             static_cast<unsigned long>(kMaxReportedIds));
    m_bag.Clear();
    CP2PProtocol::SetHeader(m_bag, kPSCmdReportFileID35, m_sessionUin,
                            static_cast<unsigned short>(kChannelId), 0);
    m_bag.SetKey(kPSKeyStamp, Now());
    m_bag.SetKey(54, m_sessionUin);
    m_bag.SetKey(91, static_cast<uint8_t>(nDel));
    m_bag.SetKey(92, IdBytes(removed, nDel));
    m_bag.SetKey(89, static_cast<uint8_t>(nCur));
    m_bag.SetKey(90, IdBytes(current, nCur));
    // The writer requires one uint32 per current id in key 93, and zeros are sent for them.
    m_bag.SetKey(93, Bytes(4 * nCur, 0));
    CStreamPack packet;
    // The reported set moves on only when the report goes out.
    if (m_codec.Serialize(m_bag, packet, m_sessionKey.data()) && QueueOut(ob, m_current, packet))
      m_reportedIds.swap(current);
    else
      LOG_AT(LOG_ERROR, "[CP2SLoginChannel] ReportFileIDToPS(), report not sent");
  }
  Flush(ob);
}

void CP2SLoginChannel::SeedFanOut(Outbox& ob, const std::vector<Server>& list, uint32_t& cursor,
                                  bool compare, const CStreamPack& packet, unsigned short serial) {
  if (list.empty()) return;
  for (int round = 0; round < 2; ++round) {
    const uint32_t c = cursor % static_cast<uint32_t>(list.size());
    const Server& s = list[c];
    const bool same = s.ip == m_current.ip && s.port == m_current.port;
    // Without the comparison the two rounds simply go around the list: three servers and cursor 2
    // send to 2 and then 0, and leave the cursor at 1 for the next query.
    if (!compare) {
      QueueOut(ob, s, packet, true, serial);
      cursor = (c + 1) % static_cast<uint32_t>(list.size());
    } else if (!same) {
      QueueOut(ob, s, packet, true, serial);
      // May equal the list size; the modulo at the start of a round brings it back into range.
      cursor = c + 1;
    } else {
      cursor = c;
    }
  }
}

bool CP2SLoginChannel::DoQrySeed(unsigned short serial, unsigned int fileId, bool allServers) {
  Outbox ob;
  {
    publiclib::AutoLock lock(m_lock);
    // False means only that login or STUN is not done yet. A file id of 0 and a packet that could
    // not be built return true as well.
    if (!m_loggedIn || !m_stunDone) return false;
    if (fileId == 0) return true;
    m_bag.Clear();
    CP2PProtocol::SetHeader(m_bag, kPSCmdQrySeedNotLogin, m_headerUin, serial, 0);
    m_bag.SetKey(48, 0);
    m_bag.SetKey(38, 0u);
    m_bag.SetKey(12, p2pbytes::Swap32(fileId));
    m_bag.SetKey(0x1302B, 0u);
    m_bag.SetKey(101, static_cast<int>(kQueryTag));
    CStreamPack packet;
    if (!m_codec.Serialize(m_bag, packet, m_initialKey)) return true;
    // Marked as a seed query so that Flush reports the serial and server to the observer.
    QueueOut(ob, m_current, packet, true, serial);
    SeedFanOut(ob, m_loginServers, m_loginCursor, true, packet, serial);
    // List A is asked only on request, while the further login servers and list B take part in
    // each query.
    if (allServers) SeedFanOut(ob, m_seedServersA, m_cursorA, false, packet, serial);
    SeedFanOut(ob, m_seedServersB, m_cursorB, true, packet, serial);
  }
  Flush(ob);
  return true;
}

// ---- getters ----

std::vector<unsigned char> CP2SLoginChannel::GetKey() {
  publiclib::AutoLock lock(m_lock);
  return m_sessionKey;
}

STCPeerInfo CP2SLoginChannel::GetLocalNetInfo() {
  publiclib::AutoLock lock(m_lock);
  STCPeerInfo info = m_local;
  // The number comes from the session; the rest is a copy, so later changes do not reach the
  // caller.
  info.uin = m_sessionUin;
  return info;
}

uint32_t CP2SLoginChannel::GetUin() {
  publiclib::AutoLock lock(m_lock);
  return m_sessionUin;
}

uint32_t CP2SLoginChannel::GetLocalOutIP() {
  publiclib::AutoLock lock(m_lock);
  // In host order, unlike outerIP in GetLocalNetInfo.
  return m_publicIP;
}

int CP2SLoginChannel::GetNat() {
  publiclib::AutoLock lock(m_lock);
  return m_local.NatType();
}

bool CP2SLoginChannel::IsLoginOK() {
  publiclib::AutoLock lock(m_lock);
  return m_loggedIn;
}

bool CP2SLoginChannel::IsRedirected() {
  publiclib::AutoLock lock(m_lock);
  return m_redirected;
}

bool CP2SLoginChannel::IsStunDone() {
  publiclib::AutoLock lock(m_lock);
  // Stays true across logins, since a reset does not clear it.
  return m_stunDone;
}

std::string CP2SLoginChannel::getLoginPSIP() {
  publiclib::AutoLock lock(m_lock);
  // The server last sent a login request, whether or not it answered; a reset leaves the text in
  // place.
  return m_loginServerText;
}

std::vector<std::string> CP2SLoginChannel::GetRedirectServers() {
  publiclib::AutoLock lock(m_lock);
  return m_redirectServers;
}

uint32_t CP2SLoginChannel::HeartbeatTimeoutCounter() {
  publiclib::AutoLock lock(m_lock);
  return mHeartBeatTimeoutCounter;
}
