// P2P_Decrypt on arbitrary cipher text under a fixed key; the first byte
// chooses the room given to the plain text.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "p2p/p2pservice/base/P2PCipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const int room = data[0];
  std::vector<char> out(room > 0 ? room : 1);
  int outLen = room;
  static const char key[] = "0123456789abcdef";
  P2P_Decrypt(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1), key, out.data(),
              &outLen);
  return 0;
}
