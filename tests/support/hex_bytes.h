// Hex helpers for byte-exact protocol tests.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace testsupport {

// "26 00 0a" (spaces optional, either case) -> bytes; aborts the test binary
// on a malformed text.
std::vector<uint8_t> hexBytes(const std::string& hex);
// Bytes -> "26 00 0A".
std::string toHex(const void* data, size_t len);
inline std::string toHex(const std::vector<uint8_t>& v) { return toHex(v.data(), v.size()); }

}  // namespace testsupport
