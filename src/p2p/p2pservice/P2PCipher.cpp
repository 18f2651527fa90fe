/*
 * Implements 16-round TEA on single 8-byte blocks and, on top of it, a chained and randomly padded
 * format for byte strings. P2P_Encrypt lays out a header byte, random padding and salt, the data
 * and seven zero bytes, and XORs each block with the previous cipher block before TEA and with the
 * previous TEA input after it. P2P_Decrypt undoes this and checks the zero tail. Both need a
 * 16-byte key, and their in and out buffers must not overlap, because output would land on input
 * still to be read.
 */
#include "p2p/p2pservice/P2PCipher.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

const uint32_t kDelta = 0x9E3779B9u;
const int kRounds = 16;

// Null selects the rand() fallback in RandomByte.
std::atomic<P2PRandomSource> g_randomSource{nullptr};

uint32_t ReadBE32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void WriteBE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

unsigned char RandomByte() {
  P2PRandomSource source = g_randomSource.load();
  unsigned draw = source != nullptr ? source() : static_cast<unsigned>(rand());
  return static_cast<unsigned char>(draw & 0xFFu);
}

void XorBlock(unsigned char* out, const unsigned char* a, const unsigned char* b) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(a[i] ^ b[i]);
}

}  // namespace

void TeaEncryptECB(const char* in, const char* key, char* out) {
  const unsigned char* k = reinterpret_cast<const unsigned char*>(key);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(in);
  uint32_t y = ReadBE32(b), z = ReadBE32(b + 4);
  uint32_t k0 = ReadBE32(k), k1 = ReadBE32(k + 4), k2 = ReadBE32(k + 8), k3 = ReadBE32(k + 12);
  uint32_t sum = 0;
  // Each half-round uses the other half's newest value, so the two lines can't be swapped;
  // TeaDecryptECB undoes them in reverse order. The arithmetic relies on unsigned wrap at 32 bits.
  for (int i = 0; i < kRounds; ++i) {
    sum += kDelta;
    y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
  }
  unsigned char* o = reinterpret_cast<unsigned char*>(out);
  WriteBE32(o, y);
  WriteBE32(o + 4, z);
}

void TeaDecryptECB(const char* in, const char* key, char* out) {
  const unsigned char* k = reinterpret_cast<const unsigned char*>(key);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(in);
  uint32_t y = ReadBE32(b), z = ReadBE32(b + 4);
  uint32_t k0 = ReadBE32(k), k1 = ReadBE32(k + 4), k2 = ReadBE32(k + 8), k3 = ReadBE32(k + 12);
  // Starts from the sum the encryption ended with: 16 * 0x9E3779B9 wraps to 0xE3779B90.
  uint32_t sum = kDelta * static_cast<uint32_t>(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    sum -= kDelta;
  }
  unsigned char* o = reinterpret_cast<unsigned char*>(out);
  WriteBE32(o, y);
  WriteBE32(o + 4, z);
}

void P2P_SetRandomSource(P2PRandomSource source) { g_randomSource.store(source); }

void P2P_Encrypt(const char* in, int len, const char* key, char* out, int* outLen) {
  if (outLen == nullptr) return;
  *outLen = 0;
  if (len < 0 || key == nullptr || out == nullptr || (in == nullptr && len > 0)) return;

  // The fixed parts take 10 bytes: 1 header, 2 salt, 7 zeros. pad rounds up to a multiple of 8:
  // len 5 gives 15, so pad 1 and total 16; len 6 gives 16, so pad 0. The caller's out must hold
  // total bytes, which is at most len + 17.
  const int pad = (8 - (len + 10) % 8) % 8;
  const int total = len + 10 + pad;
  // Plain stream, built one block at a time: header, pad, salt, data, zeros.
  auto plainByte = [&](int pos, unsigned char header, const unsigned char* fill) -> unsigned char {
    if (pos == 0) return header;
    if (pos < 1 + pad + 2) return fill[pos - 1];
    int data = pos - (1 + pad + 2);
    if (data < len) return static_cast<unsigned char>(in[data]);
    return 0;
  };
  // Room for the largest pad, 7, plus the 2 salt bytes.
  unsigned char fill[9];
  // The low three bits carry pad, which P2P_Decrypt needs to find the data; the upper five are
  // random.
  unsigned char header =
      static_cast<unsigned char>((RandomByte() & 0xF8u) | static_cast<unsigned>(pad));
  for (int i = 0; i < pad + 2; ++i) fill[i] = RandomByte();

  unsigned char prevC[8] = {0}, prevX[8] = {0};
  unsigned char p[8], x[8], e[8];
  for (int off = 0; off < total; off += 8) {
    for (int i = 0; i < 8; ++i) p[i] = plainByte(off + i, header, fill);
    XorBlock(x, p, prevC);
    TeaEncryptECB(reinterpret_cast<const char*>(x), key, reinterpret_cast<char*>(e));
    // prevX must still be the previous block's TEA input here, so it is replaced only afterwards.
    XorBlock(prevC, e, prevX);
    memcpy(prevX, x, 8);
    memcpy(out + off, prevC, 8);
    *outLen += 8;
  }
}

int P2P_Decrypt(const char* in, int len, const char* key, char* out, int* outLen) {
  // On entry *outLen is the capacity of out; it is changed only on success.
  if (in == nullptr || key == nullptr || outLen == nullptr) return 0;
  // 16 is the shortest output P2P_Encrypt makes: len 0 gives 10 bytes plus pad 6.
  if (len < 16 || len % 8 != 0) return 0;
  const unsigned char* c = reinterpret_cast<const unsigned char*>(in);

  unsigned char x[8], prevX[8] = {0}, prevC[8] = {0}, t[8], p[8];
  // Both chain values are zero for the first block, so bare TEA already yields its header byte.
  // That lets the plain length be checked against the capacity before out is written.
  TeaDecryptECB(in, key, reinterpret_cast<char*>(x));
  const int pad = x[0] & 7;
  const int plainLen = len - pad - 10;
  if (plainLen < 0 || plainLen > *outLen) return 0;
  if (plainLen > 0 && out == nullptr) return 0;

  const int dataStart = 1 + pad + 2;
  for (int off = 0; off < len; off += 8) {
    XorBlock(t, c + off, prevX);
    TeaDecryptECB(reinterpret_cast<const char*>(t), key, reinterpret_cast<char*>(x));
    XorBlock(p, x, prevC);
    for (int i = 0; i < 8; ++i) {
      int pos = off + i;
      if (pos < dataStart) continue;
      int data = pos - dataStart;
      if (data < plainLen) {
        out[data] = static_cast<char>(p[i]);
      } else if (p[i] != 0) {
        // A nonzero tail byte means a wrong key or damaged data. out may already hold decoded
        // bytes by then, so callers must go by the return value.
        return 0;
      }
    }
    memcpy(prevX, x, 8);
    memcpy(prevC, c + off, 8);
  }
  *outLen = plainLen;
  return 1;
}
