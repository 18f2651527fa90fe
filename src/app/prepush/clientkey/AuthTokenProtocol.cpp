/*
 * Packs the token request into a length-prefixed frame around an enciphered body, and turns the
 * masked reply back into text. BuildTokenRequest lays out the plaintext in a local buffer,
 * enciphers it behind six header bytes and returns the size to send. DecodeTokenReply checks both
 * lengths before it writes the first token byte.
 */
#include "app/prepush/clientkey/AuthTokenProtocol.h"

#include <string.h>

namespace CKEYENC {
namespace {

const int kMaxAppVer = 1014;

void PutLE16(char* p, unsigned v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>((v >> 8) & 0xFF);
}

void PutLE32(char* p, uint32_t v) {
  PutLE16(p, v & 0xFFFF);
  PutLE16(p + 2, v >> 16);
}

}  // namespace

int BuildTokenRequest(const char* guid, unsigned int platform, const char* appVer, const char* key,
                      FillByteFn fill, char* frame) {
  if (guid == nullptr || guid[0] == '\0' || appVer == nullptr || key == nullptr) {
    return TOKEN_ERR_INPUT;
  }
  const size_t l1 = strnlen(appVer, kMaxAppVer);
  const size_t l2 = strlen(guid);
  // 12 is the ten fixed bytes before appVer plus the two-byte GUID length. With an appVer of 5 and
  // a GUID of 32, total is 49 and the first field holds 47.
  const int64_t total = static_cast<int64_t>(l1) + static_cast<int64_t>(l2) + 12;
  // The cipher is at most total + 17 bytes and must fit the frame after its
  // six header bytes.
  if (total + 17 > kMaxAuthFrame - 6) return TOKEN_ERR_INPUT;
  // total is at most 745 here, so the plaintext fits as well.
  char plain[kMaxAuthFrame];
  PutLE16(plain, static_cast<unsigned>(total - 2));
  PutLE16(plain + 2, 1);
  PutLE32(plain + 4, platform);
  PutLE16(plain + 8, static_cast<unsigned>(l1));
  memcpy(plain + 10, appVer, l1);
  PutLE16(plain + 10 + l1, static_cast<unsigned>(l2));
  memcpy(plain + 12 + l1, guid, l2);

  int n = 0;
  oi_symmetry_encrypt2(plain, static_cast<int>(total), key, frame + 6, &n, fill);
  if (n <= 0) return TOKEN_ERR_INPUT;
  // This length leaves out its own two bytes: a cipher of n bytes stores n + 4 and sends n + 6.
  PutLE16(frame, static_cast<unsigned>(n + 4));
  PutLE16(frame + 2, 1);
  PutLE16(frame + 4, kTokenCommand);
  return n + 6;
}

int DecodeTokenReply(const char* reply, int len, const uint8_t mask[4], char* token, int cap,
                     int* tokenLen) {
  if (reply == nullptr || len < 4) return TOKEN_ERR_RECV;
  const unsigned declared =
      static_cast<uint8_t>(reply[0]) | (static_cast<unsigned>(static_cast<uint8_t>(reply[1])) << 8);
  if (static_cast<int64_t>(declared) + 2 != len) return TOKEN_ERR_LENGTH;
  const int n = len - 2;
  // One byte is kept for the NUL, so a cap of 512 takes at most 511 token bytes.
  if (token == nullptr || n + 1 > cap) return TOKEN_ERR_LENGTH;
  for (int j = 0; j < n; ++j) token[j] = static_cast<char>(reply[2 + j] ^ mask[j % 4]);
  token[n] = '\0';
  if (tokenLen != nullptr) *tokenLen = n;
  return 0;
}

}  // namespace CKEYENC
