/*
 * Takes a GET request apart in stages: the target is cut from the request line, its query is split
 * into fields, and each side is decoded only after the split, so an encoded %26 or %3D stays data.
 * Lookup scans the pairs in order.
 */
#include "support/HttpQuery.h"

namespace testsupport {

std::string RequestTarget(const std::string& request) {
  const size_t lineEnd = request.find("\r\n");
  const std::string line = request.substr(0, lineEnd);
  if (line.compare(0, 4, "GET ") != 0) return std::string();
  const size_t space = line.find(' ', 4);
  // What follows the second blank must be exactly the version, so a target containing a blank
  // gives an empty result.
  if (space == std::string::npos || line.substr(space) != " HTTP/1.1") return std::string();
  return line.substr(4, space - 4);
}

std::string PercentDecode(const std::string& text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
               hex(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash.
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

QueryPairs ParseQuery(const std::string& target) {
  QueryPairs pairs;
  const size_t q = target.find('?');
  if (q == std::string::npos) return pairs;
  const std::string query = target.substr(q + 1);
  size_t start = 0;
  // With <= an empty last field still counts: "a=1&" yields (a, 1) and then a pair of empty
  // strings.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string field = query.substr(start, end - start);
    const size_t eq = field.find('=');
    if (eq == std::string::npos)
      pairs.emplace_back(PercentDecode(field), std::string());
    else
      pairs.emplace_back(PercentDecode(field.substr(0, eq)), PercentDecode(field.substr(eq + 1)));
    start = end + 1;
  }
  return pairs;
}

std::string QueryValue(const QueryPairs& pairs, const std::string& key, const std::string& absent) {
  for (const auto& p : pairs)
    if (p.first == key) return p.second;
  return absent;
}

}  // namespace testsupport
