// P2P_Base64_Decode on arbitrary text with a capacity from the first byte,
// and the encoder on the decoded bytes with an exact-size buffer.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "p2p/p2pservice/base/P2PBase64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const int cap = data[0];
  std::vector<char> out(cap > 0 ? cap : 1);
  int outLen = 0;
  P2P_Base64_Decode(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1), out.data(),
                    cap, &outLen);
  if (outLen < 0 || outLen > cap) __builtin_trap();
  const int textCap = data[0] / 2;
  std::vector<char> text(textCap > 0 ? textCap : 1);
  P2P_Base64_Encode(out.data(), outLen, text.data(), textCap);
  return 0;
}
