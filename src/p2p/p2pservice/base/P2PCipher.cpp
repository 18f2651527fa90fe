/*
 * Adapts char-based calls to the byte-based teachain functions, with one round count for single
 * blocks and chains. Fill bytes come from P2P_RandomDraw through RandomByte, which is handed to
 * the chain as a callback.
 */
#include "p2p/p2pservice/base/P2PCipher.h"

#include <stdint.h>
#include <stdlib.h>

#include <atomic>

#include "p2p/p2pservice/base/TeaChain.h"

namespace {

// Both directions must use the same count, or enciphered text can no longer be read back.
const int kRounds = 16;

std::atomic<P2PRandomSource> g_randomSource{nullptr};

uint8_t RandomByte() { return static_cast<uint8_t>(P2P_RandomDraw() & 0xFFu); }

const uint8_t* U8(const char* p) { return reinterpret_cast<const uint8_t*>(p); }

}  // namespace

void TeaEncryptECB(const char* in, const char* key, char* out) {
  teachain::EncryptBlock(U8(in), U8(key), kRounds, reinterpret_cast<uint8_t*>(out));
}

void TeaDecryptECB(const char* in, const char* key, char* out) {
  teachain::DecryptBlock(U8(in), U8(key), kRounds, reinterpret_cast<uint8_t*>(out));
}

void P2P_SetRandomSource(P2PRandomSource source) { g_randomSource.store(source); }

unsigned P2P_RandomDraw() {
  // Loaded once, so a source reset to null between the test and the call cannot be called.
  P2PRandomSource source = g_randomSource.load();
  return source != nullptr ? source() : static_cast<unsigned>(rand());
}

void P2P_Encrypt(const char* in, int len, const char* key, char* out, int* outLen) {
  if (outLen == nullptr) return;
  *outLen = 0;
  if (len < 0 || key == nullptr || out == nullptr || (in == nullptr && len > 0)) return;
  *outLen = teachain::Encrypt(U8(in), len, U8(key), kRounds, &RandomByte,
                              reinterpret_cast<uint8_t*>(out));
}

int P2P_Decrypt(const char* in, int len, const char* key, char* out, int* outLen) {
  if (in == nullptr || key == nullptr || outLen == nullptr) return 0;
  int plainLen = 0;
  // The plain length goes to a local, so on rejection *outLen still holds the caller's room; only
  // the return value tells success.
  if (!teachain::Decrypt(U8(in), len, U8(key), kRounds, reinterpret_cast<uint8_t*>(out), *outLen,
                         &plainLen))
    return 0;
  *outLen = plainLen;
  return 1;
}
