/*
 * Wraps the shared TEA chaining and Base64 code in the char-based calls of the client-key module,
 * and adds the hash, hex and buffer helpers used around them. The appenders work on one position
 * owned by the caller, so the order of the calls is the field order of the plaintext. A field that
 * does not fit is left out whole, with no error and pos unchanged, and a shorter one after it may
 * still go in.
 */
#include "app/prepush/clientkey/CKeyEnc.h"

#include <stdio.h>
#include <string.h>

#include "p2p/p2pservice/base/P2PBase64.h"
#include "p2p/p2pservice/base/TeaChain.h"

namespace CKEYENC {
namespace {

const int kRounds = 16;
// One byte under the 5000-byte buffer of GetCKeyV3. The smaller buffer of getMacEnc is guarded by
// that function's own size check instead.
const unsigned int kPlainBound = 4999;

const uint8_t* U8(const char* p) { return reinterpret_cast<const uint8_t*>(p); }

uint8_t ZeroByte() { return 0; }

}  // namespace

void TeaEncryptECB(const char* in, const char* key, char* out) {
  teachain::EncryptBlock(U8(in), U8(key), kRounds, reinterpret_cast<uint8_t*>(out));
}

void oi_symmetry_encrypt2(const char* in, int len, const char* key, char* out, int* outLen,
                          FillByteFn fill) {
  if (outLen == nullptr) return;
  *outLen = 0;
  // *outLen is already 0 here, so a refused call looks like an empty cipher, which callers detect
  // by n <= 0.
  if (len < 0 || key == nullptr || out == nullptr || fill == nullptr || (in == nullptr && len > 0))
    return;
  *outLen = teachain::Encrypt(U8(in), len, U8(key), kRounds, fill, reinterpret_cast<uint8_t*>(out));
}

void oi_symmetry_encrypt2_zero(const char* in, int len, const char* key, char* out, int* outLen) {
  oi_symmetry_encrypt2(in, len, key, out, outLen, &ZeroByte);
}

void HexEnc(const char* in, int len, char* out, int outSize) {
  if (outSize < 0) return;
  // outSize leaves out the NUL while the encoder is given the full room, hence the + 1.
  P2P_Base64_Encode(in, len, out, outSize + 1);
}

unsigned int BKDRHash(const unsigned char* data, unsigned int len) {
  unsigned int h = 0;
  // Unsigned wrap-around is part of the hash. The text "ab" gives 97 * 131 + 98 = 12805.
  for (unsigned int i = 0; i < len; ++i) h = h * 131u + data[i];
  return h & 0x7FFFFFFFu;
}

int GetXNum(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

int Str2Hex(char* out, const char* hex, int n) {
  // The first digit of a pair is the high half: "4f" gives 4 * 16 + 15 = 79.
  for (int i = 0; i < n; ++i)
    out[i] = static_cast<char>((GetXNum(hex[2 * i]) << 4) | GetXNum(hex[2 * i + 1]));
  return 1;
}

int Hex2Str(char* out, const char* data, int n) {
  // Covers n = 0, where the loop writes no terminator.
  out[0] = '\0';
  for (int i = 0; i < n; ++i)
    snprintf(out + 2 * i, 3, "%02x", static_cast<unsigned>(static_cast<uint8_t>(data[i])));
  return 1;
}

void AddStr2buf(char* buf, const char* s, unsigned int len, unsigned int& pos) {
  // Summed in 64 bits so that a large pos cannot wrap and pass. At pos 4990 a length of 7 ends at
  // 4999 and fits; 8 does not.
  if (len > 0xFFFFu || static_cast<uint64_t>(pos) + 2 + len > kPlainBound) return;
  buf[pos] = static_cast<char>(len >> 8);
  buf[pos + 1] = static_cast<char>(len);
  if (len > 0) memcpy(buf + pos + 2, s, len);
  pos += 2 + len;
}

void AddStr2buf_host(char* buf, const char* s, unsigned int len, unsigned int& pos) {
  if (len > 0xFFFFu || static_cast<uint64_t>(pos) + 2 + len > kPlainBound) return;
  buf[pos] = static_cast<char>(len);
  buf[pos + 1] = static_cast<char>(len >> 8);
  if (len > 0) memcpy(buf + pos + 2, s, len);
  pos += 2 + len;
}

void AddInt2Buf(char* buf, unsigned int v, unsigned int& pos) {
  if (static_cast<uint64_t>(pos) + 4 > kPlainBound) return;
  buf[pos] = static_cast<char>(v >> 24);
  buf[pos + 1] = static_cast<char>(v >> 16);
  buf[pos + 2] = static_cast<char>(v >> 8);
  buf[pos + 3] = static_cast<char>(v);
  pos += 4;
}

}  // namespace CKEYENC
