// Parses arbitrary bytes as a STUN message, then re-encodes what was parsed
// and parses that again: the parser must stay inside the bytes and every
// string it keeps must be terminated within its field.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <iostream>
#include <sstream>

#include "p2p/p2pservice/punchservice/Stun.h"

using namespace punchservice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::ostringstream sink;
  static bool muted = (std::clog.rdbuf(sink.rdbuf()), true);
  (void)muted;
  sink.str("");
  StunMessage msg;
  const bool ok = stunParseMessage(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size),
                                   msg, (size & 1) != 0);
  if (msg.hasErrorCode &&
      strnlen(msg.errorCode.reason, sizeof(msg.errorCode.reason)) == sizeof(msg.errorCode.reason))
    __builtin_trap();
  if (!ok) return 0;
  StunAtrString none;
  memset(&none, 0, sizeof(none));
  char buf[STUN_MAX_MESSAGE_SIZE];
  const uint32_t n = stunEncodeMessage(msg, buf, sizeof(buf), none, false);
  if (n > 0) {
    StunMessage again;
    stunParseMessage(buf, n, again, false);
  }
  return 0;
}
