// Helpers for tests that look at the GET requests a fake server received:
// the request target of the first line and its query split into decoded
// key/value pairs, in order.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

typedef std::vector<std::pair<std::string, std::string>> QueryPairs;

// "GET <target> HTTP/1.1\r\n..." -> target; empty when the request line is
// not of that form.
std::string RequestTarget(const std::string& request);
// Percent-decoding of a query value ("+" is a blank). A broken escape is
// kept as it stands.
std::string PercentDecode(const std::string& text);
// The part of target after '?', split at '&' and at the first '=' of each
// field, both sides decoded.
QueryPairs ParseQuery(const std::string& target);
// The decoded value of the first field named key, or `absent`.
std::string QueryValue(const QueryPairs& pairs, const std::string& key,
                       const std::string& absent = std::string());

}  // namespace testsupport
