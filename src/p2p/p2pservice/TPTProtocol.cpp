/*
 * Builds the request for one file key and checks the response to it. DecodeResponse keeps nothing
 * between calls, so it can be run again from the start of a growing receive buffer while it
 * answers kIncomplete. Announced lengths are compared with the bytes at hand before the data is
 * accepted.
 */
#include "p2p/p2pservice/TPTProtocol.h"

#include "p2p/p2pservice/base/P2PByteOrder.h"

namespace tptproto {
namespace {

using p2pbytes::LoadBE16;
using p2pbytes::LoadBE32;

void Put16(std::string& out, uint32_t v) {
  unsigned char b[2];
  p2pbytes::StoreBE16(b, v);
  out.append(reinterpret_cast<const char*>(b), 2);
}

void Put32(std::string& out, uint32_t v) {
  unsigned char b[4];
  p2pbytes::StoreBE32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}

}  // namespace

bool BuildRequest(const std::string& key, std::string& out) {
  out.clear();
  if (key.size() > kMaxKeyLength) return false;
  const uint32_t keyLen = static_cast<uint32_t>(key.size());
  out.reserve(kRequestOverhead + key.size());
  // The total counts its own four bytes: a 5-byte key gives 27 here and 7 in the later length
  // field, which covers the key and the closing zero.
  Put32(out, keyLen + kRequestOverhead);
  Put32(out, kMark);
  Put16(out, kCommand);
  Put16(out, 0);
  Put16(out, kRequestTag);
  Put32(out, 0);
  Put16(out, static_cast<uint16_t>(keyLen + 2));
  out.append(key);
  Put16(out, 0);
  return true;
}

DecodeResult DecodeResponse(const unsigned char* buf, size_t len, ResponseHeader& out) {
  out = ResponseHeader();
  if (buf == nullptr || len < 14) return kIncomplete;
  out.totalLength = LoadBE32(buf);
  if (len < out.totalLength) return kIncomplete;
  out.mark = LoadBE32(buf + 4);
  out.command = static_cast<uint16_t>(LoadBE16(buf + 8));
  out.field12 = static_cast<uint16_t>(LoadBE16(buf + 12));
  // Complete by its own announcement; the rest of the header may be missing.
  if (len < kResponseHeaderSize) return kInvalid;
  out.field14 = LoadBE32(buf + 14);
  out.result = LoadBE32(buf + 18);
  out.field22 = static_cast<uint16_t>(LoadBE16(buf + 22));
  out.dataLength = static_cast<uint16_t>(LoadBE16(buf + 88));
  if (out.mark != kMark) return kInvalid;
  if (static_cast<uint64_t>(out.dataLength) + kResponseHeaderSize != out.totalLength)
    return kInvalid;
  // len is at least totalLength here, so this refuses surplus bytes: 191 received for an announced
  // 190.
  if (len != out.totalLength) return kInvalid;
  return kValid;
}

}  // namespace tptproto
