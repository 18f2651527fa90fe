// Reads one whole Mox message from received bytes on the caller's thread:
// true when message.readFrom ran to its end, false when it threw (a fault
// of the bytes or memory that ran out). The fields read before a fault keep
// their values; callers that need a clean record on failure reset it.
#pragma once

#include <stdint.h>

#include "publiclib/mox/BufferReader.h"
#include "publiclib/mox/MoxInputStream.h"

namespace loam {

template <class M>
bool MoxReadMessage(const void* data, uint64_t len, M& message) {
  try {
    MoxInputStream<BufferReader> is(data, len);
    message.readFrom(is);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace loam
