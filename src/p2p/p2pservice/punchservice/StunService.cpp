/*
 * Finds out the NAT type in the background and keeps the last record on disk. Init stores the
 * settings and starts a thread on run, which lists the local addresses, calls TestNatType,
 * publishes success through m_complete and hands the record of GetNatInfo to the callback.
 * TestNatType resolves the host, runs stunNatType, translates its answer with MapNatType and
 * writes the cache file. GetNatInfo chooses between the record in memory and that file by
 * m_complete. The loop ends after a successful pass or once Stop has raised the flag.
 */
#include "p2p/p2pservice/punchservice/StunService.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "log/LogService.h"
#include "p2p/p2pservice/punchservice/NatSocket.h"
#include "p2p/p2pservice/punchservice/StunNatType.h"
#include "publiclib/network/Dns.h"

namespace punchservice {

namespace {
// The result lines carry the path of the header that defines the record.
const char* const kDefsPath = "src/p2p/p2pservice/punchservice/PunchDefs.h";
}  // namespace

const char* const CStunService::DefaultCacheFile = "/sdcard/stun.ini";
std::atomic<unsigned> CStunService::RetryIntervalMs{600000};
CStunService* CStunService::m_pInstance = nullptr;
MMutex CStunService::m_Mutex;
MSemaphore CStunService::m_StopSemaphore;

// The lock covers both the test and the creation, so two first callers get the same object. After
// a failed allocation the pointer stays null and the next call tries again.
CStunService* CStunService::GetInstance() {
  MAutoLock lock(m_Mutex);
  if (m_pInstance == nullptr) m_pInstance = new (std::nothrow) CStunService();
  return m_pInstance;
}

void CStunService::Destroy() {
  MAutoLock lock(m_Mutex);
  delete m_pInstance;
  m_pInstance = nullptr;
}

CStunService::~CStunService() {
  if (m_thread != nullptr) {
    Stop();
    Wait(0);
  }
}

bool CStunService::Init(const std::string& cachePath, stNetAddrInfo& stunServer,
                        CStunCallback* callback) {
  LOG_AT(LOG_INFO, "CStunService::Init CacheFilePathName=%s,stun server:%s:%d.[stun&punch]\n",
         cachePath.c_str(), stunServer.strHost.c_str(), stunServer.usPort);
  MAutoLock lock(m_Mutex);
  if (m_initialised) {
    LOG_AT(LOG_ERROR, "Already init CStunService！[stun&punch]\n");
    return false;
  }
  // Set ahead of the host check, so a rejected host uses up the single initialisation as well.
  m_initialised = true;
  m_cachePath = cachePath;
  m_stunPort = stunServer.usPort;
  m_sourcePort = DefaultSourcePort;
  if (stunServer.strHost.empty() || stunServer.strHost.size() > sizeof(m_stunHost) - 1) {
    LOG_AT(LOG_ERROR, "Domain error:%s[stun&punch]\n", stunServer.strHost.c_str());
    return false;
  }
  // The extra byte is the NUL; the check above leaves room for it, as 63 characters fill the
  // 64-byte buffer exactly.
  memcpy(m_stunHost, stunServer.strHost.c_str(), stunServer.strHost.size() + 1);
  m_callback = callback;
  // The new thread reads the host, port, cache path and callback without taking the lock, so they
  // all have to be in place before start.
  m_thread = new (std::nothrow) Thread(this);
  if (m_thread == nullptr) {
    LOG_AT(LOG_ERROR, "Failed to create thread![stun&punch]\n");
    return false;
  }
  if (!m_thread->start(nullptr)) LOG_AT(LOG_ERROR, "Failed to create thread![stun&punch]\n");
  return true;
}

// The flag is raised before the post, so a loop woken from its retry wait already sees it. A post
// that comes before the wait is not lost, because the semaphore keeps it.
void CStunService::Stop() {
  m_stop.store(true);
  m_StopSemaphore.post();
}

// After a timed join the thread may still be running. Its object is then kept, so that a later
// call can join it again.
void CStunService::Wait(unsigned ms) {
  if (m_thread == nullptr) return;
  m_thread->join(ms);
  if (m_thread->getState() == Thread::STATE_FINISHED) {
    delete m_thread;
    m_thread = nullptr;
  }
}

int CStunService::GetLocalIpList() {
  std::vector<stNetInfo> list;
  const uint32_t rc = getLocalNetInfo(list);
  if (rc != 0) {
    LOG_AT(LOG_ERROR, "Failed to get local net info!ret=%d[stun&punch]\n", static_cast<int>(rc));
    return static_cast<int>(rc);
  }
  for (const stNetInfo& info : list) {
    LOG_AT(LOG_INFO, "localip:%s\n", info.strLocalIP.c_str());
    const uint32_t ip = inet_addr(info.strLocalIP.c_str());
    // inet_addr gives INADDR_NONE for text it cannot parse, and 0 is the wildcard address; neither
    // names a local interface.
    if (ip != 0 && ip != INADDR_NONE) {
      StStunTestIPList entry;
      entry.uiIP = ip;
      m_localIpList.push_back(entry);
    }
  }
  if (m_localIpList.empty()) {
    LOG_AT(LOG_ERROR, "No valid ip![stun&punch]\n");
    return STUN_RESULT_NO_LOCAL_IP;
  }
  return 0;
}

// Several answers share a coarse type and differ in the rest: a symmetric firewall is
// TNAT_SYMMETRIC like a symmetric NAT, but with detail 6 instead of 5. Blocked, failed and stopped
// tests are all TNAT_UNKNOWN and are told apart by their code. A value outside the enum, such as
// 2, ends in the default with detail 255.
CStunService::NatTypeMapping CStunService::MapNatType(int stype) {
  switch (stype) {
    case STUN_NAT_OPEN:
      return {TNAT_OPEN, 1, STUN_RESULT_OK};
    case STUN_NAT_FULL_CONE:
      return {TNAT_FULL_CONE, 2, STUN_RESULT_OK};
    case STUN_NAT_RESTRICTED:
      return {TNAT_RESTRICTED, 3, STUN_RESULT_OK};
    case STUN_NAT_PORT_RESTRICTED:
      return {TNAT_PORT_RESTRICTED, 4, STUN_RESULT_OK};
    case STUN_NAT_SYMMETRIC:
      return {TNAT_SYMMETRIC, 5, STUN_RESULT_OK};
    case STUN_NAT_SYMMETRIC_FIREWALL:
      return {TNAT_SYMMETRIC, 6, STUN_RESULT_OK};
    case STUN_NAT_BLOCKED:
      return {TNAT_UNKNOWN, 7, STUN_RESULT_BLOCKED};
    case STUN_NAT_FAILURE:
      return {TNAT_UNKNOWN, 8, STUN_RESULT_SOCKET_FAILURE};
    case STUN_NAT_STOPPED:
      // A stopped test measured nothing.
      return {TNAT_UNKNOWN, 255, STUN_RESULT_STOPPED};
    default:
      return {TNAT_UNKNOWN, 255, STUN_RESULT_UNKNOWN};
  }
}

int CStunService::TestNatType(uint32_t localIp) {
  m_preservePort = false;
  m_hairpin = false;
  m_localIp = localIp;
  m_lastResultCode = STUN_RESULT_UNKNOWN;
  // Starts from a fresh record, so nothing of an earlier attempt remains in it when this one
  // returns early.
  m_result = stStunTestResult();
  m_result.ucNatType = 0;
  m_result.ucDetailNatType = 0;

  std::vector<unsigned> addrs;
  if (publiclib::Dns::Resolve(m_stunHost, addrs) == 0) {
    LOG_AT(LOG_ERROR, "Failed to gethostbyname,errno=%d[stun&punch]\n", errno);
    m_lastResultCode = STUN_RESULT_NO_HOST;
    return STUN_RESULT_NO_HOST;
  }
  StunAddress4 dest;
  // Only the first resolved address is tested; the others are not tried.
  dest.addr = addrs[0];
  dest.port = m_stunPort;
  LOG_AT(LOG_ERROR, "gethostbyname complete.ip=%u,port=%d.[stun&punch]\n", dest.addr, dest.port);

  // Used in both directions: it carries the interface to bind into stunNatType and comes back with
  // the public address, which is why the public fields of the record are read from it below.
  StunAddress4 src;
  src.addr = m_localIp;
  src.port = static_cast<uint16_t>(m_sourcePort);
  StunAddress4 spare = {0, 0};
  const NatType stype = stunNatType(dest, m_verbose, &m_preservePort, &m_hairpin, m_sourcePort,
                                    &src, &spare, &m_stop);
  LOG_AT(LOG_INFO, "stunNatType complete,stype=%d[stun&punch]\n", static_cast<int>(stype));

  const NatTypeMapping mapped = MapNatType(stype);
  m_result.uiLocalIP = m_localIp;
  m_result.uiLocalPort = static_cast<uint32_t>(m_sourcePort);
  m_result.uiPublicIP = src.addr;
  m_result.uiPublicPort = src.port;
  m_result.ucNatType = mapped.natType;
  m_result.ucDetailNatType = mapped.detailNatType;
  m_result.bPreservePort = m_preservePort ? 1 : 0;
  m_result.bHairpin = m_hairpin ? 1 : 0;
  m_lastResultCode = mapped.code;

  // The record is written as its raw bytes and GetNatInfo reads it back the same way, so a change
  // to the layout of stStunTestResult makes existing cache files read wrongly. Failed tests that
  // got past name resolution are written too.
  FILE* f = fopen(m_cachePath.c_str(), "wb");
  if (f != nullptr) {
    if (fwrite(&m_result, sizeof(m_result), 1, f) != 1) {
      // Not reported: the next pass writes it again.
    }
    fclose(f);
  }
  return mapped.code;
}

// Takes m_Mutex itself, so run calls it only after leaving its own locked block.
stStunTestResult CStunService::GetNatInfo() {
  MAutoLock lock(m_Mutex);
  if (m_complete) {
    LOG_AT(LOG_INFO, "GetNatInfo,stunNatType complete,stype=%d[stun&punch]\n",
           m_lastReportedNatType);
    m_lastReportedNatType = m_result.ucNatType;
    return m_result;
  }
  stStunTestResult info;  // {0, 0, 0, 0, 5, 5, 0, 0}
  FILE* f = fopen(m_cachePath.c_str(), "rb");
  if (f != nullptr) {
    // A short file replaces only the bytes it holds.
    unsigned char raw[sizeof(info)];
    // The buffer starts out as the defaults. With the 20-byte record, a file of 8 bytes replaces
    // bytes 0 to 7 and leaves 8 to 19 at their defaults; an empty or missing file changes nothing.
    memcpy(raw, &info, sizeof(info));
    if (fread(raw, 1, sizeof(raw), f) > 0) memcpy(&info, raw, sizeof(info));
    fclose(f);
  }
  LOG_AT(LOG_INFO, "GetNatInfo,stunNatType not complete,stype=%d[stun&punch]\n", info.ucNatType);
  return info;
}

void CStunService::run(void*) {
  initNetwork();
  while (!m_stop.load()) {
    // GetLocalIpList only appends, so without this each retry would list the same addresses again.
    m_localIpList.clear();
    const int listed = GetLocalIpList();
    bool complete = false;
    // With an empty list no test runs, complete stays false and the pass is repeated later.
    for (const StStunTestIPList& entry : m_localIpList) {
      LOG_AT(LOG_INFO, "try to nat test ip:%d.[stun&punch]\n", static_cast<int>(entry.uiIP));
      const int tested = TestNatType(0);
      LOG_AT(LOG_INFO, "nat test result:%d.[stun&punch]\n", tested);
      if (tested == STUN_RESULT_OK) {
        complete = true;
        break;
      }
    }
    {
      // Published after the test has filled m_result and before GetNatInfo is called, so that a
      // successful pass reports the record in memory and not the file.
      MAutoLock lock(m_Mutex);
      m_complete = complete;
    }
    // The callback gets the listing's code with the record: a failed test
    // shows as TNAT_UNKNOWN in the record just written, a host that did not
    // resolve as the record an earlier run cached.
    const stStunTestResult info = GetNatInfo();
    if (m_callback != nullptr) m_callback->OnStunComplete(listed, info);
    if (complete && info.ucNatType < TNAT_UNKNOWN) {
      LOG_AT(LOG_INFO, "stun complete.[stun&punch]\n");
      LogService_Proxy_Log(LOG_INFO, kDefsPath, __LINE__, "Local IP: %s（内部ip)[stun&punch]\n",
                           ipToText(info.uiLocalIP).c_str());
      LogService_Proxy_Log(LOG_INFO, kDefsPath, __LINE__,
                           "Local port: %d（内部port）[stun&punch]\n",
                           static_cast<int>(info.uiLocalPort));
      LogService_Proxy_Log(LOG_INFO, kDefsPath, __LINE__,
                           "Public IP: %s（防火墙外看到的ip）[stun&punch]\n",
                           ipToText(info.uiPublicIP).c_str());
      LogService_Proxy_Log(LOG_INFO, kDefsPath, __LINE__,
                           "Public port: %d（防火墙外看到的port）[stun&punch]\n",
                           static_cast<int>(info.uiPublicPort));
      LogService_Proxy_Log(LOG_INFO, kDefsPath, __LINE__,
                           "ucNatType: %d（粗略的区分nat类型nat3,nat5,没有nat）[stun&punch]\n",
                           info.ucNatType);
      LogService_Proxy_Log(LOG_INFO, kDefsPath, __LINE__,
                           "ucDetailNatType: %d（详细的nat类型）[stun&punch]\n",
                           info.ucDetailNatType);
      LogService_Proxy_Log(LOG_INFO, kDefsPath, __LINE__,
                           "bPreservePort: %d（防火墙外的端口是否与本地端口一致）[stun&punch]\n",
                           info.bPreservePort);
      LogService_Proxy_Log(LOG_INFO, kDefsPath, __LINE__,
                           "bHairpin: %d（防火墙后的用户能否发送数据到同一防火墙后的不同的用户，"
                           "发送到其他用户的外部的ip和port）[stun&punch]\n",
                           info.bHairpin);
      // Success ends the thread, and m_result is not written by it again.
      break;
    }
    LOG_AT(LOG_ERROR, "Failed to stun,ret=%d[stun&punch]\n", listed);
    // The interval is read anew for each wait, so a changed value applies from the next one. The
    // post in Stop cuts the wait short, and the loop condition then ends the thread.
    m_StopSemaphore.wait(RetryIntervalMs.load());
  }
}

}  // namespace punchservice
