// Fixed byte-order loads and stores of the P2P wire formats (the peer
// packets mix both orders, the old peer-server packets and the ciphers are
// big-endian, TPT blobs little-endian). The caller guarantees the bytes.
#pragma once

#include <stdint.h>

namespace p2pbytes {

inline uint32_t LoadLE16(const unsigned char* p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8);
}
inline uint32_t LoadLE32(const unsigned char* p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint32_t LoadBE16(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}
inline uint32_t LoadBE32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void StoreLE16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void StoreLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void StoreBE16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline void StoreBE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

}  // namespace p2pbytes

namespace p2pbytes {

// Byte swaps between the host-order numbers of the NAT layer and the
// network-order values of the old peer-server records (first octet in the
// least significant byte, port low byte first on the wire).
inline uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline uint32_t Swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

}  // namespace p2pbytes
