// Helpers of the old peer-server session tests: a recorder behind the
// channel's sender seam, answer packets as the old peer server sends them,
// and a settable seconds clock.
#pragma once

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/p2pservice/psservice/CCrypt.h"
#include "p2p/p2pservice/psservice/CP2SLoginChannel.h"

namespace oldps {

typedef std::vector<unsigned char> Bytes;

struct Sent {
  std::string ip;
  unsigned short port;
  Bytes frame;
  unsigned char Cmd() const { return frame.size() > 6 ? frame[6] : 0; }
  uint16_t Serial() const {
    return frame.size() > 8 ? static_cast<uint16_t>(frame[7] << 8 | frame[8]) : 0;
  }
  // The body after the packet header, decrypted under key.
  Bytes Body(const unsigned char* key, unsigned headerLen = 10) const {
    if (frame.size() < 3 + headerLen) return Bytes();
    Bytes plain(frame.size() + 32);
    int n = static_cast<int>(plain.size());
    CCrypt c;
    c.SetKey(key, 16);
    c.SetArith(0, 0);
    if (!c.Decrypt(frame.data() + 3 + headerLen, static_cast<int>(frame.size() - 3 - headerLen),
                   plain.data(), n))
      return Bytes();
    plain.resize(static_cast<size_t>(n));
    return plain;
  }
};

// Records every datagram the channel sends.
class Recorder {
 public:
  CP2SLoginChannel::Sender Sender() {
    return [this](const std::string& ip, unsigned short port, const char* frame, int len) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_sent.push_back(Sent{ip, port, Bytes(frame, frame + len)});
    };
  }
  std::vector<Sent> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Sent> out;
    out.swap(m_sent);
    return out;
  }

 private:
  std::mutex m_mutex;
  std::vector<Sent> m_sent;
};

inline std::atomic<uint32_t>& Seconds() {
  static std::atomic<uint32_t> s{1000};
  return s;
}
inline uint32_t Clock() { return Seconds().load(); }

inline void PutBE(Bytes& b, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// body encrypted under key (CCrypt arithmetic 0), or body itself when key
// is null.
inline Bytes EncryptBody(const Bytes& body, const unsigned char* key) {
  if (key == nullptr) return body;
  CCrypt c;
  c.SetKey(key, 16);
  c.SetArith(0, 0);
  Bytes cipher(body.size() + 17);
  int n = 0;
  c.Encrypt(body.data(), static_cast<int>(body.size()), cipher.data(), n);
  cipher.resize(static_cast<size_t>(n));
  return cipher;
}

// An answer packet (no frame): 11-byte header, body under key (plain when
// null).
inline Bytes Answer(unsigned char cmd, uint32_t uin, unsigned char error, const Bytes& body,
                    const unsigned char* key) {
  Bytes p = {0, 0, 0xDE, cmd, 0x30, 0x39};
  PutBE(p, uin, 4);
  p.push_back(error);
  const Bytes enc = EncryptBody(body, key);
  p.insert(p.end(), enc.begin(), enc.end());
  p[0] = static_cast<unsigned char>(p.size() >> 8);
  p[1] = static_cast<unsigned char>(p.size());
  return p;
}

inline Bytes Framed(const Bytes& packet) {
  Bytes f = {0xFE, static_cast<unsigned char>(packet.size()),
             static_cast<unsigned char>(packet.size() >> 8)};
  f.insert(f.end(), packet.begin(), packet.end());
  return f;
}

struct Entry {
  uint8_t lastOctet;  // 127.0.0.x
  uint16_t port;
};

// Redirect-answer body: login servers, seed lists A and B.
inline Bytes RedirectBody(const std::vector<Entry>& login, const std::vector<Entry>& a,
                          const std::vector<Entry>& b) {
  Bytes body;
  auto list = [&body](const std::vector<Entry>& l) {
    PutBE(body, l.size(), 2);
    for (const Entry& e : l) {
      // The decoded address value is the in-memory form: first octet lowest.
      PutBE(body, 0x0000007Fu | (static_cast<uint32_t>(e.lastOctet) << 24), 4);
      PutBE(body, e.port, 2);
      body.push_back(0);
    }
  };
  list(login);
  list(a);
  PutBE(body, 0, 4);
  list(b);
  return body;
}

// Login-answer body: session key (its length byte first), interval (field
// 31), public address and port (78, 79).
inline Bytes LoginBody(const Bytes& sessionKey, uint16_t interval, uint32_t pubIp, uint16_t pubPort,
                       bool withKey = true) {
  Bytes body;
  if (withKey) {
    body.push_back(static_cast<unsigned char>(sessionKey.size()));
    body.insert(body.end(), sessionKey.begin(), sessionKey.end());
  } else {
    body.push_back(0);
  }
  PutBE(body, interval, 2);
  body.insert(body.end(), 16, 0);  // 58 .. 69
  body.push_back(0);               // no list
  PutBE(body, pubIp, 4);
  PutBE(body, pubPort, 2);
  body.insert(body.end(), 10, 0);
  return body;
}

inline std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace oldps
