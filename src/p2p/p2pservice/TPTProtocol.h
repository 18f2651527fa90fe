// Records of the TPT server protocol (TCP, all numbers big-endian): the
// request for one file key and the response header with its TPT blob.
// Pure functions on buffers, no state: any thread may call them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace tptproto {

constexpr uint32_t kMark = 0x00AB4130u;
constexpr uint16_t kCommand = 0x0023;
constexpr uint16_t kRequestTag = 0x00DE;
// Request bytes besides the key: 20 before it, a 2-byte zero after it.
constexpr size_t kRequestOverhead = 22;
// The request buffer holds 1024 bytes, so the key is at most 1002 long.
constexpr size_t kMaxKeyLength = 1002;
constexpr size_t kResponseHeaderSize = 90;
constexpr size_t kMaxResponseData = 32000;
constexpr size_t kMaxResponseSize = kResponseHeaderSize + kMaxResponseData;

// The response header as read (offsets 8, 12, 14 and 22 are kept, not used).
struct ResponseHeader {
  uint32_t totalLength = 0;  // 0: L, the whole response
  uint32_t mark = 0;         // 4
  uint16_t command = 0;      // 8
  uint16_t field12 = 0;      // 12
  uint32_t field14 = 0;      // 14
  uint32_t result = 0;       // 18: 0 success, else a server error
  uint16_t field22 = 0;      // 22
  uint16_t dataLength = 0;   // 88: D, the TPT blob length
};

// Builds the request for key into out (replacing it). False, out empty, when
// the key is longer than kMaxKeyLength.
bool BuildRequest(const std::string& key, std::string& out);

enum DecodeResult {
  kIncomplete = 0,  // fewer than 14 bytes, or fewer than the announced length
  kValid = 1,       // header read, data at offset 90, exactly L bytes
  kInvalid = 2,     // complete (L reached) but not a valid response
};

// Reads a response of len received bytes. The header is filled as far as it
// was read; on kValid the blob is buf[90 .. 90 + dataLength). Every length is
// checked against len before it is used.
DecodeResult DecodeResponse(const unsigned char* buf, size_t len, ResponseHeader& out);

}  // namespace tptproto
