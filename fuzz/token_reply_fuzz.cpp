// The auth server's token reply on arbitrary bytes, into a token room of the
// exchange's size and into a small one.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "app/prepush/clientkey/AuthTokenProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > size_t(CKEYENC::kMaxAuthFrame)) size = CKEYENC::kMaxAuthFrame;
  // An exact-size copy lets the sanitizer see any read past the reply.
  std::vector<char> reply(data, data + size);
  const uint8_t mask[4] = {0x3B, 0xA7, 0x5E, 0xC1};
  for (int cap : {CKEYENC::kTokenCapacity, 8}) {
    std::vector<char> token(static_cast<size_t>(cap));
    int len = -1;
    if (CKEYENC::DecodeTokenReply(reply.data(), int(size), mask, token.data(), cap, &len) == 0 &&
        (len < 0 || len + 1 > cap || token[size_t(len)] != '\0'))
      __builtin_trap();
  }
  return 0;
}
