// Frame check and decode of arbitrary bytes as an access packet; a frame that
// decodes must encode again and decode to the same header and payload. The
// in-place paths (decodeMessage over the caller's bytes, encodeMessage and
// encodeMessageTo, with and without a payload bound) must agree with
// decoding and encoding the payload apart.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "publiclib/videocomm/CVideoPacket.h"

namespace {

struct AnyMessage {
  int32_t a = 0;
  std::string b;
  std::vector<videocomm::HAccCmdBody> c;
  template <class R>
  void readFrom(loam::MoxInputStream<R>& is) {
    is.read(a, 0, false);
    is.read(b, 1, false);
    is.read(c, 2, false);
  }
  template <class W>
  void writeTo(loam::MoxOutputStream<W>& os) const {
    os.write(a, 0);
    os.write(b, 1);
    os.write(c, 2);
  }
};

bool SameMessage(const AnyMessage& x, const AnyMessage& y) {
  if (x.a != y.a || x.b != y.b || x.c.size() != y.c.size()) return false;
  for (size_t i = 0; i < x.c.size(); ++i)
    if (x.c[i].bodyCmd != y.c[i].bodyCmd || x.c[i].bodyData != y.c[i].bodyData) return false;
  return true;
}

void CheckInPlacePaths(const uint8_t* data, uint32_t len) {
  CVideoPacket direct;
  AnyMessage m;
  if (direct.decodeMessage(data, len, m) != 0) return;
  CVideoPacket apart;
  if (apart.set_packet(data, len) != 0) return;
  // The copied payload counts against the frame's budget too, so the copying
  // path may refuse what the in-place one took: agreement is required when
  // both decode.
  if (apart.decode() != 0) return;
  AnyMessage n;
  try {
    loam::MoxInputStream<loam::BufferReader> is(apart.payload.data(), apart.payload.size());
    n.readFrom(is);
  } catch (const loam::MoxDecodeException&) {
    // A payload decoded alone has a budget of its own; only agreement on
    // success is required.
    return;
  }
  if (!SameMessage(m, n)) __builtin_trap();
  // Encoding the message in place gives the bytes of the payload path.
  loam::MoxOutputStream<loam::BufferWriter> os;
  m.writeTo(os);
  apart.payload.assign(reinterpret_cast<const char*>(os.buffer().data()), os.buffer().length());
  if (direct.encodeMessage(m) != 0 || apart.encode() != 0) return;
  if (direct.bufferLength() != apart.bufferLength() ||
      memcmp(direct.buffer(), apart.buffer(), direct.bufferLength()) != 0)
    __builtin_trap();
  // So does the frame written into a string.
  std::string to;
  if (direct.encodeMessageTo(to, m) != 0 || to.size() != apart.bufferLength() ||
      memcmp(to.data(), apart.buffer(), to.size()) != 0)
    __builtin_trap();
  // A payload over the caller's bound goes empty, as on the payload path.
  if (apart.payload.empty()) return;
  const uint64_t bound = apart.payload.size() - 1;
  apart.payload.clear();
  if (apart.encode() != 0) return;
  if (direct.encodeMessage(m, 256, bound) != 0 || direct.bufferLength() != apart.bufferLength() ||
      memcmp(direct.buffer(), apart.buffer(), direct.bufferLength()) != 0)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > CVideoPacket::MAX_PACKET_LEN + 16) return 0;
  const uint32_t len = static_cast<uint32_t>(size);
  int frame = CVideoPacket::checkPacket(data, len);
  if (frame > 0 && static_cast<uint32_t>(frame) > len) __builtin_trap();

  CheckInPlacePaths(data, frame > 0 ? static_cast<uint32_t>(frame) : len);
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
