/*
 * Checks the wire format in both directions, byte by byte: requests are built and compared with
 * literal bytes, while responses are assembled by hand and passed to the decoder. The hand-made
 * responses take L and D independently of the real data size, so a test can make them disagree.
 * Truncated inputs are cut from such a response with substr.
 */
#include "p2p/p2pservice/TPTProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex_bytes.h"

using namespace tptproto;

namespace {

// A response of the given parts: L, mark, result and D at their offsets,
// then data bytes (as many as `data` holds, whatever D says).
std::string Response(uint32_t total, uint32_t mark, uint32_t result, uint16_t dataLen,
                     const std::string& data) {
  std::string r(kResponseHeaderSize, '\0');
  auto put32 = [&r](size_t at, uint32_t v) {
    // Big-endian: the first byte takes the top eight bits, so 190 is stored as 00 00 00 BE.
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put32(0, total);
  put32(4, mark);
  put32(18, result);
  r[88] = static_cast<char>(dataLen >> 8);
  r[89] = static_cast<char>(dataLen & 0xFF);
  return r + data;
}

DecodeResult Decode(const std::string& bytes, ResponseHeader& h) {
  return DecodeResponse(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), h);
}

}  // namespace

TEST(TPTProtocol, RequestBytesAndKeyLimit) {
  std::string out;
  ASSERT_TRUE(BuildRequest("abcde", out));
  const std::vector<uint8_t> want = testsupport::hexBytes(
      "00 00 00 1B 00 AB 41 30 00 23 00 00 00 DE 00 00 00 00 00 07 61 62 63 64 65 00 00");
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), want);

  // The longest key fills the 1024-byte request buffer; one more is refused.
  ASSERT_TRUE(BuildRequest(std::string(kMaxKeyLength, 'k'), out));
  EXPECT_EQ(out.size(), 1024u);
  EXPECT_EQ(out.substr(0, 4), std::string("\x00\x00\x04\x00", 4));
  // The length at offset 18 counts the key and its two trailing zero bytes: 1002 + 2 = 1004 =
  // 0x03EC.
  EXPECT_EQ(out.substr(18, 2), std::string("\x03\xEC", 2));
  EXPECT_FALSE(BuildRequest(std::string(kMaxKeyLength + 1, 'k'), out));
  // The buffer still held the 1024-byte request, so this shows that a refusal clears it.
  EXPECT_TRUE(out.empty());
}

TEST(TPTProtocol, ResponseTable) {
  const std::string data(100, 'd');
  const std::string good = Response(190, kMark, 0, 100, data);
  // Missing bytes are judged before L is compared with D: the oversized L disagrees with D + 90 =
  // 65625, yet the result is kIncomplete. A nonzero server result still decodes as kValid, leaving
  // the caller to check it.
  const struct {
    const char* what;
    std::string bytes;
    DecodeResult want;
  } cases[] = {
      {"empty", std::string(), kIncomplete},
      {"13 bytes", good.substr(0, 13), kIncomplete},
      {"short of L", good.substr(0, 189), kIncomplete},
      {"valid", good, kValid},
      {"server error", Response(190, kMark, 7, 100, data), kValid},
      {"no data", Response(90, kMark, 0, 0, ""), kValid},
      {"mark differs", Response(190, 0x00AB4131, 0, 100, data), kInvalid},
      {"L is not D + 90", Response(190, kMark, 0, 99, data), kInvalid},
      {"bytes beyond L", good + "x", kInvalid},
      // L reached before the header ends: nothing read past what is there.
      {"L of 20", Response(20, kMark, 0, 0, "").substr(0, 20), kInvalid},
      {"L of 5", Response(5, kMark, 0, 0, "").substr(0, 14), kInvalid},
      {"L of 0", Response(0, kMark, 0, 0, "").substr(0, 30), kInvalid},
      {"oversized L", Response(0xFFFFFFFFu, kMark, 0, 0xFFFF, data), kIncomplete},
  };
  for (const auto& c : cases) {
    ResponseHeader h;
    EXPECT_EQ(Decode(c.bytes, h), c.want) << c.what;
  }

  ResponseHeader h;
  // Result 7 rather than 0, so a field left unread can't pass as decoded.
  ASSERT_EQ(Decode(Response(190, kMark, 7, 100, data), h), kValid);
  EXPECT_EQ(h.totalLength, 190u);
  EXPECT_EQ(h.mark, kMark);
  EXPECT_EQ(h.result, 7u);
  EXPECT_EQ(h.dataLength, 100);
}
