// Reads a client key back for tests: undoes the Base64 variant, checks the
// hash trailer, deciphers the body with the cKey key of CKeySettings and
// splits the plaintext into its fields.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace testsupport {

struct DecodedCKey {
  uint8_t header[8];
  uint32_t version, constant, platform, appKeyHash, time;
  std::string tag, randStr, appVer, vid, token, pkgName;
  uint32_t mask;
  std::vector<int32_t> values;
  std::vector<uint8_t> cipher;  // the enciphered body
};

// The bytes of a Base64-variant text; false for a character outside the
// alphabet or a length of 1 mod 4.
bool DecodeCKeyText(const std::string& text, std::vector<uint8_t>& out);
// False when the text, the hash, the cipher or the layout does not hold.
bool DecodeCKey(const std::string& text, DecodedCKey& out);

}  // namespace testsupport
