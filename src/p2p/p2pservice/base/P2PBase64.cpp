/*
 * Converts between bytes and text, three bytes to four characters, with shifts alone. The encoder
 * checks the room for the whole text first, so its loop writes without bounds tests; the decoder
 * tests the room before each group and trims zero bytes at the end, so data ending in zero bytes
 * comes back shorter.
 */
#include "p2p/p2pservice/base/P2PBase64.h"

#include <stdint.h>

namespace {

// The position is the 6-bit value and must agree with DecodeChar. The last two characters are the
// reverse of the common URL-safe alphabet, so the two texts are not interchangeable.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

// Value of a character: 0..63, 0 for '=' and for anything else.
unsigned DecodeChar(unsigned char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '_') return 62;
  if (ch == '-') return 63;
  return 0;
}

}  // namespace

void P2P_Base64_Encode(const char* in, int len, char* out, int outCap) {
  if (len < 0 || outCap < 0 || out == nullptr) return;
  // A tail of one byte takes 2 characters, a tail of two takes 3. For len 4 the text is 6 and its
  // zero makes 7, but two started groups ask for 8, so need is 8; for len 3 it is 5.
  const int64_t textLen = 4 * static_cast<int64_t>(len / 3) + (len % 3 == 0 ? 0 : len % 3 + 1);
  const int64_t groupsLen = 4 * ((static_cast<int64_t>(len) + 2) / 3);
  const int64_t need = textLen + 1 > groupsLen ? textLen + 1 : groupsLen;
  if (in == nullptr || outCap < need) {
    if (outCap > 0) out[0] = '\0';
    return;
  }
  const unsigned char* b = reinterpret_cast<const unsigned char*>(in);
  int o = 0, i = 0;
  for (; i + 3 <= len; i += 3) {
    out[o++] = kAlphabet[b[i] >> 2];
    out[o++] = kAlphabet[((b[i] & 3) << 4) | (b[i + 1] >> 4)];
    out[o++] = kAlphabet[((b[i + 1] & 15) << 2) | (b[i + 2] >> 6)];
    out[o++] = kAlphabet[b[i + 2] & 63];
  }
  if (len - i == 1) {
    out[o++] = kAlphabet[b[i] >> 2];
    out[o++] = kAlphabet[(b[i] & 3) << 4];
  } else if (len - i == 2) {
    out[o++] = kAlphabet[b[i] >> 2];
    out[o++] = kAlphabet[((b[i] & 3) << 4) | (b[i + 1] >> 4)];
    out[o++] = kAlphabet[(b[i + 1] & 15) << 2];
  }
  out[o] = '\0';
}

void P2P_Base64_Decode(const char* in, int len, char* out, int outCap, int* outLen) {
  if (outLen == nullptr) return;
  *outLen = 0;
  if (in == nullptr || out == nullptr || len <= 0 || outCap < 3) return;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(in);
  int written = 0, i = 0;
  // Writes three bytes whatever count is, hence the outCap - 2 in the tests below. The tail "TQ"
  // gives 77, 0, 0, and trimming leaves the single byte 77.
  auto group = [&](int count) {
    unsigned v[4] = {0, 0, 0, 0};
    for (int k = 0; k < count; ++k) v[k] = DecodeChar(s[i + k]);
    out[written++] = static_cast<char>((v[0] << 2) | (v[1] >> 4));
    out[written++] = static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2));
    out[written++] = static_cast<char>(((v[2] & 3) << 6) | v[3]);
    i += count;
  };
  if (len >= 4)
    while (written < outCap - 2 && len - i >= 4) group(4);
  if (i < len && written < outCap - 2) group(len - i < 4 ? len - i : 4);
  while (written > 0 && out[written - 1] == 0) --written;
  *outLen = written;
}
