// Body cipher of the old peer-server protocol, with the MD5 hash its per-user
// variant needs. Arithmetic 0 is 16-round TEA in the shared chaining
// construction (teachain, the same as P2P_Encrypt); arithmetic 1 is the same
// chaining with 13-round TEA under a key derived from the session key and the
// uin through MD5. One object belongs to one codec and is used by one thread
// at a time; the fill bytes come from the shared P2P random source, which no
// constructor re-seeds. Failures are reported only by return values.
#pragma once

#include <stdint.h>

// MD5 chaining words.
struct tagMD5State {
  uint32_t a, b, c, d;
};

// The MD5 compression function over every whole 64-byte block of the first
// bytes bytes at data (nothing when bytes < 64). data needs no alignment.
void md5_block(tagMD5State* state, const unsigned int* data, int bytes);

class CCrypt {
 public:
  // Encrypt arithmetic 1, decrypt arithmetic 0, uin 0, zero key.
  CCrypt();
  // Copies 16 key bytes and both arithmetics; uin 0.
  CCrypt(const unsigned char* key, unsigned char encArith, unsigned char decArith);
  virtual ~CCrypt();

  // Takes the key only when len is exactly 16.
  void SetKey(const unsigned char* key, int len);
  void SetArith(unsigned char encArith, unsigned char decArith);
  void SetUin(unsigned int uin);

  static int GetVersionM() { return 4; }
  static int GetVersionS() { return 0; }

  // Cipher size of len plain bytes under the encrypt arithmetic (0 for an
  // unknown one or a negative len).
  int FindEncryptSize(int len) const;

  // Encrypts len bytes into out (room for FindEncryptSize(len), at most
  // len + 17); outLen ends as that size. An unknown arithmetic or a bad
  // argument writes nothing and leaves outLen as it was.
  void Encrypt(const unsigned char* in, int len, unsigned char* out, int& outLen);

  // outLen carries the capacity of out on entry and the plain length on
  // return (set as soon as it is known). True only when every check passed.
  bool Decrypt(const unsigned char* in, int len, unsigned char* out, int& outLen);

  // MD5 (RFC 1321) of len bytes into 16 bytes; digest may be the input.
  static void Md5Hash(unsigned char* digest, const unsigned char* data, int len);

 private:
  // TEA key and round count of an arithmetic; false for an unknown one.
  bool KeyFor(unsigned char arith, unsigned char* teaKey, int& rounds) const;

  unsigned char m_key[16];
  unsigned char m_encArith;
  unsigned char m_decArith;
  unsigned int m_uin;
};
