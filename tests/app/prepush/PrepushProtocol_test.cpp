/*
 * Encodes one HLS file-id report by two routes, from the report object directly and from an
 * already encoded body, and holds both to the same bytes. The direct route runs twice: a warm-up,
 * then the counted call whose output is compared with the hex text.
 */
#include "app/prepush/PrepushProtocol.h"

#include <gtest/gtest.h>

#include <string>

#include "publiclib/videocomm/CVideoPacket.h"
#include "support/AllocCounter.h"
#include "support/hex_bytes.h"

// A report frame, byte for byte, built in place with at most 3 allocations
// once the thread's scratch buffer exists; a body given as bytes makes the
// same frame.
TEST(PrepushProtocol, MessageFrameBytesAndAllocations) {
  HlsFileIdReport report;
  report.platform = 981107;
  report.guid = "001122AABBCC";
  // The middle id needs more than 32 bits while its neighbours fit in one byte, so one list covers
  // wide and narrow integers.
  report.hlsFileID = {9, 0x7000000000001LL, 4};
  std::string frame;
  ASSERT_TRUE(prepush_protocol::EncodeMessageFrame(PREPUSH_FILEID_REPORT_CMD, 3, 1, report, frame));
  // The swap gives up the warm-up's capacity, so the counted call has to allocate its output
  // string again.
  std::string().swap(frame);
  const uint64_t allocs = vidhub_test::AllocationsOf([&] {
    EXPECT_TRUE(
        prepush_protocol::EncodeMessageFrame(PREPUSH_FILEID_REPORT_CMD, 3, 1, report, frame));
  });
  EXPECT_EQ(testsupport::toHex(frame.data(), frame.size()),
            "26 00 00 00 89 01 00 00 00 00 00 00 00 00 00 00"
            " 0A 0C 11 E9 7D 2C 30 03 4C 5C 60 01 7C 8C 0B 1A"
            " 0C 1C 2C 3C 4C 56 00 66 00 76 00 86 00 9C A6 00"
            " B6 00 CC DC EC FC 0F FA 10 06 00 16 00 2C 3C 4C"
            " 56 00 6C 7C 8C 96 00 0B F6 11 00 FA 12 06 00 16"
            " 00 2C 36 00 4C 56 00 66 00 76 00 86 00 0B 0B 29"
            " 0C 36 23 02 00 0E F8 73 16 0C 30 30 31 31 32 32"
            " 41 41 42 42 43 43 29 00 03 00 09 03 00 07 00 00"
            " 00 00 00 01 00 04 49 0C 28");
  if (vidhub_test::AllocCounterAvailable()) {
    EXPECT_LE(allocs, 3u);
  }
  std::string viaBytes;
  ASSERT_TRUE(prepush_protocol::EncodeFrame(PREPUSH_FILEID_REPORT_CMD, 3, 1,
                                            prepush_protocol::EncodeBody(report), viaBytes));
  EXPECT_EQ(viaBytes, frame);
}
