// The reader of the upload-test server's UDP answers: one datagram read as
// a frame (kept when its command was read, even if the rest is faulty) and
// its payload as a login answer and as a result.
#include <stddef.h>
#include <stdint.h>

#include "p2p/p2pupload/UploadTestProtocol.h"
#include "publiclib/network/UdpService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(publiclib::UdpService::kDatagramSize)) return 0;
  CVideoPacket packet;
  if (!uploadtest::ReadDatagram(reinterpret_cast<const char*>(data), static_cast<int>(size),
                                packet))
    return 0;
  UploadTestLoginAnswer login;
  uploadtest::DecodeLoginAnswer(packet.payload, login);
  int speed = -1;
  const int result = uploadtest::DecodeResult(packet.payload, speed);
  if (speed < 0 || (result != UPLOAD_TEST_OK && result != UPLOAD_TEST_SERVER_FAILED))
    __builtin_trap();
  return 0;
}
