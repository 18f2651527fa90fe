// STUN messages of RFC 3489 (the attribute subset the NAT-type test needs):
// the message model, the encoder, the parser, random numbers and the
// credential helpers. Plain functions, no state except the random source, so
// any thread may call them. Diagnostics go to std::clog, one line each.
// The parser reads only inside the given length; on failure it answers false
// and keeps the header and the attributes it had read before the fault.
#pragma once

#include <stdint.h>

#include <ostream>

namespace punchservice {

const uint16_t BindRequestMsg = 0x0001;
const uint16_t BindResponseMsg = 0x0101;
const uint16_t BindErrorResponseMsg = 0x0111;
const uint16_t SharedSecretRequestMsg = 0x0002;
const uint16_t SharedSecretResponseMsg = 0x0102;

const uint16_t MappedAddress = 0x0001;
const uint16_t ResponseAddress = 0x0002;
const uint16_t ChangeRequest = 0x0003;
const uint16_t SourceAddress = 0x0004;
const uint16_t ChangedAddress = 0x0005;
const uint16_t Username = 0x0006;
const uint16_t Password = 0x0007;
const uint16_t MessageIntegrity = 0x0008;
const uint16_t ErrorCode = 0x0009;
const uint16_t UnknownAttribute = 0x000A;
const uint16_t ReflectedFrom = 0x000B;
const uint16_t XorMappedAddress = 0x8020;
const uint16_t XorOnly = 0x0021;
const uint16_t ServerName = 0x8022;
const uint16_t SecondaryAddress = 0x8050;

const uint32_t ChangeIpFlag = 0x04;
const uint32_t ChangePortFlag = 0x02;

const int STUN_MAX_STRING = 256;
const int STUN_MAX_UNKNOWN_ATTRIBUTES = 8;
const int STUN_MAX_MESSAGE_SIZE = 2048;

struct UInt128 {
  unsigned char octet[16];
};
bool operator==(const UInt128& a, const UInt128& b);

struct StunAddress4 {
  uint16_t port;
  uint32_t addr;
};

struct StunAtrAddress4 {
  uint8_t pad;
  uint8_t family;
  StunAddress4 ipv4;
};

struct StunAtrString {
  char value[STUN_MAX_STRING];
  uint16_t sizeValue;
};

struct StunAtrError {
  uint16_t pad;
  uint8_t errorClass;
  uint8_t number;
  char reason[STUN_MAX_STRING];
  uint16_t sizeReason;
};

struct StunAtrUnknown {
  uint16_t attrType[STUN_MAX_UNKNOWN_ATTRIBUTES];
  uint16_t numAttributes;
};

struct StunAtrIntegrity {
  char hash[20];
};

struct StunMsgHdr {
  uint16_t type;
  uint16_t length;  // bytes of attributes after the 20-byte header
  UInt128 id;
};

struct StunMessage {
  StunMsgHdr header;
  bool hasMappedAddress;
  StunAtrAddress4 mappedAddress;
  bool hasResponseAddress;
  StunAtrAddress4 responseAddress;
  bool hasChangeRequest;
  uint32_t changeRequest;
  bool hasSourceAddress;
  StunAtrAddress4 sourceAddress;
  bool hasChangedAddress;
  StunAtrAddress4 changedAddress;
  bool hasUsername;
  StunAtrString username;
  bool hasPassword;
  StunAtrString password;
  bool hasMessageIntegrity;
  StunAtrIntegrity messageIntegrity;
  bool hasErrorCode;
  StunAtrError errorCode;
  bool hasUnknownAttributes;
  StunAtrUnknown unknownAttributes;
  bool hasReflectedFrom;
  StunAtrAddress4 reflectedFrom;
  bool hasXorMappedAddress;
  StunAtrAddress4 xorMappedAddress;
  bool xorOnly;
  bool hasServerName;
  StunAtrString serverName;
  bool hasSecondaryAddress;
  StunAtrAddress4 secondaryAddress;
};

// Encodes msg into buf; answers the length, or 0 when buf cannot hold the
// message (bufLen below 20 or too small for the attributes), or a string or
// list is larger than its field.
uint32_t stunEncodeMessage(const StunMessage& msg, char* buf, uint32_t bufLen,
                           const StunAtrString& password, bool verbose);

// Clears msg and parses buf[0..len). False on a malformed message (the text
// goes to std::clog) with what was read before the fault left in msg.
bool stunParseMessage(const char* buf, uint32_t len, StunMessage& msg, bool verbose);

// A non-negative random value from the system's random source.
int stunRand();
// A port in 0x4000..0x7FFF.
int stunRandomPort();
uint64_t stunGetSystemTimeSecs();
void stunCreateUserName(const StunAddress4& source, StunAtrString* username);
void stunCreatePassword(const StunAtrString& username, StunAtrString* password);
void stunGetUserNameAndPassword(const StunAddress4& dest, StunAtrString* username,
                                StunAtrString* password);

// "a.b.c.d:port" and the 16 id bytes as decimals joined by colons.
std::ostream& operator<<(std::ostream& os, const StunAddress4& a);
std::ostream& operator<<(std::ostream& os, const UInt128& id);

}  // namespace punchservice
