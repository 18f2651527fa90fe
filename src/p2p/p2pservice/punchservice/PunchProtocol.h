// Messages of the punch protocol between the punch client and the punch
// servers. A datagram is a bare sequence of top-level Mox fields: the packet
// head (a struct at tag 1: version, cmd), then the body fields of the command
// at tags 2 and up. Encoding never fails short of memory; decoding answers a
// result code and never throws: a missing or malformed head, or a body field
// that is absent or of the wrong type, is reported and nothing is kept.
// Plain data and functions: any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace punchservice {
namespace PunchProtocol {

enum Cmd {
  PUNCH_CMD_LOGIN = 0,
  PUNCH_CMD_LOGIN_RSP = 1,
  PUNCH_CMD_REDIRECT = 2,
  PUNCH_CMD_LOGOUT = 3,
  PUNCH_CMD_HEARTBEAT = 5,
  PUNCH_CMD_HEARTBEAT_RSP = 6,
  PUNCH_CMD_RELAY_DATA = 7,
  PUNCH_CMD_RELAY_ACK = 8,
  PUNCH_CMD_DIRECT_RELAY_DATA = 11,
  PUNCH_CMD_DIRECT_RELAY_ACK = 12,
};

struct PacketHead {
  int32_t version = 1;
  int32_t cmd = 0;
};

// Login (cmd 0) and logout (cmd 3).
struct LoginReq {
  PacketHead head;
  uint32_t uin = 0;
};

struct HeartbeatReq {
  PacketHead head{1, PUNCH_CMD_HEARTBEAT};
  uint32_t uin = 0;
  uint32_t punches = 0;       // relay requests sent by Punch since the last heartbeat
  uint32_t goodAcks = 0;      // acknowledgements with result 0
  uint32_t serverRelays = 0;  // cmd 7 relay requests received
};

// Login answer, redirect and heartbeat answer (cmd 1, 2, 6).
struct ServerAnswer {
  PacketHead head;
  int32_t errcode = 0;
  std::string ip;  // dotted IPv4; the redirect target for cmd 2
  int32_t port = 0;
};

// Relay request (cmd 7 and 11).
struct RelayDataReq {
  PacketHead head{1, PUNCH_CMD_DIRECT_RELAY_DATA};
  int32_t serial = 0;
  std::string ip;  // punch server of the target peer
  int32_t port = 0;
  uint32_t uin = 0;  // target peer
  std::string ip2;   // requester's outer address
  int32_t port2 = 0;
};

// Relay acknowledgement (cmd 8 and 12).
struct RelayAck {
  PacketHead head{1, PUNCH_CMD_RELAY_ACK};
  int32_t serial = 0;
  int32_t result = 0;
};

// Encoders: the datagram bytes (head version 1 and the record's cmd).
std::vector<uint8_t> Encode(const LoginReq& m);
std::vector<uint8_t> Encode(const HeartbeatReq& m);
std::vector<uint8_t> Encode(const ServerAnswer& m);
std::vector<uint8_t> Encode(const RelayDataReq& m);
std::vector<uint8_t> Encode(const RelayAck& m);

enum DecodeResult {
  DECODE_OK = 0,
  DECODE_BAD_HEAD = 1,  // no head struct with version and cmd
  DECODE_BAD_BODY = 2,  // a body field is missing or of the wrong type
  DECODE_IGNORED = 3,   // a command the client does not read (0, 3, 4, 5, 9, 10, > 12)
};

// One received datagram: the head, and the body that its cmd names.
struct Received {
  PacketHead head;
  ServerAnswer answer;  // cmd 1, 2, 6
  RelayDataReq relay;   // cmd 7, 11
  RelayAck ack;         // cmd 8, 12
};

DecodeResult Decode(const void* data, size_t len, Received& out);

}  // namespace PunchProtocol
}  // namespace punchservice
