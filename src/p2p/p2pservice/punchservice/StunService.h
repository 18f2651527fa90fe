// The STUN service: a singleton that runs the NAT-type test on a thread of
// its own, maps the answer to the coarse and detailed NAT types, keeps the
// result in a 20-byte cache file and reports it through CStunCallback on the
// test thread: the code of listing the local addresses with the record of
// GetNatInfo, so a pass whose host does not resolve still reports the type
// an earlier run cached. A pass that did not succeed is repeated
// RetryIntervalMs later (600 s) until one succeeds; Stop() ends the thread at
// its next wake-up or the running test. m_Mutex guards creation, Init and GetNatInfo; the stop
// flag is atomic. Log lines end with "[stun&punch]".
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "p2p/p2pservice/punchservice/MMutex.h"
#include "p2p/p2pservice/punchservice/PunchDefs.h"
#include "p2p/p2pservice/punchservice/Thread.h"

namespace punchservice {

struct StStunTestIPList {
  uint32_t uiIP = 0;  // network byte order, as inet_addr gives it
  uint8_t flag = 0;
};

class CStunService final : public Runnable {
 public:
  // Where the daemon keeps the last result.
  static const char* const DefaultCacheFile;   // "/sdcard/stun.ini"
  static const int DefaultSourcePort = 60001;  // the test also uses the next port
  // Wait between passes that did not succeed (ms).
  static std::atomic<unsigned> RetryIntervalMs;

  // Result codes of TestNatType.
  enum {
    STUN_RESULT_OK = 0,
    STUN_RESULT_NO_HOST = 11,
    STUN_RESULT_BLOCKED = 13,
    STUN_RESULT_SOCKET_FAILURE = 14,
    STUN_RESULT_UNKNOWN = 15,
    STUN_RESULT_STOPPED = 16,
  };
  // Result codes of GetLocalIpList besides 0 and getLocalNetInfo's own.
  enum { STUN_RESULT_NO_LOCAL_IP = 9 };

  // What one NAT-type test answer (a NatType of stunNatType) becomes: the
  // coarse type, the detailed type and the result code of TestNatType.
  struct NatTypeMapping {
    uint8_t natType;
    uint8_t detailNatType;
    int code;
  };
  static NatTypeMapping MapNatType(int stype);

  // The instance, created on first use; null when it cannot be allocated.
  static CStunService* GetInstance();
  static void Destroy();

  // Starts the test thread once per process. False when already initialised
  // (even after a failed first call), for a host text empty or longer than 63
  // characters, or when the thread object cannot be created.
  bool Init(const std::string& cachePath, stNetAddrInfo& stunServer, CStunCallback* callback);
  // One test bound to localIp (0: all interfaces); writes the cache file
  // unless the host did not resolve. 0, or a result code above.
  int TestNatType(uint32_t localIp);
  // The current result after a successful pass, else the cached record over
  // the defaults {0,0,0,0,5,5,0,0}.
  stStunTestResult GetNatInfo();
  // 0 when a local address was listed, 9 when none, else getLocalNetInfo's
  // failure code.
  int GetLocalIpList();
  void Stop();
  // Joins the thread (ms 0: until it ends) and deletes it once it ended.
  void Wait(unsigned ms);
  bool IsStopped() const { return m_stop.load(); }

  void run(void* arg) override;

 private:
  CStunService() = default;
  ~CStunService();

  static MMutex m_Mutex;
  static CStunService* m_pInstance GUARDED_BY(m_Mutex);
  static MSemaphore m_StopSemaphore;

  uint32_t m_localIp = 0;
  char m_stunHost[64] = {0};
  bool m_preservePort = false;
  bool m_hairpin = false;
  bool m_verbose = false;
  uint16_t m_stunPort = 0;
  int m_sourcePort = DefaultSourcePort;
  std::vector<StStunTestIPList> m_localIpList;
  // Written by the test thread only while m_complete is false (a complete
  // pass ends the thread), read by GetNatInfo only once it saw m_complete
  // under m_Mutex: the lock's hand-over orders the two.
  stStunTestResult m_result;
  int m_lastResultCode = STUN_RESULT_UNKNOWN;
  bool m_complete GUARDED_BY(m_Mutex) = false;
  uint8_t m_lastReportedNatType GUARDED_BY(m_Mutex) = 99;
  Thread* m_thread = nullptr;
  std::atomic<bool> m_stop{false};
  CStunCallback* m_callback = nullptr;
  std::string m_cachePath;
  bool m_initialised GUARDED_BY(m_Mutex) = false;
};

}  // namespace punchservice
