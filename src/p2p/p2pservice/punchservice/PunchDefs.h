// Records and callback interfaces shared by the NAT layer (punch client, STUN
// service) and the P2P base service that uses them. Every address and port is
// in host byte order. The callbacks run on the thread that produced the
// event (punch receive thread, STUN test thread) and must not block it long.
#pragma once

#include <stdint.h>

#include <list>
#include <string>

namespace punchservice {

enum TNAT_TYPE {
  TNAT_OPEN = 0,
  TNAT_FULL_CONE = 1,
  TNAT_RESTRICTED = 2,
  TNAT_PORT_RESTRICTED = 3,
  TNAT_SYMMETRIC = 4,
  TNAT_UNKNOWN = 5,
};

enum TInitResult {
  INIT_RESULT_OK = 0,
  INIT_RESULT_REFUSED = 3,
  INIT_RESULT_LOGIN_TIMEOUT = 4,
  INIT_RESULT_HEARTBEAT_LOST = 5,
  INIT_RESULT_REDIRECTED = 8,
};

enum TPunchType {
  PUNCH_DIRECT = 0,
  PUNCH_NEEDED = 1,
  PUNCH_IMPOSSIBLE = 2,
  PUNCH_UNKNOWN_NAT = 3,
};

struct stNetAddrInfo {
  std::string strHost;  // host name or dotted IPv4 text
  uint16_t usPort = 0;
};

struct stInerOuterNetAddrInfo {
  uint32_t uiInnerIP = 0;
  uint16_t usInnerPort = 0;
  uint32_t uiOuterIP = 0;
  uint16_t usOuterPort = 0;
};

struct stPeerInfo {
  int iNatType = 0;  // a TNAT_TYPE
  stInerOuterNetAddrInfo stNetAddr;
  uint32_t uiUin = 0;
  uint32_t uiPunchServerIP = 0;
  uint16_t usPunchServerPort = 0;
};

// Payload of a relay request handed to OnReceiveMsg (commands 7 and 11): the
// requesting peer's outer address.
struct stRelayPeerAddr {
  uint32_t uiIP = 0;
  uint16_t usPort = 0;
};

// Payload of a relay acknowledgement handed to OnReceiveMsg (commands 8, 12).
struct stRelayAckResult {
  int32_t iResult = 0;
};

// The STUN result, also the 20-byte record of the cache file (host byte
// order, as in memory).
struct stStunTestResult {
  uint32_t uiLocalIP = 0;
  uint32_t uiLocalPort = 0;
  uint32_t uiPublicIP = 0;
  uint32_t uiPublicPort = 0;
  uint8_t ucNatType = TNAT_UNKNOWN;  // TNAT_TYPE
  uint8_t ucDetailNatType = 5;
  uint8_t bPreservePort = 0;
  uint8_t bHairpin = 0;
};
static_assert(sizeof(stStunTestResult) == 20, "the cache record is 20 bytes");

class CDNSCallback {
 public:
  virtual void GetHostByName(void*, std::string, std::list<unsigned>&) {}

 protected:
  ~CDNSCallback() = default;
};

class CStunCallback : public CDNSCallback {
 public:
  virtual ~CStunCallback() = default;
  // result: 0 when a local address was listed, else the listing's failure
  // code. info: the record of GetNatInfo; its ucNatType is TNAT_UNKNOWN when
  // no type is known (a failed test, or no cached result).
  virtual void OnStunComplete(const int& result, const stStunTestResult& info) = 0;
};

class CPunchCallback : public CDNSCallback {
 public:
  virtual ~CPunchCallback() = default;
  // The two ints are always 0.
  virtual void OnLoginRsp(TInitResult result, const stPeerInfo& self, int, int) = 0;
  // attempt: number of the login attempt that follows; final: automatic login
  // gave up or the login was just lost.
  virtual void OnLoginRspEx(TInitResult result, const stPeerInfo& self, int attempt,
                            bool final) = 0;
  // cmd 7/11: payload is a const stRelayPeerAddr*; cmd 8/12: a const
  // stRelayAckResult*. Answers 0 when handled.
  virtual int OnReceiveMsg(int cmd, void* payload, uint32_t serial) = 0;
};

}  // namespace punchservice
