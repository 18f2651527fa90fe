/*
 * Runs the writer against an in-memory Mox stream and copies the bytes out, then makes them the
 * payload of a CVideoPacket whose encoded buffer, cut to its reported length, becomes the frame.
 */
#include "support/MoxFrame.h"

#include <gtest/gtest.h>

#include "publiclib/videocomm/CVideoPacket.h"

namespace testsupport {

std::string MoxBody(const MoxWriter& write) {
  loam::MoxOutputStream<loam::BufferWriter> os;
  write(os);
  return std::string(reinterpret_cast<const char*>(os.buffer().data()),
                     static_cast<size_t>(os.buffer().length()));
}

std::string MoxFrame(uint16_t cmd, const MoxWriter& write) {
  CVideoPacket packet;
  packet.setCommand(cmd);
  packet.payload = MoxBody(write);
  EXPECT_EQ(packet.encode(), 0);
  return std::string(reinterpret_cast<const char*>(packet.buffer()), packet.bufferLength());
}

}  // namespace testsupport
