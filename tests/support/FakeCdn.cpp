/*
 * Answers each HTTP request from a script, with file bytes computed from their offset instead of
 * stored. Answer takes the next scripted reply, works out the range and returns a list of steps
 * (send, stream, close or reset) for the loopback server to carry out. Fill supplies the streamed
 * body from the same table that Byte and Bytes read, so tests can compare against either.
 */
#include "support/FakeCdn.h"

#include <string.h>
#include <strings.h>

#include <algorithm>

namespace testsupport {

namespace {

// The file repeats with a prime period, so no power-of-two shift of an
// offset goes unnoticed; the table is one period plus a 64 KB tail, so a
// fill of up to 64 KB is one copy.
constexpr size_t kPeriod = 65521;
// A copy starts at 65520 at the latest, so 65536 bytes from there still end inside the 131057-byte
// table.
constexpr size_t kTail = 64 * 1024;

const char* Table() {
  static const std::vector<char> table = [] {
    std::vector<char> t(kPeriod + kTail);
    for (size_t i = 0; i < t.size(); ++i) {
      const uint32_t k = static_cast<uint32_t>(i % kPeriod);
      // The top byte of the product, which wraps at 32 bits: offset 1 gives 0x9E, offset 2 gives
      // 0x3C.
      t[i] = static_cast<char>((k * 2654435761u) >> 24);
    }
    return t;
  }();
  return table.data();
}

// "Range: bytes=<first>-[<last>]" of the request; false without one.
bool RequestRange(const std::string& request, uint64_t* first, int64_t* last) {
  // The leading line break ties the match to the start of a header line; case is ignored.
  static const char kName[] = "\r\nrange: bytes=";
  const size_t nameLen = sizeof(kName) - 1;
  for (size_t i = 0; i + nameLen <= request.size(); ++i) {
    if (strncasecmp(request.c_str() + i, kName, nameLen) != 0) continue;
    const char* p = request.c_str() + i + nameLen;
    char* end = nullptr;
    *first = strtoull(p, &end, 10);
    // "bytes=-500" ends here too: strtoull takes "-500" as one number and no dash follows, so the
    // request counts as having no range.
    if (end == p || *end != '-') return false;
    p = end + 1;
    *last = -1;
    if (*p >= '0' && *p <= '9') *last = static_cast<int64_t>(strtoull(p, &end, 10));
    return true;
  }
  return false;
}

}  // namespace

char FakeCdn::Byte(uint64_t offset) { return Table()[offset % kPeriod]; }

void FakeCdn::Fill(uint64_t offset, char* buf, size_t n) {
  while (n > 0) {
    const size_t at = static_cast<size_t>(offset % kPeriod);
    const size_t k = std::min(n, kTail);
    memcpy(buf, Table() + at, k);
    buf += k;
    offset += k;
    n -= k;
  }
}

std::string FakeCdn::Bytes(uint64_t offset, uint64_t length) {
  std::string out(static_cast<size_t>(length), '\0');
  Fill(offset, &out[0], out.size());
  return out;
}

FakeCdn::FakeCdn(uint64_t fileSize, std::vector<Reply> script, unsigned ip, unsigned short port)
    : m_size(fileSize), m_script(std::move(script)) {
  // Keeps the script non-empty, since Answer indexes it with size() - 1.
  if (m_script.empty()) m_script.push_back(Serve());
  // Created last, because its callback reads m_size and m_script.
  m_server.reset(new LoopbackHttpServer(
      [this](const std::string& request) { return Answer(request); }, ip, port));
}

LoopbackHttpServer::Response FakeCdn::Answer(const std::string& request) {
  typedef LoopbackHttpServer L;
  const size_t index = m_next.fetch_add(1);
  // With three replies, the requests get 0, 1, 2, 2 and so on.
  const Reply& reply = m_script[std::min(index, m_script.size() - 1)];
  switch (reply.kind) {
    case Reply::kStatus:
      return L::Reply(L::Answer(reply.status, "status " + std::to_string(reply.status)));
    case Reply::kRedirect:
      return L::Reply(L::Redirect(reply.status, reply.text));
    case Reply::kRaw:
      return L::Response{L::Send(reply.text), L::Close()};
    default:
      break;
  }
  uint64_t first = 0;
  int64_t last = -1;
  const bool ranged = reply.kind != Reply::kWhole && RequestRange(request, &first, &last);
  if (ranged && first >= m_size)
    return L::Reply(
        L::Answer(416, "", "Content-Range: bytes */" + std::to_string(m_size) + "\r\n"));
  uint64_t end = m_size;  // one past the last byte sent
  // A last byte beyond the file is clipped: "900-1999" of 1000 bytes sends 900-999, which is 100
  // bytes.
  if (ranged && last >= 0 && static_cast<uint64_t>(last) < m_size)
    end = static_cast<uint64_t>(last) + 1;
  // RequestRange may have stored a number in first before it failed.
  if (!ranged) first = 0;
  const uint64_t length = end - first;
  std::string headers = "Content-Length: " + std::to_string(length) + "\r\n";
  if (ranged)
    headers += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(end - 1) +
               "/" + std::to_string(m_size) + "\r\n";
  L::Response steps{L::Send(L::Head(ranged ? 206 : 200, headers))};
  uint64_t body = length;
  // Only the body is shortened. Content-Length still announces the full length, so the client can
  // tell that bytes are missing.
  if (reply.kind == Reply::kCloseAfter || reply.kind == Reply::kStall ||
      reply.kind == Reply::kReset)
    body = std::min(length, reply.bytes);
  if (body > 0) steps.push_back(L::Stream(first, body, &FakeCdn::Fill));
  if (reply.kind == Reply::kStall) return steps;
  steps.push_back(reply.kind == Reply::kReset ? L::Reset() : L::Close());
  return steps;
}

}  // namespace testsupport
