#include "p2p/p2pservice/psservice/CP2SLoginChannel.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "log/LogService.h"
#include "p2p/p2pservice/NetLayerAdapter.h"
#include "p2p/p2pservice/P2PByteOrder.h"
#include "p2p/p2pservice/P2PCommon.h"
#include "p2p/p2pservice/P2PConfig.h"
#include "p2p/p2pservice/psservice/CP2PProtocol.h"

CP2SLoginChannel::CP2SLoginChannel() : m_randomTag(static_cast<uint16_t>(rand())) {
  memset(m_initialKey, 0, sizeof(m_initialKey));
  const std::string& key = P2PConfig::OldPSInitialKey;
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

void CP2SLoginChannel::SetP2PNetSPInfo(const STCClientNetInfo& info) {
  publiclib::AutoLock lock(m_lock);
  m_punchServer = info;
}

STCClientNetInfo CP2SLoginChannel::GetP2PNetSPInfo() {
  publiclib::AutoLock lock(m_lock);
  return m_punchServer;
}

void CP2SLoginChannel::onStunComplete(const punchservice::stStunTestResult& result) {
  std::string lan;
  getLocalIP(lan);
  LOG_AT(LOG_INFO, "本地内网IP:%s", lan.c_str());
  struct in_addr addr;
  const uint32_t local = inet_pton(AF_INET, lan.c_str(), &addr) == 1 ? ntohl(addr.s_addr) : 0;
  publiclib::AutoLock lock(m_lock);
  const unsigned short port = m_adapter != nullptr ? m_adapter->GetLocalPort() : 0;
  m_local.flags = static_cast<uint8_t>((m_local.flags & ~0x1Cu) | ((result.ucNatType & 7u) << 2));
  m_local.innerIP = p2pbytes::Swap32(local);
  m_local.innerPort = p2pbytes::Swap16(port);
  m_stunDone = true;
}

int CP2SLoginChannel::TestPunch(uint32_t address, uint16_t port, uint16_t serial) {
  CP2PProtocol codec;
  CP2PProtocol::Bag bag;
  CP2PProtocol::SetHeader(bag, kPSCmdHello, GetUin(), serial, 0);
  CStreamPack packet;
  if (!codec.Serialize(bag, packet, nullptr)) return 1;
  for (int i = 0; i < kHelloRepeat; ++i)
    SendOut(packet.GetBuffer(), packet.GetLength(), address, p2pbytes::Swap16(port));
  return 1;
}

int CP2SLoginChannel::SendData(const char* ip, unsigned short port, const char* packet, int len) {
  NetLayerAdapter* adapter;
  {
    publiclib::AutoLock lock(m_lock);
    adapter = m_adapter;
  }
  if (adapter == nullptr || packet == nullptr || len <= 0 || len > kMaxFramedPacket) return 1;
  char frame[3 + kMaxFramedPacket];
  frame[0] = static_cast<char>(0xFE);
  p2pbytes::StoreLE16(reinterpret_cast<unsigned char*>(frame + 1), static_cast<uint32_t>(len));
  memcpy(frame + 3, packet, static_cast<size_t>(len));
  adapter->UDP_SendtoData(ip, port, frame, len + 3);
  return 1;
}

int CP2SLoginChannel::SendOut(const char* packet, int len, uint32_t address, unsigned short port) {
  const std::string text = NetOrderIPText(address);
  return SendData(text.c_str(), port, packet, len);
}

STCPeerInfo CP2SLoginChannel::GetLocalNetInfo() {
  publiclib::AutoLock lock(m_lock);
  STCPeerInfo info = m_local;
  info.uin = m_sessionUin;
  return info;
}

uint32_t CP2SLoginChannel::GetUin() {
  publiclib::AutoLock lock(m_lock);
  return m_sessionUin;
}

uint32_t CP2SLoginChannel::GetLocalOutIP() {
  publiclib::AutoLock lock(m_lock);
  return m_publicIP;
}

int CP2SLoginChannel::GetNat() {
  publiclib::AutoLock lock(m_lock);
  return m_local.NatType();
}

bool CP2SLoginChannel::IsStunDone() {
  publiclib::AutoLock lock(m_lock);
  return m_stunDone;
}

std::string CP2SLoginChannel::getLoginPSIP() {
  publiclib::AutoLock lock(m_lock);
  return m_loginServerText;
}
