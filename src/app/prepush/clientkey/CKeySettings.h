// Fixed values of the client-key module, the same in every request: the three
// cipher keys (32 hex digits each), the cKey version constant and header
// magic, the client tag and the token reply mask. Set them before the first
// client key is built; read on any thread afterwards. None of them is ever
// logged.
#pragma once

#include <stdint.h>

#include <string>

namespace CKEYENC {

class CKeySettings {
 public:
  static std::string s_tokenKeyHex;  // token request cipher
  static std::string s_ckeyKeyHex;   // cKey cipher
  static std::string s_macKeyHex;    // getMacEnc cipher
  static uint32_t s_ckeyVersion;     // bytes 6..9 of every cKey plaintext
  static uint8_t s_headerMagic[4];   // mixed into bytes 4..7 of every cKey
  static std::string s_clientTag;    // first string of every cKey plaintext
  static uint8_t s_replyMask[4];     // descrambles the token reply

  // The 16 key bytes of a 32-hex-digit text; false (out untouched) for any
  // other text.
  static bool Key(const std::string& hex, char out[16]);
};

}  // namespace CKEYENC
