// The TPT server's side of its protocol for tests: a request's key taken off
// the received bytes, and a response frame around a TPT blob, numbers
// big-endian as the client reads them.
#pragma once

#include <stdint.h>

#include <string>

#include "p2p/p2pservice/TPTProtocol.h"
#include "p2p/p2pservice/base/P2PByteOrder.h"

namespace testsupport {

// Takes one whole request off the front of in and gives its key; false while
// it is not all there. A length no request may have drops what was received.
inline bool TakeTptRequest(std::string& in, std::string* key) {
  if (in.size() < 4) return false;
  const size_t len = p2pbytes::LoadBE32(reinterpret_cast<const unsigned char*>(in.data()));
  if (len < tptproto::kRequestOverhead) {
    in.clear();
    return false;
  }
  if (in.size() < len) return false;
  *key = in.substr(20, len - tptproto::kRequestOverhead);
  in.erase(0, len);
  return true;
}

inline std::string TptResponse(uint32_t result, const std::string& data,
                               uint32_t mark = tptproto::kMark) {
  std::string r(tptproto::kResponseHeaderSize, '\0');
  const uint32_t total = static_cast<uint32_t>(data.size() + r.size());
  for (int i = 0; i < 4; ++i) {
    r[i] = static_cast<char>(total >> (24 - 8 * i));
    r[4 + i] = static_cast<char>(mark >> (24 - 8 * i));
    r[18 + i] = static_cast<char>(result >> (24 - 8 * i));
  }
  r[88] = static_cast<char>(data.size() >> 8);
  r[89] = static_cast<char>(data.size() & 0xFF);
  return r + data;
}

}  // namespace testsupport
