// Decodes arbitrary bytes as a punch-protocol datagram; whatever decodes is
// encoded again and must decode to the same command and fields.
#include <stddef.h>
#include <stdint.h>

#include "p2p/p2pservice/punchservice/PunchProtocol.h"

using namespace punchservice::PunchProtocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Received r;
  if (Decode(data, size, r) != DECODE_OK) return 0;
  std::vector<uint8_t> again;
  switch (r.head.cmd) {
    case PUNCH_CMD_LOGIN_RSP:
    case PUNCH_CMD_REDIRECT:
    case PUNCH_CMD_HEARTBEAT_RSP:
      again = Encode(r.answer);
      break;
    case PUNCH_CMD_RELAY_DATA:
    case PUNCH_CMD_DIRECT_RELAY_DATA:
      again = Encode(r.relay);
      break;
    default:
      again = Encode(r.ack);
      break;
  }
  Received back;
  if (Decode(again.data(), again.size(), back) != DECODE_OK || back.head.cmd != r.head.cmd ||
      back.relay.uin != r.relay.uin || back.relay.ip2 != r.relay.ip2 ||
      back.answer.ip != r.answer.ip || back.ack.serial != r.ack.serial)
    __builtin_trap();
  return 0;
}
