/*
 * Defines the values shared by the client-key ciphers and turns a key's hex text into bytes. The
 * strings are built during static initialisation, so no client key may be made from another file's
 * static constructor.
 */
#include "app/prepush/clientkey/CKeySettings.h"

#include <ctype.h>

#include "app/prepush/clientkey/CKeyEnc.h"

namespace CKEYENC {

std::string CKeySettings::s_tokenKeyHex = "5c8e1a3f92d04b67a1e9f03c6d2b7e48";
std::string CKeySettings::s_ckeyKeyHex = "b3f71c9a04e25d8f6a1c3e7b9d0f2a64";
std::string CKeySettings::s_macKeyHex = "e91a6c3d57b08f24c3d9a1e65f7b0c82";
uint32_t CKeySettings::s_ckeyVersion = 0x0000030Bu;
uint8_t CKeySettings::s_headerMagic[4] = {0x5A, 0xC3, 0x17, 0x9E};
std::string CKeySettings::s_clientTag = "vhrt";
uint8_t CKeySettings::s_replyMask[4] = {0x3B, 0xA7, 0x5E, 0xC1};

bool CKeySettings::Key(const std::string& hex, char out[16]) {
  if (hex.size() != 32) return false;
  // Str2Hex would read a non-hex digit as 0 and give a wrong key, so such a text is refused first.
  for (char c : hex)
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  Str2Hex(out, hex.data(), 16);
  return true;
}

}  // namespace CKEYENC
