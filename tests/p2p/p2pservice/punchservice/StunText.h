// A STUN string attribute holding a text, for the STUN tests.
#pragma once

#include <string.h>

#include "p2p/p2pservice/punchservice/Stun.h"

namespace stuntest {

inline punchservice::StunAtrString Text(const char* t) {
  punchservice::StunAtrString s;
  memset(&s, 0, sizeof(s));
  s.sizeValue = static_cast<uint16_t>(strlen(t));
  memcpy(s.value, t, s.sizeValue);
  return s;
}

}  // namespace stuntest
