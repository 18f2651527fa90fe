// Records of the auth-token exchange (TCP, little-endian integers): the
// request frame around the enciphered plaintext, and the masked reply. Plain
// functions shared by the exchange, the tests and the fuzz target; no state.
#pragma once

#include <stdint.h>

#include "app/prepush/clientkey/CKeyEnc.h"

namespace CKEYENC {

// Command of the token request.
const int kTokenCommand = 40056;
// Largest request frame and largest reply read.
const int kMaxAuthFrame = 768;
// Room of a token with its NUL.
const int kTokenCapacity = 512;

enum {
  TOKEN_ERR_INPUT = -1,    // empty GUID, or nothing enciphered
  TOKEN_ERR_CONNECT = -2,  // neither auth host connected
  TOKEN_ERR_SEND = -3,
  TOKEN_ERR_RECV = -4,    // receive failed, or fewer than 4 bytes
  TOKEN_ERR_LENGTH = -5,  // length field wrong, or a token too long
};

// Builds the request frame for guid, platform and appVer (at most 1014
// characters used) under key with fill bytes from fill into frame (room for
// kMaxAuthFrame bytes). The frame length, or TOKEN_ERR_INPUT when the GUID is
// empty, the key unusable or the cipher would pass the frame.
int BuildTokenRequest(const char* guid, unsigned int platform, const char* appVer, const char* key,
                      FillByteFn fill, char* frame);

// Checks a reply of len bytes (its first two bytes, little-endian, give
// len - 2) and descrambles its len - 2 token bytes with mask into token
// (room for cap bytes), NUL-terminated; *tokenLen = len - 2. 0, or
// TOKEN_ERR_RECV (under 4 bytes), TOKEN_ERR_LENGTH (length mismatch, or the
// token and its NUL pass cap); token is untouched on failure.
int DecodeTokenReply(const char* reply, int len, const uint8_t mask[4], char* token, int cap,
                     int* tokenLen);

}  // namespace CKEYENC
