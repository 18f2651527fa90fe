#include "p2p/p2pservice/psservice/PSService.h"

#include <new>

PSService::PSService() {}

PSService::~PSService() { delete m_channel; }

int PSService::Init(NetLayerAdapter* adapter, const std::string& mainHost,
                    const std::string& backupHost, int interval) {
  m_heartbeatInterval = interval;
  if (m_channel == nullptr) m_channel = new (std::nothrow) CP2SLoginChannel();
  if (m_channel == nullptr) return 3;
  m_channel->Init(adapter, mainHost, backupHost);
  return 0;
}

void PSService::onStunComplete(const punchservice::stStunTestResult& result) {
  if (m_channel != nullptr) m_channel->onStunComplete(result);
}

void PSService::SetP2PNetSPInfo(const STCClientNetInfo& info) {
  if (m_channel != nullptr) m_channel->SetP2PNetSPInfo(info);
}

int PSService::TestPunch(uint32_t address, uint16_t port, uint32_t serial) {
  if (m_channel != nullptr) m_channel->TestPunch(address, port, static_cast<uint16_t>(serial));
  return 1;
}

uint32_t PSService::GetUin() { return m_channel != nullptr ? m_channel->GetUin() : 0; }

bool PSService::IsLoginOK() { return m_channel != nullptr && m_channel->IsLoginOK(); }

uint32_t PSService::GetLocalOutIP() {
  return m_channel != nullptr ? m_channel->GetLocalOutIP() : 0;
}

int PSService::GetNat() { return m_channel != nullptr ? m_channel->GetNat() : 0; }

STCPeerInfo PSService::getLocalNetInfo() {
  return m_channel != nullptr ? m_channel->GetLocalNetInfo() : STCPeerInfo();
}

const unsigned char* PSService::GetPublicKey() {
  return m_channel != nullptr ? m_channel->GetPublicKey() : nullptr;
}

std::string PSService::getLoginPSIP() {
  return m_channel != nullptr ? m_channel->getLoginPSIP() : std::string();
}

int PSService::getPSRelatedInfo(std::string& out) {
  return m_channel != nullptr ? m_channel->getPSRelatedInfo(out) : 0;
}
