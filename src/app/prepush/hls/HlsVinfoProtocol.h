// Records of the HLS video-information exchange, shared by CHlsVInfoCGI, its
// tests and the fuzz target: the form encoding of request values, the
// ads-token answer, the encrypted query and the envelope of encrypted
// answers. Plain functions without locks; the module's crypto entry points
// are called through the bridge's unlocked wrappers. No key or vinfo text is
// printed or logged here (lengths and codes only).
#pragma once

#include <stdio.h>

#include <string>

#include "app/prepush/hls/CVideoInfo.h"

// One debug line of the HLS prepush code on standard output:
// "[<LEVEL>] <function>:<line>  <text>\n".
#define HLS_PRINT(level, fmt, ...)                                             \
  do {                                                                         \
    printf("[" level "] %s:%d  " fmt "\n", __func__, __LINE__, ##__VA_ARGS__); \
    fflush(stdout);                                                            \
  } while (0)

namespace prepush {

// Result codes of DecodeDecryptRebaseXML.
enum {
  VINFO_DECODE_OK = 0,
  VINFO_DECODE_EMPTY = -1,          // length < 1
  VINFO_DECODE_XML = -2,            // envelope is no XML
  VINFO_DECODE_NO_ROOT = -3,        // envelope has no root element
  VINFO_DECODE_NULL = 0x9000,       // no data
  VINFO_DECODE_INNER_XML = 0x9001,  // decrypted text is no XML
  VINFO_DECODE_TOO_LONG = 0x9002,   // rebuilt document over kMaxRebuiltChars
  VINFO_DECODE_BASE64 = 0x9003,     // base text not decodable (or too long)
  VINFO_DECODE_NO_BASE = 0x9004,    // envelope without <base>
  VINFO_DECODE_AES_ARG = 0x9005,    // decrypt -1
  VINFO_DECODE_AES_SIZE = 0x9006,   // decrypt -2, or a plain text too long
  VINFO_DECODE_AES_AUTH = 0x9007,   // decrypt -3
  VINFO_DECODE_AES_OTHER = 0x9008,  // decrypt any other failure
};

// Limits of the decode: longer inputs are decode errors.
constexpr size_t kMaxBaseChars = 2045;     // base text before padding
constexpr int kMaxPlainBytes = 2047;       // decrypted text
constexpr size_t kMaxRebuiltChars = 4095;  // rebuilt document

// Form value encoding: letters and digits stay, a blank becomes '+', every
// other byte '%' and two upper-case hex digits.
std::string FormEncode(const std::string& text);

// The "adsessionkey" string of a JSON ads answer: 0 with key set, or -1
// (no JSON, no such string member) with key unchanged.
int ParseAdsAnswer(const char* data, int length, std::string& key);

// The query encrypted by the module (AES-GCM) in URL-safe Base64 without
// padding; empty when the module cannot encrypt it.
std::string AESGCMEncryptAndBase64Encode(const std::string& text);

// Decodes an encrypted answer: parses the envelope into record's document,
// decodes and decrypts its <base>, and rebuilds the inner document with em,
// s (and for a usable answer dltype 3 and ch). 0 with result the printed
// document, else a VINFO_DECODE_* code with result empty.
int DecodeDecryptRebaseXML(zmp2p::CVideoInfo& record, const char* data, int length,
                           std::string& result);

}  // namespace prepush
