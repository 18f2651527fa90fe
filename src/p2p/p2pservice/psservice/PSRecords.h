// Records of the old peer-server protocol shared by the login channel, its
// service and the P2P base service. Addresses and ports marked "network
// order" hold the first octet (or the port's high byte) in their least
// significant byte: the dotted text lists the value's bytes from the least
// significant one (p2pbytes::Swap32/Swap16 give the host-order numbers).
// Plain values; the owner's lock guards them.
#pragma once

#include <stdint.h>

// A peer as named by a seed answer, and this router's own address record
// (whose punch-server fields stay 0).
struct STCPeerInfo {
  uint32_t uin = 0;
  uint8_t flags = 0;  // bit 0/1: address blocks present; bits 2-4: TNAT_TYPE
  uint8_t kind = 0;
  uint32_t innerIP = 0;  // network order
  uint16_t innerPort = 0;
  uint32_t outerIP = 0;  // network order
  uint16_t outerPort = 0;
  uint32_t otherIP = 0;
  uint16_t otherPort = 0;
  uint32_t punchServerIP = 0;  // as read (host order)
  uint16_t punchServerPort = 0;
  uint8_t extByte = 0;

  int NatType() const { return (flags >> 2) & 7; }
};

// The punch server this router is logged in to (host order).
struct STCClientNetInfo {
  uint32_t ip = 0;
  uint16_t port = 0;
};
