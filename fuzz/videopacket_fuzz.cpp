// Frame check and decode of arbitrary bytes as an access packet; a frame that
// decodes must encode again and decode to the same header and payload.
#include <stddef.h>
#include <stdint.h>

#include "publiclib/videocomm/CVideoPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > CVideoPacket::MAX_PACKET_LEN + 16) return 0;
  const uint32_t len = static_cast<uint32_t>(size);
  int frame = CVideoPacket::checkPacket(data, len);
  if (frame > 0 && static_cast<uint32_t>(frame) > len) __builtin_trap();

  CVideoPacket p;
  if (p.set_packet(data, frame > 0 ? static_cast<uint32_t>(frame) : len) != 0) return 0;
  if (p.decode() != 0) return 0;
  if (p.encode() != 0) return 0;
  CVideoPacket q;
  if (q.set_packet(p.buffer(), p.bufferLength()) != 0 || q.decode() != 0) __builtin_trap();
  if (q.cmd != p.cmd || q.uin != p.uin || q.seq != p.seq || q.payload != p.payload ||
      q.loginTokens.size() != p.loginTokens.size() || q.cmdBodies.size() != p.cmdBodies.size()) {
    __builtin_trap();
  }
  return 0;
}
