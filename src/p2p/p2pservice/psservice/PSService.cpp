/*
 * Keeps a login session with the old peer server alive from two sides. Timer ticks push it forward
 * through redirect, login and heartbeat, while received datagrams are checked for framing and
 * passed to the login channel, whose state decides what the next tick does. The two sides share
 * that channel and the heartbeat interval, which a login answer can change; the tick and back-off
 * counters belong to the timer path alone. The remaining calls forward to the channel and fall
 * back to a neutral value while Init has not created it.
 */
#include "p2p/p2pservice/psservice/PSService.h"

#include <algorithm>
#include <new>

#include "log/LogService.h"
#include "p2p/p2pservice/base/P2PByteOrder.h"

namespace {
// Frame byte, little-endian length, then the packet, whose command is at 6.
const int kFrameLen = 3;
const int kCommandOffset = 6;
}  // namespace

PSService::PSService() {}

PSService::~PSService() { m_timer.Stop(); }

int PSService::Init(NetLayerAdapter* adapter, const std::string& mainHost,
                    const std::string& backupHost, int interval) {
  m_heartbeatInterval.store(interval);
  // A repeated Init keeps the existing channel and only initialises it again, so a pointer from
  // GetChannel stays valid. The non-throwing new turns an allocation failure into result 3.
  if (m_channel == nullptr) m_channel.reset(new (std::nothrow) CP2SLoginChannel());
  if (m_channel == nullptr) return 3;
  m_channel->Init(adapter, mainHost, backupHost);
  return 0;
}

int PSService::StartService() {
  m_timer.Start(this, &PSService::OnTimer, kTimerPeriodMs);
  return 0;
}

int PSService::StopService() {
  // The timer goes first: a tick that found the login gone after the logout would log in again.
  m_timer.Stop();
  if (m_channel != nullptr) m_channel->DoLogout();
  return 0;
}

void PSService::OnTimer(int, int) {
  if (++m_ticks >= kCheckEveryTicks) {
    CheckPSDelay();
    m_ticks = 0;
  }
  // Comparing with >= lets a shortened interval act on the next tick: with 15 ticks counted, a
  // change from 20 to 10 sends the heartbeat at once.
  if (++m_heartbeatTicks >= m_heartbeatInterval.load()) {
    DoPSHeartBeat();
    m_heartbeatTicks = 0;
  }
}

int PSService::CheckPSDelay() {
  if (m_channel == nullptr) return 0;
  // The session has two stages: a redirect must name a server before a login is tried. A heartbeat
  // timeout resets the back-off, so a search for a new server starts again with the free checks.
  if (m_channel->IsRedirected()) {
    if (!m_channel->IsLoginOK()) {
      m_channel->DoLogin();
    } else if (m_channel->CheckHeartBeatTimeout()) {
      m_redirectAttempts = 0;
      m_redirectBackoff = 1;
      m_channel->DoReLogin();
    }
    return 0;
  }
  const int before = m_redirectAttempts++;
  if (m_redirectAttempts <= kFreeRedirectChecks) {
    m_channel->DoRequestRedirect();
  } else if (m_redirectBackoff > 0) {
    --m_redirectBackoff;
  } else {
    // The back-off is 0 in this branch, so the new wait is the number of earlier checks minus 3,
    // at most 10. Checks 1 to 6 ask each time, check 7 uses up the initial 1, and check 8 asks and
    // sets 7 - 3 = 4. Checks 9 to 12 count that down, check 13 asks and sets 9, and from check 23
    // on the wait stays at 10.
    m_redirectBackoff = std::min(before + m_redirectBackoff - 3, kMaxBackoff);
    m_channel->DoRequestRedirect();
  }
  return 0;
}

int PSService::DoPSHeartBeat() {
  static const uint32_t kZero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (m_channel != nullptr) m_channel->DoHeartBeat(kZero, false);
  return 0;
}

bool PSService::UDP_RecvDataResult(const char* ip, unsigned short port, const char* data, int len,
                                   bool& loginOK) {
  if (m_channel == nullptr || ip == nullptr || data == nullptr || len <= kCommandOffset)
    return false;
  const uint32_t framed = p2pbytes::LoadLE16(reinterpret_cast<const unsigned char*>(data + 1));
  // The length counts the packet without its three frame bytes, so a 20-byte datagram must carry
  // 17. The length test above has already made the command byte readable.
  if (framed != static_cast<uint32_t>(len - kFrameLen)) return false;
  try {
    m_channel->ParseMOXProtocol(data, len);
    const char* packet = data + kFrameLen;
    const int plen = len - kFrameLen;
    // The cast matters where char is signed: command 133 would otherwise read as -123 and match no
    // case.
    switch (static_cast<unsigned char>(data[kCommandOffset])) {
      case kPSCmdLoginRsp: {
        int interval = 0;
        // loginOK is only ever raised here, so the caller must clear it beforehand. The interval
        // is taken over even when the login is not accepted, provided it is positive.
        if (m_channel->OnLoginRsp(ip, port, packet, plen, interval)) loginOK = true;
        if (interval > 0) m_heartbeatInterval.store(interval);
        return true;
      }
      case kPSCmdRedirectRsp:
        m_channel->OnRedirect(ip, port, packet, plen);
        return true;
      case kPSCmdHeartBeatRsp:
        m_channel->OnHeartBeatRsp(ip, port, packet, plen);
        return true;
      case kPSCmdReportInfoRsp:
        m_channel->OnReportCommonInfoRsp(ip, port, packet, plen);
        return true;
      case kPSCmdReportFileIDRsp:
        m_channel->OnReportFileIDResp();
        return true;
      default:
        return false;
    }
  } catch (...) {
    // An exception ends here instead of reaching the receive thread, and the datagram still counts
    // as handled.
    LOG_AT(LOG_ERROR, "old peer-server answer from %s:%d could not be handled", ip, port);
    return true;
  }
}

int PSService::ReportFileID(std::vector<unsigned int>& ids) {
  if (m_channel != nullptr) m_channel->DoReportFileID(ids);
  return 0;
}

int PSService::QuerySeed(unsigned short serial, unsigned int fileId, bool allServers) {
  if (m_channel != nullptr) m_channel->DoQrySeed(serial, fileId, allServers);
  return 0;
}

void PSService::SetSeedQueryObserver(CP2SLoginChannel::SeedQueryObserver observer) {
  // An observer set before Init is dropped, not remembered for the channel created later.
  if (m_channel != nullptr) m_channel->SetSeedQueryObserver(observer);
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

bool PSService::DoLogout() { return m_channel != nullptr && m_channel->DoLogout(); }

uint32_t PSService::GetUin() { return m_channel != nullptr ? m_channel->GetUin() : 0; }

bool PSService::IsLoginOK() { return m_channel != nullptr && m_channel->IsLoginOK(); }

uint32_t PSService::GetLocalOutIP() {
  return m_channel != nullptr ? m_channel->GetLocalOutIP() : 0;
}

// The 0 given without a channel has the same value as TNAT_OPEN, so it does not tell a caller that
// the type is unknown.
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
