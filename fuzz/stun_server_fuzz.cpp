// Answers arbitrary bytes as a request that reached the STUN server: building
// the answer must stay inside the bytes, and every answer it builds must
// encode into the server's 2048-byte buffer and parse back.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <iostream>
#include <sstream>

#include "p2p/p2pservice/punchservice/Stun.h"
#include "p2p/p2pservice/punchservice/StunServer.h"

using namespace punchservice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::ostringstream sink;
  static bool muted = (std::clog.rdbuf(sink.rdbuf()), true);
  (void)muted;
  sink.str("");
  const StunAddress4 from = {40000, 0xC0000207u};
  const StunAddress4 secondary = {static_cast<uint16_t>(size & 2 ? 5000 : 0), 0x0A000001u};
  const StunAddress4 mine = {3478, 0x7F000002u};
  const StunAddress4 other = {3479, 0x7F000003u};
  StunMessage resp;
  StunAddress4 dest;
  StunAtrString hmac;
  bool changePort = false, changeIp = false;
  if (!stunServerProcessMsg(reinterpret_cast<const char*>(data), static_cast<unsigned>(size), from,
                            secondary, mine, other, &resp, &dest, &hmac, &changePort, &changeIp,
                            (size & 1) != 0))
    return 0;
  // Answers go to the sender's own host only.
  if (dest.addr != from.addr) __builtin_trap();
  char buf[STUN_MAX_MESSAGE_SIZE];
  const uint32_t n = stunEncodeMessage(resp, buf, sizeof(buf), hmac, false);
  StunMessage again;
  if (n == 0 || !stunParseMessage(buf, n, again, false)) __builtin_trap();
  return 0;
}
