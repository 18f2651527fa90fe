#include "p2p/p2pservice/TPTProtocol.h"

namespace tptproto {
namespace {

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xFFFF));
}

uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t Get32(const unsigned char* p) {
  return (static_cast<uint32_t>(Get16(p)) << 16) | Get16(p + 2);
}

}  // namespace

bool BuildRequest(const std::string& key, std::string& out) {
  out.clear();
  if (key.size() > kMaxKeyLength) return false;
  const uint32_t keyLen = static_cast<uint32_t>(key.size());
  out.reserve(kRequestOverhead + key.size());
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
  out.totalLength = Get32(buf);
  if (len < out.totalLength) return kIncomplete;
  out.mark = Get32(buf + 4);
  out.command = Get16(buf + 8);
  out.field12 = Get16(buf + 12);
  // Complete by its own announcement; the rest of the header may be missing.
  if (len < kResponseHeaderSize) return kInvalid;
  out.field14 = Get32(buf + 14);
  out.result = Get32(buf + 18);
  out.field22 = Get16(buf + 22);
  out.dataLength = Get16(buf + 88);
  if (out.mark != kMark) return kInvalid;
  if (static_cast<uint64_t>(out.dataLength) + kResponseHeaderSize != out.totalLength)
    return kInvalid;
  if (len != out.totalLength) return kInvalid;
  return kValid;
}

}  // namespace tptproto
