/*
 * Encodes and parses STUN messages: a 20-byte header followed by attributes of type, length and
 * value, all in network byte order. stunEncodeMessage writes through Out, whose failure flag lets
 * it check the outcome once at the end, and it fills in the header length last. stunParseMessage
 * checks each length against the bytes that are left before reading a value, then stores the value
 * and sets the matching flag in StunMessage. The remaining functions make random numbers, ports,
 * user names and passwords and print addresses and ids. No state is shared between calls.
 */
#include "p2p/p2pservice/punchservice/Stun.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include <iostream>

#include "publiclib/network/IpText.h"

namespace punchservice {

namespace {

// The codec carries no HMAC: this fixed 20-byte text stands wherever an
// integrity value or a generated password is needed.
const char kPlaceholder[20] = {'h', 'm', 'a', 'c', '-', 'n', 'o', 't', '-', 'i',
                               'm', 'p', 'l', 'e', 'm', 'e', 'n', 't', 'e', 'd'};

// Lowercase hex of the placeholder, 40 characters plus NUL.
void toHex(const char* data, int len, char* out) {
  // Writes two digits per byte and a NUL, so out needs 2 * len + 1 bytes.
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < len; ++i) {
    const unsigned char b = static_cast<unsigned char>(data[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 0x0F];
  }
  out[2 * len] = 0;
}

// Assembles the value from single bytes, so neither the host's byte order nor the alignment of p
// matters. The bytes 0x0D 0x96 give 3478.
uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Bounded appender: every write checks the room first and marks the whole
// encoding failed instead of passing the end.
struct Out {
  // The caller's buffer, not owned. pos stays at or below cap, which keeps the subtraction in
  // room() from wrapping.
  unsigned char* buf;
  uint32_t cap;
  uint32_t pos = 0;
  bool ok = true;
  bool room(uint32_t n) {
    // Once ok is false it stays false and later writes are dropped, so a shorter attribute cannot
    // slip in behind one that did not fit.
    if (!ok || cap - pos < n) ok = false;
    return ok;
  }
  void u8(uint8_t v) {
    if (room(1)) buf[pos++] = v;
  }
  void u16(uint16_t v) {
    if (room(2)) {
      buf[pos++] = static_cast<unsigned char>(v >> 8);
      buf[pos++] = static_cast<unsigned char>(v);
    }
  }
  void u32(uint32_t v) {
    // Checks the room in two halves, so the upper one may be written before the lower one fails.
    // That does no harm, because a failed encoding is discarded as a whole.
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void bytes(const void* p, uint32_t n) {
    if (room(n)) {
      memcpy(buf + pos, p, n);
      pos += n;
    }
  }
  void attrHead(uint16_t type, uint16_t len) {
    u16(type);
    u16(len);
  }
  void address(uint16_t type, const StunAtrAddress4& a) {
    // The length counts only the value: one pad byte, one family byte, two port bytes and four
    // address bytes. With its head the attribute takes 12 bytes.
    attrHead(type, 8);
    u8(a.pad);
    // Family 1 is IPv4. It is written whatever a.family holds, since the structure carries an IPv4
    // address.
    u8(1);
    u16(a.ipv4.port);
    u32(a.ipv4.addr);
  }
  void string(uint16_t type, const StunAtrString& s) {
    // Keeps bytes() from reading past the value array when sizeValue is wrong.
    if (s.sizeValue > STUN_MAX_STRING) {
      ok = false;
      return;
    }
    attrHead(type, s.sizeValue);
    bytes(s.value, s.sizeValue);
  }
};

// Accepts exactly the 8-byte IPv4 form. Port and address are stored in host byte order, matching
// what Out::address expects. On failure out may be partly filled, which is why the caller passes a
// temporary.
bool parseAddress(const unsigned char* body, uint16_t len, StunAtrAddress4& out, bool verbose) {
  if (len != 8) {
    std::clog << "hdrLen wrong for Address" << std::endl;
    return false;
  }
  out.pad = body[0];
  out.family = body[1];
  if (out.family == 2) {
    std::clog << "ipv6 not supported" << std::endl;
    return false;
  }
  if (out.family != 1) {
    std::clog << "bad address family: " << static_cast<char>(out.family) << std::endl;
    return false;
  }
  out.ipv4.port = get16(body + 2);
  out.ipv4.addr = get32(body + 4);
  (void)verbose;
  return true;
}

bool parseString(const unsigned char* body, uint16_t len, StunAtrString& out) {
  // One byte of the array is reserved for the NUL added below, so value can be printed as a C
  // string.
  if (len > STUN_MAX_STRING - 1) {
    std::clog << "String is too large" << std::endl;
    return false;
  }
  // Classic STUN requires the length of these text values to be a multiple of 4.
  if (len % 4 != 0) {
    std::clog << "Bad length string " << len << std::endl;
    return false;
  }
  memcpy(out.value, body, len);
  out.value[len] = 0;
  out.sizeValue = len;
  return true;
}

}  // namespace

bool operator==(const UInt128& a, const UInt128& b) {
  return memcmp(a.octet, b.octet, sizeof(a.octet)) == 0;
}

// Returns the number of bytes written, or 0 if the message does not fit or a field is too large;
// the buffer may then hold a partial message. Only attributes whose flag is set are written, in a
// fixed order.
uint32_t stunEncodeMessage(const StunMessage& msg, char* buf, uint32_t bufLen,
                           const StunAtrString& password, bool verbose) {
  if (buf == nullptr || bufLen < 20) return 0;
  // The minimum of 20 bytes checked above guarantees that the header itself fits.
  Out o{reinterpret_cast<unsigned char*>(buf), bufLen};
  if (verbose) std::clog << "Encoding stun message: " << std::endl;
  o.u16(msg.header.type);
  // Holds the place of the length, which is known only after the attributes have been written.
  o.u16(0);
  o.bytes(msg.header.id.octet, 16);
  if (msg.hasMappedAddress) {
    if (verbose) std::clog << "Encoding MappedAddress: " << msg.mappedAddress.ipv4 << std::endl;
    o.address(MappedAddress, msg.mappedAddress);
  }
  if (msg.hasResponseAddress) {
    if (verbose) std::clog << "Encoding ResponseAddress: " << msg.responseAddress.ipv4 << std::endl;
    o.address(ResponseAddress, msg.responseAddress);
  }
  if (msg.hasChangeRequest) {
    if (verbose) std::clog << "Encoding ChangeRequest: " << msg.changeRequest << std::endl;
    o.attrHead(ChangeRequest, 4);
    o.u32(msg.changeRequest);
  }
  if (msg.hasSourceAddress) {
    if (verbose) std::clog << "Encoding SourceAddress: " << msg.sourceAddress.ipv4 << std::endl;
    o.address(SourceAddress, msg.sourceAddress);
  }
  if (msg.hasChangedAddress) {
    if (verbose) std::clog << "Encoding ChangedAddress: " << msg.changedAddress.ipv4 << std::endl;
    o.address(ChangedAddress, msg.changedAddress);
  }
  if (msg.hasUsername) {
    if (verbose) std::clog << "Encoding Username: " << std::endl;
    o.string(Username, msg.username);
  }
  if (msg.hasPassword) {
    if (verbose) std::clog << "Encoding Password: " << std::endl;
    o.string(Password, msg.password);
  }
  if (msg.hasErrorCode) {
    const StunAtrError& e = msg.errorCode;
    if (verbose) {
      std::clog << "Encoding ErrorCode: class=" << int(e.errorClass) << " number=" << int(e.number)
                << " reason=" << std::string(e.reason, strnlen(e.reason, e.sizeReason))
                << std::endl;
    }
    if (e.sizeReason > STUN_MAX_STRING) return 0;
    // The 4 covers pad, class and number, which stand before the reason text. An empty reason
    // gives a length of 4.
    o.attrHead(ErrorCode, static_cast<uint16_t>(4 + e.sizeReason));
    o.u16(e.pad);
    o.u8(e.errorClass);
    o.u8(e.number);
    o.bytes(e.reason, e.sizeReason);
  }
  if (msg.hasUnknownAttributes) {
    const StunAtrUnknown& u = msg.unknownAttributes;
    if (verbose) std::clog << "Encoding UnknownAttribute: ???" << std::endl;
    // Checked before the loop, which would otherwise read past the end of attrType.
    if (u.numAttributes > STUN_MAX_UNKNOWN_ATTRIBUTES) return 0;
    // Each type takes two bytes, so 4 types give a length of 8.
    o.attrHead(UnknownAttribute, static_cast<uint16_t>(2 * u.numAttributes));
    for (int i = 0; i < u.numAttributes; ++i) o.u16(u.attrType[i]);
  }
  if (msg.hasReflectedFrom) {
    if (verbose) std::clog << "Encoding ReflectedFrom: " << msg.reflectedFrom.ipv4 << std::endl;
    o.address(ReflectedFrom, msg.reflectedFrom);
  }
  if (msg.hasXorMappedAddress) {
    if (verbose)
      std::clog << "Encoding XorMappedAddress: " << msg.xorMappedAddress.ipv4 << std::endl;
    // Written exactly as given: a caller that wants the address XORed with the transaction id has
    // to do it beforehand. The parser returns the raw value in the same way.
    o.address(XorMappedAddress, msg.xorMappedAddress);
  }
  if (msg.xorOnly) {
    if (verbose) std::clog << "Encoding xorOnly: " << std::endl;
    o.attrHead(XorOnly, 0);
  }
  if (msg.hasServerName) {
    if (verbose) std::clog << "Encoding ServerName: " << std::endl;
    o.string(ServerName, msg.serverName);
  }
  if (msg.hasSecondaryAddress) {
    if (verbose)
      std::clog << "Encoding SecondaryAddress: " << msg.secondaryAddress.ipv4 << std::endl;
    o.address(SecondaryAddress, msg.secondaryAddress);
  }
  // Written last, because STUN expects the integrity attribute after all others. An empty password
  // leaves it out.
  if (password.sizeValue != 0) {
    if (verbose) std::clog << "HMAC with password: " << std::string(kPlaceholder, 20) << std::endl;
    o.attrHead(MessageIntegrity, 20);
    o.bytes(kPlaceholder, 20);
  }
  // ok is tested first: when it is true the header was written and pos is at least 20, so the
  // subtraction cannot wrap. The second test keeps the length within its 16-bit field.
  if (!o.ok || o.pos - 20 > 0xFFFF) return 0;
  const uint16_t attrLen = static_cast<uint16_t>(o.pos - 20);
  // The length excludes the header. A message with just a ChangeRequest is 28 bytes long and gets
  // length 8, stored as 0 and 8.
  o.buf[2] = static_cast<unsigned char>(attrLen >> 8);
  o.buf[3] = static_cast<unsigned char>(attrLen);
  return o.pos;
}

// Fills msg from one datagram. On false, msg may still hold the header and the attributes read
// before the error, so it must not be used. If an attribute occurs twice, the later one replaces
// the earlier.
bool stunParseMessage(const char* buf, uint32_t len, StunMessage& msg, bool verbose) {
  // Clears the has flags too, so nothing from an earlier parse survives. This needs StunMessage to
  // remain a plain structure without members that have constructors.
  memset(&msg, 0, sizeof(msg));
  if (verbose) std::clog << "Received stun message: " << len << " bytes" << std::endl;
  if (buf == nullptr || len < 20) {
    std::clog << "Bad message" << std::endl;
    return false;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(buf);
  msg.header.type = get16(p);
  msg.header.length = get16(p + 2);
  memcpy(msg.header.id.octet, p + 4, 16);
  // Compared in 32 bits, as a length near 65535 plus 20 would wrap in 16. From here on length
  // describes exactly the bytes behind the header.
  if (static_cast<uint32_t>(msg.header.length) + 20 != len) {
    std::clog << "Message header length doesn't match message size: " << msg.header.length << " - "
              << len << std::endl;
    return false;
  }
  // rest is the number of unread bytes and at points to the first of them; both move together at
  // the end of the loop.
  uint32_t rest = msg.header.length;
  const unsigned char* at = p + 20;
  while (rest > 0) {
    if (rest < 4) {
      std::clog << "claims attribute is larger than size of message (attribute type=" << 0 << ")"
                << std::endl;
      return false;
    }
    const uint16_t type = get16(at);
    const uint16_t alen = get16(at + 2);
    // The bound that the cases below rely on: body has alen readable bytes. With 12 bytes left, a
    // length of 8 just fits, while 9 is refused.
    if (static_cast<uint32_t>(alen) + 4 > rest) {
      std::clog << "claims attribute is larger than size of message "
                << "(attribute type=" << type << ")" << std::endl;
      return false;
    }
    const unsigned char* body = at + 4;
    switch (type) {
      case MappedAddress:
      case ResponseAddress:
      case SourceAddress:
      case ChangedAddress:
      case ReflectedFrom:
      case XorMappedAddress:
      case SecondaryAddress: {
        // The address attributes differ only in where they are stored, so the inner switch selects
        // target, flag and name, and the parsing is written once. The default stands for
        // SecondaryAddress, the one type left over from the outer cases.
        StunAtrAddress4* dst;
        bool* has;
        const char* name;
        switch (type) {
          case MappedAddress:
            dst = &msg.mappedAddress, has = &msg.hasMappedAddress, name = "MappedAddress";
            break;
          case ResponseAddress:
            dst = &msg.responseAddress, has = &msg.hasResponseAddress, name = "ResponseAddress";
            break;
          case SourceAddress:
            dst = &msg.sourceAddress, has = &msg.hasSourceAddress, name = "SourceAddress";
            break;
          case ChangedAddress:
            dst = &msg.changedAddress, has = &msg.hasChangedAddress, name = "ChangedAddress";
            break;
          case ReflectedFrom:
            dst = &msg.reflectedFrom, has = &msg.hasReflectedFrom, name = "ReflectedFrom";
            break;
          case XorMappedAddress:
            dst = &msg.xorMappedAddress, has = &msg.hasXorMappedAddress, name = "XorMappedAddress";
            break;
          default:
            dst = &msg.secondaryAddress, has = &msg.hasSecondaryAddress, name = "secondaryAddress";
            break;
        }
        // Parsed into a temporary, so a malformed address leaves neither a half-filled field nor a
        // set flag in msg.
        StunAtrAddress4 a;
        memset(&a, 0, sizeof(a));
        if (!parseAddress(body, alen, a, verbose)) {
          std::clog << "problem parsing " << name << std::endl;
          return false;
        }
        *dst = a;
        *has = true;
        if (verbose) {
          // The secondary address echoes under its capitalised name.
          std::clog << (type == SecondaryAddress ? "SecondaryAddress" : name) << " = " << a.ipv4
                    << std::endl;
        }
        break;
      }
      case ChangeRequest:
        // get32 reads four bytes, so the length must be exactly 4.
        if (alen != 4) {
          std::clog << "hdr length = " << alen << " expecting " << 4 << std::endl;
          std::clog << "Incorrect size for ChangeRequest" << std::endl;
          std::clog << "problem parsing ChangeRequest" << std::endl;
          return false;
        }
        msg.hasChangeRequest = true;
        msg.changeRequest = get32(body);
        if (verbose) std::clog << "ChangeRequest = " << msg.changeRequest << std::endl;
        break;
      case Username:
      case Password:
      case ServerName: {
        StunAtrString s;
        if (!parseString(body, alen, s)) {
          std::clog << "problem parsing "
                    << (type == Username   ? "Username"
                        : type == Password ? "Password"
                                           : "ServerName")
                    << std::endl;
          return false;
        }
        if (type == Username) {
          msg.username = s, msg.hasUsername = true;
          if (verbose) std::clog << "Username = " << s.value << std::endl;
        } else if (type == Password) {
          msg.password = s, msg.hasPassword = true;
          if (verbose) std::clog << "Password = " << s.value << std::endl;
        } else {
          msg.serverName = s, msg.hasServerName = true;
          if (verbose) std::clog << "ServerName = " << s.value << std::endl;
        }
        break;
      }
      case MessageIntegrity:
        // 20 bytes is the length of an HMAC-SHA1 value and the amount copied into hash.
        if (alen != 20) {
          std::clog << "MessageIntegrity must be 20 bytes" << std::endl;
          std::clog << "problem parsing MessageIntegrity" << std::endl;
          return false;
        }
        memcpy(msg.messageIntegrity.hash, body, 20);
        msg.hasMessageIntegrity = true;
        break;
      case ErrorCode: {
        // Pad, class, number, then a reason that must fit its 255 bytes and
        // the terminating NUL.
        if (alen < 4 || alen > 4 + STUN_MAX_STRING - 1) {
          std::clog << "head on Error too large" << std::endl;
          std::clog << "problem parsing ErrorCode" << std::endl;
          return false;
        }
        StunAtrError& e = msg.errorCode;
        e.pad = get16(body);
        e.errorClass = body[2];
        e.number = body[3];
        // Cannot wrap, since a length below 4 was refused above. A length of 4 leaves an empty
        // reason.
        e.sizeReason = static_cast<uint16_t>(alen - 4);
        memcpy(e.reason, body + 4, e.sizeReason);
        e.reason[e.sizeReason] = 0;
        msg.hasErrorCode = true;
        if (verbose) {
          std::clog << "ErrorCode = " << int(e.errorClass) << " " << int(e.number) << " "
                    << e.reason << std::endl;
        }
        break;
      }
      case UnknownAttribute:
        // 16 bytes hold at most 8 two-byte types. The multiple of 4 means that the types come in
        // pairs.
        if (alen > 16 || alen % 4 != 0) {
          std::clog << "problem parsing UnknownAttribute" << std::endl;
          return false;
        }
        msg.unknownAttributes.numAttributes = static_cast<uint16_t>(alen / 2);
        for (int i = 0; i < alen / 2; ++i) msg.unknownAttributes.attrType[i] = get16(body + 2 * i);
        msg.hasUnknownAttributes = true;
        break;
      case XorOnly:
        // The presence of the attribute is the whole message; a value, if there is one, is
        // skipped.
        msg.xorOnly = true;
        if (verbose) std::clog << "xorOnly = true" << std::endl;
        break;
      default:
        if (verbose) std::clog << "Unknown attribute: " << type << std::endl;
        // Comprehension-required types (below 0x8000) end the parse.
        if (type < 0x8000) return false;
        break;
    }
    // The next attribute starts right behind the value, with no padding in between. Each round
    // uses up at least the 4 bytes of the head, so the loop ends even with empty attributes.
    at += 4 + alen;
    rest -= 4u + alen;
  }
  return true;
}

int stunRand() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof(v), 0) != static_cast<ssize_t>(sizeof(v))) {
    // The kernel's source cannot fail once the pool is initialised; a short
    // read falls back to the device file.
    FILE* f = fopen("/dev/urandom", "rb");
    if (f != nullptr) {
      if (fread(&v, sizeof(v), 1, f) != 1) v = 0;
      fclose(f);
    }
  }
  // Clearing the top bit keeps the result from 0 to 0x7FFFFFFF, so callers can shift and mask it
  // without meeting a negative number.
  return static_cast<int>(v & 0x7FFFFFFFu);
}

// Forces the high byte into 0x40 to 0x7F, which limits the port to 16384 to 32767. For r = 0x1234
// the high byte becomes 0x12 | 0x40 = 0x52, giving 0x5234 or 21044.
int stunRandomPort() {
  const int r = stunRand();
  return (((r >> 8) & 0x7F) | 0x40) << 8 | (r & 0xFF);
}

uint64_t stunGetSystemTimeSecs() { return static_cast<uint64_t>(time(nullptr)); }

// Builds the name from the address, a random number, a time value and the placeholder. Three
// groups of 8 hex digits, three colons and 40 digits make 67 characters.
void stunCreateUserName(const StunAddress4& source, StunAtrString* username) {
  if (username == nullptr) return;
  const uint64_t now = stunGetSystemTimeSecs();
  const uint32_t t = static_cast<uint32_t>(now - (now % 20) * 60);
  // 40 digits for the 20 bytes, plus the NUL.
  char hex[41];
  toHex(kPlaceholder, 20, hex);
  const int n = snprintf(username->value, sizeof(username->value), "%08x:%08x:%08x:%s", source.addr,
                         static_cast<unsigned>(stunRand()), t, hex);
  username->sizeValue = static_cast<uint16_t>(n < 0 ? 0 : n);
}

void stunCreatePassword(const StunAtrString& username, StunAtrString* password) {
  (void)username;
  if (password == nullptr) return;
  toHex(kPlaceholder, 20, password->value);
  // Counts the digits without the NUL. Being non-zero, it also makes stunEncodeMessage add the
  // integrity attribute when this password is passed to it.
  password->sizeValue = 40;
}

void stunGetUserNameAndPassword(const StunAddress4& dest, StunAtrString* username,
                                StunAtrString* password) {
  stunCreateUserName(dest, username);
  // The password is requested for the name just created, so with a null username the password is
  // left untouched as well.
  if (username != nullptr) stunCreatePassword(*username, password);
}

// Expects the address in host byte order, as parseAddress stores it.
std::ostream& operator<<(std::ostream& os, const StunAddress4& a) {
  return os << publiclib::IpText(a.addr) << ":" << a.port;
}

std::ostream& operator<<(std::ostream& os, const UInt128& id) {
  for (int i = 0; i < 16; ++i) {
    if (i) os << ":";
    // The cast makes the octet print as a decimal number; without it the stream would write it as
    // a character.
    os << static_cast<int>(id.octet[i]);
  }
  return os;
}

}  // namespace punchservice
