// The readers of the upload-test server's bytes: the first byte picks the
// input's role. 0: a TCP stream cut into reads of (second byte + 1) bytes,
// framed and each frame's payload read as login answer and as result; 1: a
// login answer payload; 2: a result payload; 3: a ping reply.
#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "p2p/p2pupload/UploadTestProtocol.h"

namespace {

void ReadPayload(const std::string& payload) {
  UploadTestLoginAnswer login;
  uploadtest::DecodeLoginAnswer(payload, login);
  int speed = -1;
  const int result = uploadtest::DecodeResult(payload, speed);
  if (speed < 0 || (result != UPLOAD_TEST_OK && result != UPLOAD_TEST_SERVER_FAILED))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4 * CVideoPacket::MAX_PACKET_LEN) return 0;
  const char* bytes = reinterpret_cast<const char*>(data) + 1;
  const size_t len = size - 1;
  switch (data[0] % 4) {
    case 0: {
      if (len < 1) return 0;
      const size_t chunk = static_cast<size_t>(static_cast<uint8_t>(bytes[0])) + 1;
      uploadtest::FrameCollector frames;
      for (size_t pos = 1; pos < len; pos += chunk) {
        const size_t n = len - pos < chunk ? len - pos : chunk;
        if (!frames.Append(bytes + pos, static_cast<int>(n))) return 0;
        for (;;) {
          CVideoPacket packet;
          const int next = frames.Next(packet);
          if (next == 0) break;
          if (next < 0) return 0;
          ReadPayload(packet.payload);
        }
        if (frames.Size() > CVideoPacket::MAX_PACKET_LEN + chunk) __builtin_trap();
      }
      break;
    }
    case 1:
    case 2:
      ReadPayload(std::string(bytes, len));
      break;
    default: {
      uint32_t seq = 0;
      if (uploadtest::DecodePingReply(bytes, static_cast<int>(len), seq) != (len >= 8))
        __builtin_trap();
      break;
    }
  }
  return 0;
}
