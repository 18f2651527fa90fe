/*
 * Decodes the text six bits per character, then deciphers the bytes with P2P_Decrypt; a failure in
 * either step returns a marker text instead.
 */
#include "support/ReportVerify.h"

#include "p2p/p2pservice/base/P2PCipher.h"

namespace testsupport {

std::string DecryptReportVerify(const std::string& verify, const std::string& key16) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  std::string cipher;
  unsigned bits = 0;
  int count = 0;
  for (char c : verify) {
    const size_t v = kAlphabet.find(c);
    if (v == std::string::npos) return "<bad character>";
    // The first character leaves count at 6 and yields nothing; the second makes it 12, so the
    // upper 8 bits go out and 4 remain.
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      cipher.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  std::string key = key16;
  key.resize(16, '\0');
  std::string plain(cipher.size() + 16, '\0');
  int plainLen = static_cast<int>(plain.size());
  if (P2P_Decrypt(cipher.data(), static_cast<int>(cipher.size()), key.data(), &plain[0],
                  &plainLen) != 1)
    return "<not decrypted>";
  return plain.substr(0, static_cast<size_t>(plainLen));
}

}  // namespace testsupport
