/*
 * Implements the TEA block cipher and, on top of it, a chained mode for texts of any length.
 * Encrypt frames the plain text and runs each block through EncryptBlock; Decrypt reverses the
 * chain with DecryptBlock and checks the zero trailer. Both carry two blocks of state from step to
 * step, starting from zeros, and both sides must use the same key and round count.
 */
#include "p2p/p2pservice/base/TeaChain.h"

#include <string.h>

#include "p2p/p2pservice/base/P2PByteOrder.h"

namespace teachain {
namespace {

const uint32_t kDelta = 0x9E3779B9u;

void XorBlock(uint8_t* out, const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

}  // namespace

void EncryptBlock(const uint8_t* in, const uint8_t* key, int rounds, uint8_t* out) {
  uint32_t y = p2pbytes::LoadBE32(in), z = p2pbytes::LoadBE32(in + 4);
  const uint32_t k0 = p2pbytes::LoadBE32(key), k1 = p2pbytes::LoadBE32(key + 4),
                 k2 = p2pbytes::LoadBE32(key + 8), k3 = p2pbytes::LoadBE32(key + 12);
  uint32_t sum = 0;
  for (int i = 0; i < rounds; ++i) {
    sum += kDelta;
    // z is mixed with the y just updated, so the two lines cannot be swapped or run in parallel.
    y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
  }
  p2pbytes::StoreBE32(out, y);
  p2pbytes::StoreBE32(out + 4, z);
}

void DecryptBlock(const uint8_t* in, const uint8_t* key, int rounds, uint8_t* out) {
  uint32_t y = p2pbytes::LoadBE32(in), z = p2pbytes::LoadBE32(in + 4);
  const uint32_t k0 = p2pbytes::LoadBE32(key), k1 = p2pbytes::LoadBE32(key + 4),
                 k2 = p2pbytes::LoadBE32(key + 8), k3 = p2pbytes::LoadBE32(key + 12);
  // Starts from the sum where encryption ended, modulo 2^32: 16 rounds give 0xE3779B90. The rounds
  // then run backwards, undoing z before y.
  uint32_t sum = kDelta * static_cast<uint32_t>(rounds);
  for (int i = 0; i < rounds; ++i) {
    z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    sum -= kDelta;
  }
  p2pbytes::StoreBE32(out, y);
  p2pbytes::StoreBE32(out + 4, z);
}

// The outer % 8 turns a pad of 8 into 0. For len 5, 15 needs pad 1 and gives 16; for len 6, 16
// needs none.
int CipherSize(int len) { return len + 10 + (8 - (len + 10) % 8) % 8; }

int Encrypt(const uint8_t* in, int len, const uint8_t* key, int rounds, RandomByteFn random,
            uint8_t* out) {
  const int pad = (8 - (len + 10) % 8) % 8;
  const int total = len + 10 + pad;
  // Header, pad and salt are drawn in this order.
  uint8_t head[10];
  head[0] = static_cast<uint8_t>((random() & 0xF8u) | static_cast<unsigned>(pad));
  for (int i = 1; i < 1 + pad + 2; ++i) head[i] = random();
  const int dataStart = 1 + pad + 2;

  uint8_t prevC[8] = {0}, prevX[8] = {0};
  uint8_t p[8], x[8], e[8];
  for (int off = 0; off < total; off += 8) {
    for (int i = 0; i < 8; ++i) {
      const int pos = off + i;
      if (pos < dataStart) {
        p[i] = head[pos];
      } else {
        const int data = pos - dataStart;
        // Past the data exactly total - dataStart - len = 7 positions remain, and these become the
        // zero trailer.
        p[i] = data < len ? in[data] : 0;
      }
    }
    XorBlock(x, p, prevC);
    EncryptBlock(x, key, rounds, e);
    // Uses the previous block's TEA input, so prevX may be replaced only after this line.
    XorBlock(prevC, e, prevX);
    memcpy(prevX, x, 8);
    // Output runs ahead of the input by dataStart bytes, so out must not overlap in: later plain
    // bytes would be overwritten before they are read.
    memcpy(out + off, prevC, 8);
  }
  return total;
}

bool Decrypt(const uint8_t* in, int len, const uint8_t* key, int rounds, uint8_t* out, int cap,
             int* plainLen) {
  if (len < 16 || len % 8 != 0) return false;
  uint8_t x[8], prevX[8] = {0}, prevC[8] = {0}, t[8], p[8];
  // The first block has zero chaining values, so one plain block decipherment already reveals the
  // header and its pad count.
  DecryptBlock(in, key, rounds, x);
  const int pad = x[0] & 7;
  // With len 16, pad 6 gives an empty text, while pad 7 gives -1 and is refused.
  const int n = len - pad - 10;
  if (n < 0 || n > cap) return false;
  if (n > 0 && out == nullptr) return false;
  *plainLen = n;

  // n + 10 + pad == len, so the data and the seven zero bytes end exactly at
  // the last block.
  const int dataStart = 1 + pad + 2;
  for (int off = 0; off < len; off += 8) {
    XorBlock(t, in + off, prevX);
    DecryptBlock(t, key, rounds, x);
    XorBlock(p, x, prevC);
    for (int i = 0; i < 8; ++i) {
      const int pos = off + i;
      if (pos < dataStart) continue;
      const int data = pos - dataStart;
      if (data < n) {
        out[data] = p[i];
      } else if (p[i] != 0) {
        return false;
      }
    }
    memcpy(prevX, x, 8);
    // Reads the cipher block again after plain bytes were written, so out must not overlap in here
    // either.
    memcpy(prevC, in + off, 8);
  }
  return true;
}

}  // namespace teachain
