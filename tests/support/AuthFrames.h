// The auth server's side of the token exchange for tests: a token reply as
// the server sends it (little-endian length, then the token under the reply
// mask).
#pragma once

#include <string>

#include "app/prepush/clientkey/CKeySettings.h"

namespace testsupport {

inline std::string AuthTokenReply(const std::string& token) {
  std::string r(2 + token.size(), '\0');
  r[0] = char(token.size() & 0xFF);
  r[1] = char(token.size() >> 8);
  for (size_t j = 0; j < token.size(); ++j)
    r[2 + j] = char(token[j] ^ CKEYENC::CKeySettings::s_replyMask[j % 4]);
  return r;
}

}  // namespace testsupport
