// The auth server's side of the token exchange for tests: a request frame
// taken off the received bytes, and a token reply as the server sends it
// (little-endian length, then the token under the reply mask).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "app/prepush/clientkey/CKeySettings.h"

namespace testsupport {

// Takes one whole request frame (a little-endian length, then that many
// bytes) off the front of in; false while it is not all there.
inline bool TakeAuthRequest(std::string& in) {
  if (in.size() < 2) return false;
  const size_t len = 2 + (uint8_t(in[0]) | size_t(uint8_t(in[1])) << 8);
  if (in.size() < len) return false;
  in.erase(0, len);
  return true;
}

inline std::string AuthTokenReply(const std::string& token) {
  std::string r(2 + token.size(), '\0');
  r[0] = char(token.size() & 0xFF);
  r[1] = char(token.size() >> 8);
  for (size_t j = 0; j < token.size(); ++j)
    r[2 + j] = char(token[j] ^ CKEYENC::CKeySettings::s_replyMask[j % 4]);
  return r;
}

}  // namespace testsupport
