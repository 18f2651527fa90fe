// The TEA chaining construction shared by every cipher of the daemon that
// hides a short text or a packet body: the plain text is framed by a header
// byte (random top five bits, pad count in the low three), pad and two salt
// bytes of random fill and seven trailing zero bytes, then enciphered block
// by block with Ci = TEA(Pi ^ Ci-1) ^ Xi-1 (Xi the TEA input). The number of
// TEA rounds is a parameter (16 in the peer and peer-server ciphers, 13 in the
// per-user variant). Plain functions without state, callable from any thread.
#pragma once

#include <stdint.h>

namespace teachain {

// One 8-byte block under a 16-byte key, read as big-endian words; in and out
// may be the same buffer.
void EncryptBlock(const uint8_t* in, const uint8_t* key, int rounds, uint8_t* out);
void DecryptBlock(const uint8_t* in, const uint8_t* key, int rounds, uint8_t* out);

// Cipher length for len plain bytes: len + 10 + pad, a multiple of 8.
int CipherSize(int len);

// Source of one random fill byte per call.
typedef uint8_t (*RandomByteFn)();

// Enciphers len bytes (len >= 0, in may be null when len is 0) into out,
// which has room for CipherSize(len) bytes; returns that size.
int Encrypt(const uint8_t* in, int len, const uint8_t* key, int rounds, RandomByteFn random,
            uint8_t* out);

// Deciphers len bytes into out, which has room for cap bytes. Sets *plainLen
// as soon as the plain length is known and fits (it keeps that value when a
// later check fails). False for a length that is not whole blocks or under
// 16, a plain length that is negative or above cap, or a non-zero trailer;
// bytes already written to out stay there.
bool Decrypt(const uint8_t* in, int len, const uint8_t* key, int rounds, uint8_t* out, int cap,
             int* plainLen);

}  // namespace teachain
