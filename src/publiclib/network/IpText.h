// Dotted-quad text of an IPv4 address given as a host-order number
// ("10.0.0.1" for 0x0A000001). Any thread; no state.
#pragma once

#include <stdint.h>

#include <string>

namespace publiclib {

std::string IpText(uint32_t hostOrder);

}  // namespace publiclib
