// The P2P cipher: TEA with 16 rounds in a feedback chain with random fill,
// used to hide or prove short texts towards the servers (device id, report
// verification, peer-server login). Plain functions, callable from any
// thread; the only state is the random source of P2P_Encrypt. The chaining
// itself is teachain (TeaChain.h), shared with the peer-server body cipher.
#pragma once

// Enciphers / deciphers one 8-byte block under a 16-byte key (big-endian
// words).
void TeaEncryptECB(const char* in, const char* key, char* out);
void TeaDecryptECB(const char* in, const char* key, char* out);

// Source of the random fill bytes (the low byte of each draw is used). Null
// restores the default, the process's rand(). Set it before threads start
// encrypting (tests install a fixed sequence).
typedef unsigned (*P2PRandomSource)();
void P2P_SetRandomSource(P2PRandomSource source);
// One draw of that source; every cipher of the P2P side takes its fill from
// here. The generator is never re-seeded by a cipher.
unsigned P2P_RandomDraw();

// Enciphers len bytes; *outLen receives the cipher length (len + 10 + pad, a
// multiple of 8, at most len + 17); out must have that much room. A negative
// len, or a null pointer where bytes are needed, gives *outLen 0 and writes
// nothing.
void P2P_Encrypt(const char* in, int len, const char* key, char* out, int* outLen);

// Deciphers len bytes. On entry *outLen is the room in out; on success it is
// the plain length. 1 ok; 0 rejected (bad length, too little room, a broken
// chain or wrong key) with out possibly partly written.
int P2P_Decrypt(const char* in, int len, const char* key, char* out, int* outLen);
