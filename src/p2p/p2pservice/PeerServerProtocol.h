// The records of the peer-server exchange: the Mox bodies of the login,
// logout, heartbeat, resource-report and seed-query requests and of their
// replies, carried one per UDP datagram in CVideoPacket frames. Shared by
// the client (PeerServer), the tests and the fuzz target; the exchange
// (timers, retries, addresses) lives in PeerServer.
//
// Wire conventions: every field is read with the reader of its wire type.
// Unsigned fields are written as the value they denote (one size up when it
// does not fit the signed form of its width) and read with the next wider
// reader, keeping the low bits; signed fields take their own width only. Addresses and ports go
// as "address numbers" / "port numbers": the network-order bytes read as a
// little-endian number (AddressNumber / PortNumber convert both ways).
//
// Plain values and functions: any thread, no lock. Nothing thrown leaves the
// Encode*/Decode* functions: they answer codes.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "p2p/p2pservice/base/P2PByteOrder.h"
#include "publiclib/mox/MoxInputStream.h"
#include "publiclib/mox/MoxOutputStream.h"
#include "publiclib/mox/MoxStructBase.h"
#include "publiclib/videocomm/CVideoPacket.h"

namespace p2p_server {

// Result codes of the replies.
constexpr int32_t PS_RESULT_OK = 0;
constexpr int32_t PS_RESULT_REDIRECT = 302;   // login reply only
constexpr int32_t PS_RESULT_RELOGIN = 10003;  // heartbeat, report, seed query

// A body whose encoding is larger is replaced by an empty body.
constexpr uint64_t kMaxBodyBytes = 0x200000;

// Host-order address / port <-> address number / port number (the swap is
// its own inverse).
inline uint32_t AddressNumber(uint32_t v) { return p2pbytes::Swap32(v); }
inline uint16_t PortNumber(uint16_t v) { return p2pbytes::Swap16(v); }

// Tag 0 of every request.
struct VersionInfo : loam::MoxStructBase {
  std::string version;
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(version, 0, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(version, 0);
  }
};

struct LoginRequest {
  VersionInfo version;
  std::string guid;
  std::string guidProof;  // P2P_Encrypt(guid) under the login key
  int8_t reserved = 0;
  uint32_t localAddress = 0;  // address number
  uint16_t localPort = 0;     // port number
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(version, 0, true);
    is.read(guid, 1, true);
    is.read(guidProof, 2, true);
    is.read(reserved, 3, false);
    is.read(localAddress, 4, false);
    is.read(localPort, 5, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(version, 0);
    os.write(guid, 1);
    os.write(guidProof, 2);
    os.write(reserved, 3);
    os.write(localAddress, 4);
    os.write(localPort, 5);
  }
};

struct HeartbeatParams : loam::MoxStructBase {
  int16_t interval = 0;  // s
  int16_t maxMissed = 0;
  int16_t unused = 0;
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(interval, 0, true);
    is.read(maxMissed, 1, true);
    is.read(unused, 2, true);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(interval, 0);
    os.write(maxMissed, 1);
    os.write(unused, 2);
  }
};

// One server of a redirect list: a signed int32 and a signed int16 on the
// wire (a port in the int32 form fails the reply). Login servers carry an
// address number and a port number; query servers an address number and a
// host-order port. Address() and Port() give the bits as unsigned values.
struct StPSSvrInfo : loam::MoxStructBase {
  int32_t address = 0;
  int16_t port = 0;
  uint32_t Address() const { return static_cast<uint32_t>(address); }
  uint16_t Port() const { return static_cast<uint16_t>(port); }
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(address, 0, true);
    is.read(port, 1, true);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(address, 0);
    os.write(port, 1);
  }
};

struct ServerLists : loam::MoxStructBase {
  std::vector<StPSSvrInfo> loginServers;
  std::vector<StPSSvrInfo> queryServers;
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(loginServers, 0, true);
    is.read(queryServers, 1, true);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(loginServers, 0);
    os.write(queryServers, 1);
  }
};

// Absent optional fields read as 0 / empty.
struct LoginReply {
  int32_t result = 0;
  int64_t uin = 0;
  std::string userKey;  // never logged
  HeartbeatParams heartbeat;
  ServerLists servers;
  uint32_t realAddress = 0;  // address number
  uint16_t realPort = 0;     // port number
  int64_t unused7 = 0;
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(result, 0, true);
    is.read(uin, 1, false);
    is.read(userKey, 2, false);
    is.read(heartbeat, 3, false);
    is.read(servers, 4, false);
    is.read(realAddress, 5, false);
    is.read(realPort, 6, false);
    is.read(unused7, 7, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(result, 0);
    os.write(uin, 1);
    os.write(userKey, 2);
    os.write(heartbeat, 3);
    os.write(servers, 4);
    os.write(realAddress, 5);
    os.write(realPort, 6);
    os.write(unused7, 7);
  }
};

struct LogoutRequest {
  VersionInfo version;
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(version, 0, true);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(version, 0);
  }
};

// Tag 10 is never written; the fixed fields keep their defaults.
struct HeartbeatRequest {
  VersionInfo version;                                                     // 0
  uint32_t uploadSpeed = 0;                                                // 1, KB/s
  uint32_t f2 = 0;                                                         // 2
  uint16_t f3 = 0;                                                         // 3
  uint16_t bitmapWindow = 0;                                               // 4
  uint8_t natType = 0;                                                     // 5
  bool f6 = false;                                                         // 6
  uint32_t punchAddress = 0;                                               // 7, address number
  uint16_t punchPort = 0;                                                  // 8, port number
  std::string mac;                                                         // 9
  uint32_t localAddress = 0;                                               // 11, address number
  uint16_t localPort = 0;                                                  // 12, port number
  uint32_t f13 = 0;                                                        // 13
  uint16_t f14 = 0;                                                        // 14
  uint8_t f15 = 1;                                                         // 15
  int64_t interval = 0;                                                    // 16, s
  uint32_t f17 = 0, f18 = 0, f19 = 0, f20 = 0, f21 = 0, f22 = 0, f23 = 0;  // 17..23
  int64_t diskFree = 0;                                                    // 24
  int64_t diskCache = 0;                                                   // 25
  int64_t freeMemory = 0;                                                  // 26
  int64_t appMemory = 0;                                                   // 27
  uint32_t punchRequests = 0;                                              // 28
  uint32_t bitmapRequests = 0;                                             // 29
  uint32_t bitmapRefused = 0;                                              // 30
  uint32_t piecesRequested = 0;                                            // 31
  uint32_t f32 = 0;                                                        // 32
  uint32_t cpuRate = 0;                                                    // 33
  uint32_t f34 = 0, f35 = 0;                                               // 34, 35
  int64_t f36 = 0;                                                         // 36
  bool f37 = true;                                                         // 37
  uint32_t uploadMode = 0;                                                 // 38
  uint32_t cachedFiles = 0;                                                // 39

  template <class S, class F>
  static void Fields(S& s, F f) {
    f(s.version, 0), f(s.uploadSpeed, 1), f(s.f2, 2), f(s.f3, 3), f(s.bitmapWindow, 4);
    f(s.natType, 5), f(s.f6, 6), f(s.punchAddress, 7), f(s.punchPort, 8), f(s.mac, 9);
    f(s.localAddress, 11), f(s.localPort, 12), f(s.f13, 13), f(s.f14, 14), f(s.f15, 15);
    f(s.interval, 16), f(s.f17, 17), f(s.f18, 18), f(s.f19, 19), f(s.f20, 20), f(s.f21, 21);
    f(s.f22, 22), f(s.f23, 23), f(s.diskFree, 24), f(s.diskCache, 25), f(s.freeMemory, 26);
    f(s.appMemory, 27), f(s.punchRequests, 28), f(s.bitmapRequests, 29);
    f(s.bitmapRefused, 30), f(s.piecesRequested, 31), f(s.f32, 32), f(s.cpuRate, 33);
    f(s.f34, 34), f(s.f35, 35), f(s.f36, 36), f(s.f37, 37), f(s.uploadMode, 38);
    f(s.cachedFiles, 39);
  }
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    Fields(*this, [&is](auto& v, uint8_t tag) { is.read(v, tag, false); });
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    Fields(*this, [&os](const auto& v, uint8_t tag) { os.write(v, tag); });
  }
};

// The reply bodies that carry only what the client reads: the result (and,
// for the heartbeat, two unused int8 fields).
struct ResultReply {
  int32_t result = 0;
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(result, 0, true);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(result, 0);
  }
};

struct HeartbeatReply {
  int32_t result = 0;
  int8_t f1 = 0, f2 = 0;
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(result, 0, true);
    is.read(f1, 1, false);
    is.read(f2, 2, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(result, 0);
    os.write(f1, 1);
    os.write(f2, 2);
  }
};

struct ReportFileInfo : loam::MoxStructBase {
  std::string fileId;  // TPT file id, decimal
  int8_t f1 = 0;
  uint16_t f2 = 0;
  std::string f3;
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(fileId, 0, true);
    is.read(f1, 1, false);
    is.read(f2, 2, false);
    is.read(f3, 3, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(fileId, 0);
    os.write(f1, 1);
    os.write(f2, 2);
    os.write(f3, 3);
  }
};

struct ReportResourceRequest {
  VersionInfo version;
  std::vector<std::string> deletedFiles;
  std::vector<ReportFileInfo> addedFiles;
  std::vector<ReportFileInfo> otherFiles;  // always empty
  bool full = false;
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(version, 0, true);
    is.read(deletedFiles, 1, false);
    is.read(addedFiles, 2, false);
    is.read(otherFiles, 3, false);
    is.read(full, 4, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(version, 0);
    os.write(deletedFiles, 1);
    os.write(addedFiles, 2);
    os.write(otherFiles, 3);
    os.write(full, 4);
  }
};

struct SeedQueryFilter : loam::MoxStructBase {
  uint8_t f0 = 0;
  uint16_t f1 = 0;
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(f0, 0, true);
    is.read(f1, 1, true);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(f0, 0);
    os.write(f1, 1);
  }
};

struct SeedQueryRequest {
  VersionInfo version;
  std::string fileId;
  std::vector<SeedQueryFilter> filters;  // always empty
  std::string f3;
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(version, 0, true);
    is.read(fileId, 1, true);
    is.read(filters, 2, false);
    is.read(f3, 3, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(version, 0);
    os.write(fileId, 1);
    os.write(filters, 2);
    os.write(f3, 3);
  }
};

struct SeedInfo : loam::MoxStructBase {
  int16_t f0 = 0;
  int8_t f1 = 0;
  uint32_t address1 = 0, address2 = 0, address3 = 0;
  uint16_t port1 = 0, port2 = 0, port3 = 0;
  int64_t f8 = 0;
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(f0, 0, true);
    is.read(f1, 1, true);
    is.read(address1, 2, true);
    is.read(port1, 3, true);
    is.read(address2, 4, true);
    is.read(port2, 5, true);
    is.read(address3, 6, true);
    is.read(port3, 7, true);
    is.read(f8, 8, true);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(f0, 0);
    os.write(f1, 1);
    os.write(address1, 2);
    os.write(port1, 3);
    os.write(address2, 4);
    os.write(port2, 5);
    os.write(address3, 6);
    os.write(port3, 7);
    os.write(f8, 8);
  }
};

struct SeedSrcReturn : loam::MoxStructBase {
  int8_t f0 = 0;
  int16_t f1 = 0;
  std::vector<SeedInfo> seeds;
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(f0, 0, true);
    is.read(f1, 1, true);
    is.read(seeds, 2, true);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(f0, 0);
    os.write(f1, 1);
    os.write(seeds, 2);
  }
};

struct SeedQueryReply {
  int32_t result = 0;
  std::string f1;
  std::vector<SeedSrcReturn> sources;
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(result, 0, true);
    is.read(f1, 1, true);
    is.read(sources, 2, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(result, 0);
    os.write(f1, 1);
    os.write(sources, 2);
  }
};

// Header fields of a request frame; withToken appends the login token
// (keyType 1, key = userKey, uin, enabled).
struct RequestHead {
  uint16_t cmd = 0;
  int64_t uin = 0;
  int8_t headKind = 0;
  int32_t platform = 0;
  int64_t seq = 0;  // ms since the epoch
  bool withToken = false;
  std::string userKey;
};

// Encodes one request frame into out: the header, the token, the body (an
// empty one when the body is over kMaxBodyBytes). False when the frame does
// not encode (out is then empty).
bool EncodeRequest(const RequestHead& head, const LoginRequest& body, std::string& out);
bool EncodeRequest(const RequestHead& head, const LogoutRequest& body, std::string& out);
bool EncodeRequest(const RequestHead& head, const HeartbeatRequest& body, std::string& out);
bool EncodeRequest(const RequestHead& head, const ReportResourceRequest& body, std::string& out);
bool EncodeRequest(const RequestHead& head, const SeedQueryRequest& body, std::string& out);

// Decodes a received frame: its command and payload. False when the frame or
// its header does not decode.
bool DecodeFrame(const char* data, int len, uint16_t& cmd, std::string& payload);

// Reads a reply payload; false (reply partly read) on a decode error: a
// missing required field, a type mismatch, a negative list size, bytes
// running out.
bool DecodeReply(const std::string& payload, LoginReply& reply);
bool DecodeReply(const std::string& payload, HeartbeatReply& reply);
bool DecodeReply(const std::string& payload, ResultReply& reply);
bool DecodeReply(const std::string& payload, SeedQueryReply& reply);

}  // namespace p2p_server
