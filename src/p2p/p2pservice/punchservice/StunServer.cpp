/*
 * Serves STUN requests in short steps over a StunServerInfo that the caller keeps. stunInitServer
 * has to run first, because it also marks the sockets as closed, a state the other functions test
 * for. Each stunServerProcess call polls the open sockets, serves the relay slots, then reads at
 * most one request and passes it to stunServerProcessMsg, which does no socket work and hands back
 * the answer, its destination and the change flags. The step then encodes the answer and picks the
 * sending socket from those flags. With the relay on, a request can be handled as if it came from
 * one of the server's own relay ports.
 */
#include "p2p/p2pservice/punchservice/StunServer.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <iostream>

namespace punchservice {

namespace {

// The SERVER-NAME value: a text NUL-padded to 16 bytes.
const char kServerName[] = "vidhubd 1.0";
const uint16_t kServerNameSize = 16;

const char* const kSocketNames[2][2] = {{"A1:P1", "A1:P2"}, {"A2:P1", "A2:P2"}};

// Resets the descriptor after closing it, so a second call does nothing and cannot close a number
// the system has since given to something else.
void closeSocket(Socket& fd) {
  if (fd != INVALID_SOCKET) close(fd);
  fd = INVALID_SOCKET;
}

StunAtrAddress4 atrAddress(const StunAddress4& a) {
  StunAtrAddress4 out;
  out.pad = 0;
  // 1 is the STUN address family for IPv4.
  out.family = 1;
  out.ipv4 = a;
  return out;
}

// Expects a resp that is already zeroed. The code is split the way STUN carries it: 432 becomes
// class 4 and number 32. The reason is copied with its NUL, while sizeReason leaves the NUL out.
// The length is not checked here, so a new text has to fit errorCode.reason.
void errorResponse(const StunMessage& req, int code, const char* reason, StunMessage* resp) {
  resp->header.type = BindErrorResponseMsg;
  resp->header.id = req.header.id;
  resp->hasErrorCode = true;
  resp->errorCode.errorClass = static_cast<uint8_t>(code / 100);
  resp->errorCode.number = static_cast<uint8_t>(code % 100);
  const size_t n = strlen(reason);
  memcpy(resp->errorCode.reason, reason, n + 1);
  resp->errorCode.sizeReason = static_cast<uint16_t>(n);
}

// The leading hexadecimal number of a text, its low 32 bits.
uint32_t leadingHex(const char* s, size_t len) {
  // Each digit shifts the value by four bits, so early digits of a long number fall off the top:
  // "123456789" gives 0x23456789. "c0a80001:" stops at the colon with 0xC0A80001, and a text
  // without a leading digit gives 0.
  uint32_t v = 0;
  for (size_t i = 0; i < len; ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

}  // namespace

bool stunInitServer(StunServerInfo& info, const StunAddress4& myAddr, const StunAddress4& altAddr,
                    int startMediaPort, bool verbose) {
  info.myAddr = myAddr;
  info.altAddr = altAddr;
  // Done before any check can fail, so that stunStopServer can be called on info even after a
  // false return.
  for (auto& row : info.sock)
    for (Socket& fd : row) fd = INVALID_SOCKET;
  info.relay = startMediaPort >= 1;
  for (int i = 0; i < STUN_MAX_MEDIA_RELAYS; ++i) {
    StunMediaRelay& r = info.relays[i];
    // The slot ports are not limited here. With a start of 65400, slot 136 gets 65536, and
    // stunServerProcess passes over such a slot when it looks for one to open.
    r.relayPort = info.relay ? startMediaPort + i : 0;
    r.fd = INVALID_SOCKET;
    r.destination = {0, 0};
    r.expireTime = 0;
  }
  if (myAddr.port == 0 || altAddr.port == 0 || myAddr.addr == 0) return false;
  const uint32_t ips[2] = {myAddr.addr, altAddr.addr};
  const uint16_t ports[2] = {myAddr.port, altAddr.port};
  for (int i = 0; i < 2; ++i) {
    // Without A2 the second row stays INVALID_SOCKET, which stunServerProcess skips when polling
    // and refuses when sending.
    if (i == 1 && altAddr.addr == 0) break;
    for (int j = 0; j < 2; ++j) {
      uint16_t port = ports[j];
      info.sock[i][j] = openPort(port, ips[i], verbose);
      if (info.sock[i][j] == INVALID_SOCKET) {
        std::clog << "Can't open " << StunAddress4{ports[j], ips[i]} << std::endl;
        // Closes what was opened so far; the sockets not reached yet are still INVALID_SOCKET and
        // are left alone.
        stunStopServer(info);
        return false;
      }
    }
  }
  return true;
}

void stunStopServer(StunServerInfo& info) {
  for (auto& row : info.sock)
    for (Socket& fd : row) closeSocket(fd);
  for (StunMediaRelay& r : info.relays) closeSocket(r.fd);
}

bool stunServerProcessMsg(const char* buf, unsigned int bufLen, const StunAddress4& from,
                          const StunAddress4& secondary, const StunAddress4& myAddr,
                          const StunAddress4& altAddr, StunMessage* resp, StunAddress4* destination,
                          StunAtrString* hmacPassword, bool* changePort, bool* changeIp,
                          bool verbose) {
  // stunServerProcess passes these outputs uninitialised, so they are cleared before the first
  // return. The zeroes also keep every has... flag off that is not set below.
  memset(resp, 0, sizeof(*resp));
  memset(hmacPassword, 0, sizeof(*hmacPassword));
  *changePort = *changeIp = false;
  *destination = from;

  StunMessage req;
  if (!stunParseMessage(buf, bufLen, req, verbose)) {
    if (verbose) std::clog << "Request did not parse" << std::endl;
    return false;
  }
  if (verbose) std::clog << "Request parsed ok" << std::endl;

  if (req.header.type == SharedSecretRequestMsg) {
    if (verbose)
      std::clog << "Received SharedSecretRequestMsg on udp. send error 433." << std::endl;
    resp->header.type = SharedSecretResponseMsg;
    resp->header.id = req.header.id;
    resp->hasUsername = true;
    stunCreateUserName(from, &resp->username);
    // The 67-character name goes NUL-padded to a multiple of 4 bytes, as a
    // string attribute must.
    resp->username.sizeValue = static_cast<uint16_t>((resp->username.sizeValue + 3) & ~3u);
    resp->hasPassword = true;
    // The size is rounded up first, (67 + 3) & ~3 = 68, so the password is requested for the name
    // in the padded form that goes out to the client.
    stunCreatePassword(resp->username, &resp->password);
    return true;
  }
  if (req.header.type != BindRequestMsg) {
    if (verbose) std::clog << "Unknown or unsupported request " << std::endl;
    return false;
  }

  StunAddress4 respondTo = req.responseAddress.ipv4;
  StunAddress4 mapped = req.mappedAddress.ipv4;
  // Port 0 stands for an address that was not given. The observed sender then takes its place,
  // both as the target of the answer and as the mapped address reported in it.
  if (respondTo.port == 0) respondTo = from;
  if (mapped.port == 0) mapped = from;
  // RESPONSE-ADDRESS may name another port of the sender, never another
  // host: the server must not be a reflector towards third parties. A
  // relayed request comes "from" the server's own address; its sender is
  // the true source, so a slot's request cannot aim at another slot.
  const uint32_t senderHost = secondary.port != 0 ? secondary.addr : from.addr;
  if (respondTo.addr != senderHost) respondTo = from;
  *destination = respondTo;

  // The error answers in this block return before the change flags are read, so they leave from
  // the socket that received the request and carry no HMAC password.
  if (req.hasMessageIntegrity) {
    if (!req.hasUsername) {
      if (verbose) std::clog << "No UserName. Send 432." << std::endl;
      errorResponse(req, 432, "No UserName and contains MessageIntegrity", resp);
      return true;
    }
    if (strcmp(req.username.value, "test") == 0) {
      if (verbose) std::clog << "Validating username: " << req.username.value << std::endl;
      // The expected integrity value is not computed (the codec has no
      // HMAC): it stands as 20 zero bytes, which no request matches.
      static const char kExpected[20] = {0};
      if (verbose) std::clog << "Validating MessageIntegrity" << std::endl;
      if (memcmp(buf, kExpected, sizeof(kExpected)) != 0) {
        if (verbose) std::clog << "MessageIntegrity is bad. Sending " << std::endl;
        errorResponse(req, 403, "Unknown username. Try test with password 8053", resp);
        return true;
      }
    } else if (verbose) {
      std::clog << "Invalid username: " << req.username.value << "Send 430." << std::endl;
    }
  } else if (verbose) {
    std::clog << "BindRequest does not contain MessageIntegrity" << std::endl;
  }

  // Without a CHANGE-REQUEST both flags are false and the answer leaves from the receiving socket.
  const uint32_t flags = req.hasChangeRequest ? req.changeRequest : 0;
  *changeIp = (flags & ChangeIpFlag) != 0;
  *changePort = (flags & ChangePortFlag) != 0;

  resp->header.type = BindResponseMsg;
  resp->header.id = req.header.id;
  // A client that asked for the XOR form only gets no plain MAPPED-ADDRESS.
  if (!req.xorOnly) {
    resp->hasMappedAddress = true;
    resp->mappedAddress = atrAddress(mapped);
  }
  const unsigned char* id = req.header.id.octet;
  // The port is XORed with the first two id bytes and the address with the first four. Port 50000
  // (0xC350) with id bytes 12 34 (hex) becomes 0xD164; the client applies the same XOR with its
  // own id to get the port back.
  StunAddress4 x = mapped;
  x.port ^= static_cast<uint16_t>(id[0] << 8 | id[1]);
  x.addr ^= static_cast<uint32_t>(id[0]) << 24 | static_cast<uint32_t>(id[1]) << 16 |
            static_cast<uint32_t>(id[2]) << 8 | id[3];
  resp->hasXorMappedAddress = true;
  resp->xorMappedAddress = atrAddress(x);
  resp->hasSourceAddress = true;
  // This has to name the socket that stunServerProcess sends from, so the flags must select here
  // exactly as they do for sendFd there.
  resp->sourceAddress = atrAddress(
      {*changePort ? altAddr.port : myAddr.port, *changeIp ? altAddr.addr : myAddr.addr});
  resp->hasChangedAddress = true;
  resp->changedAddress = atrAddress(altAddr);
  // A non-zero port marks a relayed request. The client learns its true source from this
  // attribute, since the mapped address is by default that of the relay slot.
  if (secondary.port != 0) {
    resp->hasSecondaryAddress = true;
    resp->secondaryAddress = atrAddress(secondary);
  }
  if (req.hasUsername && req.username.sizeValue > 0) {
    resp->hasUsername = true;
    resp->username = req.username;
  }
  resp->hasServerName = true;
  // Copies 12 bytes, the text and its NUL; the other 4 of the 16 announced are zero from the
  // memset at the top.
  memcpy(resp->serverName.value, kServerName, sizeof(kServerName));
  resp->serverName.sizeValue = kServerNameSize;
  // The password is returned for the encoder to use. For a request without integrity or user name
  // it stays empty.
  if (req.hasMessageIntegrity && req.hasUsername) {
    stunCreatePassword(req.username, hmacPassword);
  }
  // The padded 68-byte names handed out in Shared Secret answers are long enough to pass this
  // test. The leading hex digits are taken as an IPv4 address, and the port is given as 0.
  if (req.username.sizeValue > 64) {
    resp->hasReflectedFrom = true;
    resp->reflectedFrom = atrAddress({0, leadingHex(req.username.value, req.username.sizeValue)});
  }
  if (verbose) {
    std::clog << "Request is valid:" << std::endl
              << "\t flags=" << flags << std::endl
              << "\t changeIp=" << *changeIp << std::endl
              << "\t changePort=" << *changePort << std::endl
              << "\t from = " << from << std::endl
              << "\t respond to = " << respondTo << std::endl
              << "\t mapped = " << mapped << std::endl;
  }
  return true;
}

bool stunServerProcess(StunServerInfo& info, bool verbose) {
  // poll, not select: relay sockets may have any descriptor number.
  struct pollfd fds[4 + STUN_MAX_MEDIA_RELAYS];
  // Positions in fds, which holds open sockets only; -1 marks a socket that was not polled.
  int mainAt[2][2] = {{-1, -1}, {-1, -1}};
  int relayAt[STUN_MAX_MEDIA_RELAYS];
  nfds_t n = 0;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      if (info.sock[i][j] == INVALID_SOCKET) continue;
      mainAt[i][j] = static_cast<int>(n);
      fds[n++] = {info.sock[i][j], POLLIN, 0};
    }
  for (int k = 0; k < STUN_MAX_MEDIA_RELAYS; ++k) {
    relayAt[k] = -1;
    if (!info.relay || info.relays[k].fd == INVALID_SOCKET) continue;
    relayAt[k] = static_cast<int>(n);
    fds[n++] = {info.relays[k].fd, POLLIN, 0};
  }
  // A timeout (0) carries on like a success: all revents are 0, so nothing is read, but expired
  // relay slots still get closed.
  const int ready = poll(fds, n, 1);
  if (ready < 0) {
    if (errno != EINTR) std::clog << "Error on select: " << strerror(errno) << std::endl;
    return true;
  }
  const time_t now = time(nullptr);

  if (info.relay) {
    for (int k = 0; k < STUN_MAX_MEDIA_RELAYS; ++k) {
      StunMediaRelay& r = info.relays[k];
      if (r.fd == INVALID_SOCKET) continue;
      // POLLERR counts as readable so that the read picks up a pending socket error; left alone,
      // it would make every later poll return at once.
      if (relayAt[k] >= 0 && (fds[relayAt[k]].revents & (POLLIN | POLLERR)) != 0) {
        char data[STUN_MAX_RTP_MSG_SIZE + 2];
        int len = sizeof(data);
        StunAddress4 src = {0, 0};
        if (getMessage(r.fd, data, &len, &src.addr, &src.port, verbose)) {
          if (verbose) {
            std::clog << "Relay packet on " << r.relayPort << " from " << src << " -> "
                      << r.destination << std::endl;
          }
          // Forwarded data leaves from A1:P1 and not from the relay port it arrived on.
          if (info.sock[0][0] != INVALID_SOCKET)
            sendMessage(info.sock[0][0], data, len, r.destination.addr, r.destination.port,
                        verbose);
          r.expireTime = now + STUN_MEDIA_RELAY_TIMEOUT;
        }
      }
      // Also checked when nothing arrived. A slot last used at second 1000 expires at 1180 and is
      // closed by the first step at 1181 or later.
      if (r.expireTime < now) {
        closeSocket(r.fd);
        r.destination = {0, 0};
      }
    }
  }

  int si = -1, sj = -1;
  for (int i = 0; i < 2 && si < 0; ++i)
    for (int j = 0; j < 2 && si < 0; ++j)
      if (mainAt[i][j] >= 0 && (fds[mainAt[i][j]].revents & (POLLIN | POLLERR)) != 0) {
        si = i;
        sj = j;
      }
  // Only the first readable socket is served; data on the others stays queued and is found by a
  // later poll.
  if (si < 0) return true;
  if (verbose) std::clog << "received on " << kSocketNames[si][sj] << std::endl;

  char msg[STUN_MAX_MESSAGE_SIZE];
  int len = sizeof(msg);
  StunAddress4 from = {0, 0};
  if (!getMessage(info.sock[si][sj], msg, &len, &from.addr, &from.port, verbose)) {
    if (verbose) std::clog << "Get message did not return a valid message" << std::endl;
    return true;
  }
  if (verbose) std::clog << "Got a request (len=" << len << ") from " << from << std::endl;

  StunAddress4 secondary = {0, 0};
  // A client is recognised by address and port, so its retransmissions renew the slot it already
  // has. A new client gets the first closed slot whose port can be opened; when there is none, the
  // request is answered directly.
  if (info.relay) {
    StunMediaRelay* slot = nullptr;
    for (StunMediaRelay& r : info.relays) {
      if (r.fd != INVALID_SOCKET && r.destination.addr == from.addr &&
          r.destination.port == from.port) {
        slot = &r;
        break;
      }
    }
    if (slot == nullptr) {
      for (StunMediaRelay& r : info.relays) {
        if (r.fd != INVALID_SOCKET || r.relayPort < 1 || r.relayPort > 0xFFFF) continue;
        uint16_t port = static_cast<uint16_t>(r.relayPort);
        r.fd = openPort(port, info.myAddr.addr, verbose);
        if (r.fd == INVALID_SOCKET) continue;
        r.destination = from;
        if (verbose) std::clog << "Open relay port " << r.relayPort << std::endl;
        slot = &r;
        break;
      }
    }
    if (slot != nullptr) {
      slot->expireTime = now + STUN_MEDIA_RELAY_TIMEOUT;
      // The true source must be saved before from is overwritten. From here on the client appears
      // as the slot's port, which is what it is told as its mapped address and where the answer
      // goes, unless the request names other addresses.
      secondary = from;
      from = {static_cast<uint16_t>(slot->relayPort), info.myAddr.addr};
    }
  }

  const uint32_t ips[2] = {info.myAddr.addr, info.altAddr.addr};
  const uint16_t ports[2] = {info.myAddr.port, info.altAddr.port};
  const StunAddress4 mine = {ports[sj], ips[si]};
  // Both indexes are flipped: for a request on A1:P2 this is A2:P1, so its port serves a change of
  // port and its address a change of IP.
  const StunAddress4 other = {ports[1 - sj], ips[1 - si]};
  StunMessage resp;
  StunAddress4 dest;
  StunAtrString hmacPassword;
  bool changePort = false, changeIp = false;
  if (!stunServerProcessMsg(msg, static_cast<unsigned>(len), from, secondary, mine, other, &resp,
                            &dest, &hmacPassword, &changePort, &changeIp, verbose)) {
    if (verbose) std::clog << "Failed to parse message" << std::endl;
    return true;
  }
  char out[STUN_MAX_MESSAGE_SIZE];
  const uint32_t outLen = stunEncodeMessage(resp, out, sizeof(out), hmacPassword, verbose);
  // Each flag flips one index. For a request on A1:P2, [0][1], change IP alone selects A2:P2,
  // [1][1], and both flags together select A2:P1, [1][0].
  const Socket sendFd = info.sock[changeIp ? 1 - si : si][changePort ? 1 - sj : sj];
  // Sending nothing is a normal outcome here: a request for a change of IP has no socket to leave
  // from when A2 is not in use, and the client sees a timeout.
  if (outLen == 0 || sendFd == INVALID_SOCKET || dest.addr == 0 || dest.port == 0) return true;
  sendMessage(sendFd, out, static_cast<int>(outLen), dest.addr, dest.port, verbose);
  return true;
}

}  // namespace punchservice
