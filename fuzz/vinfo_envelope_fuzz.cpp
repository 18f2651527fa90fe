// The envelope decode of encrypted video-information answers. Local stand-ins
// for the module's Base64 decode and decrypt (the bytes pass through
// unchanged) let the fuzzer reach the rebuild of the inner document.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "app/prepush/hls/HlsVinfoProtocol.h"
#include "platform/meshcore/meshcoreEx.h"

namespace {

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int Base64Decode(const char* text, int len, unsigned char* out, int* outLen) {
  if (len % 4 != 0) return -1;
  int o = 0;
  for (int i = 0; i < len; i += 4) {
    unsigned bits = 0;
    int n = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = text[i + k] == '=' ? 0 : Value(text[i + k]);
      if (v < 0) return -1;
      if (text[i + k] != '=') ++n;
      bits = bits << 6 | static_cast<unsigned>(v);
    }
    for (int k = 0; k < n - 1; ++k) {
      if (o >= *outLen) return -1;
      out[o++] = static_cast<unsigned char>(bits >> (16 - 8 * k));
    }
  }
  *outLen = o;
  return 0;
}

int Decrypt(const unsigned char* in, int len, unsigned char* out, int capacity) {
  if (len < 1) return -1;
  if (len > capacity) return -2;
  memcpy(out, in, static_cast<size_t>(len));
  return len;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zmp2p::g_pfnBase64Decode = &Base64Decode;
  zmp2p::g_pfnAESGCMDecrypt = &Decrypt;
  zmp2p::CVideoInfo record;
  std::string out;
  prepush::DecodeDecryptRebaseXML(record, reinterpret_cast<const char*>(data),
                                  static_cast<int>(size), out);
  return 0;
}
