// Access-packet frames for tests of the binary server protocols: a frame of
// command cmd whose payload is the Mox message a writer function produces.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "publiclib/mox/BufferWriter.h"
#include "publiclib/mox/MoxOutputStream.h"

namespace testsupport {

using MoxWriter = std::function<void(loam::MoxOutputStream<loam::BufferWriter>&)>;

// The payload bytes the writer produces.
std::string MoxBody(const MoxWriter& write);
// The encoded frame (the test fails when it does not encode).
std::string MoxFrame(uint16_t cmd, const MoxWriter& write);

}  // namespace testsupport
