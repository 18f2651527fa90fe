// The peer server's side of its protocol for tests: a reply frame around a
// Mox body, and a request's body read back from its frame.
#pragma once

#include <stdint.h>

#include <string>

#include "p2p/p2pservice/PeerServerProtocol.h"
#include "support/MoxFrame.h"

namespace testsupport {

// The frame of command cmd around the body m.
template <class M>
std::string PsFrame(uint16_t cmd, const M& m) {
  return MoxFrame(cmd, [&](loam::MoxOutputStream<loam::BufferWriter>& os) { m.writeTo(os); });
}

// The body of a peer-server request of command cmd; false for another
// command or a frame or body that does not decode.
template <class M>
bool PsRequest(const std::string& d, uint16_t cmd, M* body) {
  uint16_t got = 0;
  std::string payload;
  if (!p2p_server::DecodeFrame(d.data(), int(d.size()), got, payload) || got != cmd) return false;
  loam::MoxInputStream<loam::BufferReader> is(
      reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  try {
    body->readFrom(is);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace testsupport
