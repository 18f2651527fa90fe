/*
 * Parses a client key from the outside in: text to bytes, bytes to header, cipher and hash
 * trailer, cipher to plaintext, plaintext to fields. DecodeCKey drives the steps and stops at the
 * first check that fails, so out may be partly filled when it returns false.
 */
#include "support/CKeyDecoder.h"

#include <string.h>

#include "app/prepush/clientkey/CKeyEnc.h"
#include "app/prepush/clientkey/CKeySettings.h"
#include "p2p/p2pservice/base/TeaChain.h"

namespace testsupport {
namespace {

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '_') return 62;
  if (c == '-') return 63;
  return -1;
}

uint32_t BE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Big-endian cursor over the plaintext. A read past the end returns zero or an empty string and
// clears ok for good, so the caller can read all fields and test ok once.
struct Reader {
  const std::vector<uint8_t>& b;
  size_t pos;
  bool ok = true;
  uint32_t U32() {
    if (pos + 4 > b.size()) return ok = false, 0;
    const uint32_t v = BE32(&b[pos]);
    pos += 4;
    return v;
  }
  std::string Str() {
    if (pos + 2 > b.size()) return ok = false, std::string();
    const size_t n = (size_t(b[pos]) << 8) | b[pos + 1];
    if (pos + 2 + n > b.size()) return ok = false, std::string();
    std::string s(reinterpret_cast<const char*>(&b[pos + 2]), n);
    pos += 2 + n;
    return s;
  }
};

}  // namespace

bool DecodeCKeyText(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  if (text.size() % 4 == 1) return false;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = Value(c);
    if (v < 0) return false;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Emits the oldest 8 pending bits; the cast drops those already emitted. "QU" is 16 and 20,
      // so acc is 1044 with 12 bits, and 1044 >> 4 gives 65.
      out.push_back(uint8_t(acc >> bits));
    }
  }
  return true;
}

bool DecodeCKey(const std::string& text, DecodedCKey& out) {
  std::vector<uint8_t> raw;
  if (!DecodeCKeyText(text, raw) || raw.size() < 8 + 16 + 4) return false;
  memcpy(out.header, raw.data(), 8);
  out.cipher.assign(raw.begin() + 8, raw.end() - 4);
  char key[16];
  if (!CKEYENC::CKeySettings::Key(CKEYENC::CKeySettings::s_ckeyKeyHex, key)) return false;
  std::vector<uint8_t> plain(out.cipher.size());
  int n = 0;
  if (!teachain::Decrypt(out.cipher.data(), int(out.cipher.size()),
                         reinterpret_cast<const uint8_t*>(key), 16, plain.data(), int(plain.size()),
                         &n))
    return false;
  plain.resize(size_t(n));
  // The prefix counts the bytes after itself: a 12-byte plaintext must start with 10.
  if (plain.size() < 2 || ((size_t(plain[0]) << 8) | plain[1]) + 2 != plain.size()) return false;
  // The hash covers the plaintext, length prefix included, so it can only be checked after
  // deciphering.
  if (CKEYENC::BKDRHash(plain.data(), unsigned(plain.size())) != BE32(&raw[raw.size() - 4]))
    return false;
  Reader r{plain, 2};
  out.version = r.U32();
  out.constant = r.U32();
  out.platform = r.U32();
  out.appKeyHash = r.U32();
  out.time = r.U32();
  out.tag = r.Str();
  out.randStr = r.Str();
  out.appVer = r.Str();
  out.vid = r.Str();
  out.token = r.Str();
  if (r.U32() != 0 || r.U32() != 0) return false;
  out.mask = r.U32();
  out.values.clear();
  // One value follows per set mask bit, lowest bit first: mask 0x21 gives two values, for bits 0
  // and 5.
  for (int i = 0; i < 32; ++i)
    if (out.mask & (1u << i)) out.values.push_back(int32_t(r.U32()));
  out.pkgName = r.Str();
  // Trailing bytes are refused as well as short input.
  return r.ok && r.pos == plain.size();
}

}  // namespace testsupport
