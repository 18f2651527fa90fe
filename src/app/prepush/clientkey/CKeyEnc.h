// Primitives of the client-key module: 16-round TEA, its padded and salted
// chaining mode, the Base64 variant of the client key, the BKDR hash and hex
// helpers. Plain functions without state, callable from any thread. The
// chaining is teachain's (the same bytes as the P2P cipher for the same key
// and fill); only encryption exists here.
#pragma once

#include <stdint.h>

namespace CKEYENC {

// Source of one fill byte per call (header, pad and salt bytes, in that order).
typedef uint8_t (*FillByteFn)();

// One 8-byte block under a 16-byte key; in and out may be the same buffer.
void TeaEncryptECB(const char* in, const char* key, char* out);

// Enciphers len bytes into out (room for len + 17 bytes) with fill bytes from
// fill; *outLen becomes len + 10 + pad. A negative len or a null pointer
// where bytes are needed writes nothing and sets *outLen 0.
void oi_symmetry_encrypt2(const char* in, int len, const char* key, char* out, int* outLen,
                          FillByteFn fill);
// The zero-fill variant: every fill byte 0, so the output is a fixed
// function of key and input.
void oi_symmetry_encrypt2_zero(const char* in, int len, const char* key, char* out, int* outLen);

// Base64 variant (A-Z a-z 0-9 '_' '-', no '='). out holds outSize characters
// and the NUL; the empty text when in is null or the text would pass outSize.
void HexEnc(const char* in, int len, char* out, int outSize);

// 31-bit BKDR hash (seed 131); 0 for an empty input.
unsigned int BKDRHash(const unsigned char* data, unsigned int len);

// '0'-'9', 'A'-'F', 'a'-'f' to 0..15; anything else 0.
int GetXNum(char c);
// n bytes from 2n hex digits (a non-hex digit counts as 0); returns 1.
int Str2Hex(char* out, const char* hex, int n);
// Lower-case hex of n bytes, NUL-terminated (room for 2n + 1); returns 1.
int Hex2Str(char* out, const char* data, int n);

// Appenders of the big-endian plaintexts; each advances pos and writes nothing
// when the field would end past its bound (buf holds at least that much).
// lstr: a 16-bit length, then the bytes; bound 4999.
void AddStr2buf(char* buf, const char* s, unsigned int len, unsigned int& pos);
// The same with the 16-bit length in little-endian order.
void AddStr2buf_host(char* buf, const char* s, unsigned int len, unsigned int& pos);
// 32-bit value; bound 4999.
void AddInt2Buf(char* buf, unsigned int v, unsigned int& pos);

}  // namespace CKEYENC
