// Reads back a report verification value: the P2P Base64 variant decoded
// exactly (no trailing bytes dropped), then deciphered under a 16-byte key.
#pragma once

#include <string>

namespace testsupport {

// The plain text, or "<bad character>" / "<not decrypted>".
std::string DecryptReportVerify(const std::string& verify, const std::string& key16);

}  // namespace testsupport
