/*
 * Wraps the chained TEA cipher in an object that holds a key, a user number and one cipher kind
 * per direction. Encrypt and Decrypt ask KeyFor for the TEA key and round count of their kind,
 * then hand the work to teachain. Kind 0 uses the stored key as it is; kind 1 mixes it with MD5
 * digests of the user number, computed by the MD5 code in the same source. Key, number and kinds
 * must therefore be set before the first call and match those of the other end.
 */
#include "p2p/p2pservice/psservice/CCrypt.h"

#include <string.h>

#include "p2p/p2pservice/base/P2PCipher.h"
#include "p2p/p2pservice/base/TeaChain.h"

namespace {

const int kRoundsArith0 = 16;
const int kRoundsArith1 = 13;
// Tags that separate the two halves of the per-user key.
const unsigned char kUinTagA = 0x5A;
const unsigned char kUinTagB = 0xA5;

uint8_t RandomByte() { return static_cast<uint8_t>((P2P_RandomDraw() % 65534u) & 0xFFu); }

// s must lie in 1..31, since a shift by 32 is undefined; the shifts in kMd5S run from 4 to 23.
inline uint32_t Rotl(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

const uint32_t kMd5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
const int kMd5S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void Md5Compress(tagMD5State* st, const unsigned char* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    const unsigned char* p = block + 4 * i;
    // Assembling the word from bytes gives little-endian order on any host.
    m[i] = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
  uint32_t a = st->a, b = st->b, c = st->c, d = st->d;
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    const int round = i / 16;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        // Each round visits all sixteen words in its own order: here i = 16, 17 picks words 1, 6,
        // while the next round starts at word 5 and the last at word 0.
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    // Computed before the registers shift, because it needs the old a and b.
    const uint32_t next = b + Rotl(a + f + kMd5T[i] + m[g], kMd5S[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  st->a += a;
  st->b += b;
  st->c += c;
  st->d += d;
}

}  // namespace

// Handles whole 64-byte blocks only and ignores a remainder: 130 bytes give two blocks. The caller
// pads the end.
void md5_block(tagMD5State* state, const unsigned int* data, int bytes) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  for (int off = 0; off + 64 <= bytes; off += 64) Md5Compress(state, p + off);
}

// A negative length is hashed as an empty message, and at length 0 data is not read, so it may be
// null.
void CCrypt::Md5Hash(unsigned char* digest, const unsigned char* data, int len) {
  if (len < 0) len = 0;
  tagMD5State st = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  const int whole = len - len % 64;
  md5_block(&st, reinterpret_cast<const unsigned int*>(data), whole);
  // Last partial block, the 0x80 byte, zeros and the bit count (little-endian).
  unsigned char tail[128] = {0};
  const int rest = len - whole;
  if (rest > 0) memcpy(tail, data + whole, static_cast<size_t>(rest));
  tail[rest] = 0x80;
  // The 0x80 byte and the count need 9 bytes: a rest of 55 just fills 64, while 56 needs a second
  // block.
  const int tailLen = rest < 56 ? 64 : 128;
  // Widened before multiplying, so the bit count does not overflow an int.
  const uint64_t bits = static_cast<uint64_t>(len) * 8u;
  for (int i = 0; i < 8; ++i) tail[tailLen - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  md5_block(&st, reinterpret_cast<const unsigned int*>(tail), tailLen);
  const uint32_t words[4] = {st.a, st.b, st.c, st.d};
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 4; ++i) digest[4 * w + i] = static_cast<unsigned char>(words[w] >> (8 * i));
}

// The directions start with different kinds, so an object left at these defaults cannot decrypt
// its own output; SetArith can make them equal.
CCrypt::CCrypt() : m_encArith(1), m_decArith(0), m_uin(0) { memset(m_key, 0, sizeof(m_key)); }

CCrypt::CCrypt(const unsigned char* key, unsigned char encArith, unsigned char decArith)
    : m_encArith(encArith), m_decArith(decArith), m_uin(0) {
  memset(m_key, 0, sizeof(m_key));
  // A null key leaves the all-zero key in place.
  if (key != nullptr) memcpy(m_key, key, sizeof(m_key));
}

CCrypt::~CCrypt() = default;

// Any length other than 16 is ignored and the previous key stays in use.
void CCrypt::SetKey(const unsigned char* key, int len) {
  if (key != nullptr && len == 16) memcpy(m_key, key, sizeof(m_key));
}

void CCrypt::SetArith(unsigned char encArith, unsigned char decArith) {
  m_encArith = encArith;
  m_decArith = decArith;
}

void CCrypt::SetUin(unsigned int uin) { m_uin = uin; }

// Gives the room Encrypt needs in out, 10 to 17 bytes more than len. It answers 0 for a negative
// length or an unknown kind, cases in which Encrypt writes nothing.
int CCrypt::FindEncryptSize(int len) const {
  if (len < 0 || (m_encArith != 0 && m_encArith != 1)) return 0;
  return teachain::CipherSize(len);
}

// For kind 1 the key is MD5(MD5(tag A, uin) followed by MD5(tag B, uin)) XOR m_key. It is derived
// anew on each call, so a changed uin or key takes effect at once.
bool CCrypt::KeyFor(unsigned char arith, unsigned char* teaKey, int& rounds) const {
  if (arith == 0) {
    memcpy(teaKey, m_key, 16);
    rounds = kRoundsArith0;
    return true;
  }
  if (arith != 1) return false;
  unsigned char msg[5];
  // Fixed big-endian order, so both ends hash the same bytes: 0x01020304 becomes 01 02 03 04.
  msg[1] = static_cast<unsigned char>(m_uin >> 24);
  msg[2] = static_cast<unsigned char>(m_uin >> 16);
  msg[3] = static_cast<unsigned char>(m_uin >> 8);
  msg[4] = static_cast<unsigned char>(m_uin);
  unsigned char ab[32];
  msg[0] = kUinTagA;
  Md5Hash(ab, msg, sizeof(msg));
  msg[0] = kUinTagB;
  Md5Hash(ab + 16, msg, sizeof(msg));
  Md5Hash(teaKey, ab, sizeof(ab));
  for (int i = 0; i < 16; ++i) teaKey[i] ^= m_key[i];
  rounds = kRoundsArith1;
  return true;
}

// A refused call leaves outLen unchanged and reports nothing else, so a caller that must notice it
// sets outLen to 0 first.
void CCrypt::Encrypt(const unsigned char* in, int len, unsigned char* out, int& outLen) {
  unsigned char teaKey[16];
  int rounds = 0;
  if (len < 0 || out == nullptr || (in == nullptr && len > 0)) return;
  if (!KeyFor(m_encArith, teaKey, rounds)) return;
  outLen = teachain::Encrypt(in, len, teaKey, rounds, &RandomByte, out);
}

bool CCrypt::Decrypt(const unsigned char* in, int len, unsigned char* out, int& outLen) {
  unsigned char teaKey[16];
  int rounds = 0;
  if (in == nullptr || !KeyFor(m_decArith, teaKey, rounds)) return false;
  // outLen goes in by value as the capacity and comes back as the plain length. It must be set to
  // the buffer size again before each call, or the last, shorter length would act as the limit.
  return teachain::Decrypt(in, len, teaKey, rounds, out, outLen, &outLen);
}
